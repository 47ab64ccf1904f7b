"""Kelvane launcher."""
