"""Marks the demo app as present: the launcher looks for this module's spec
to tell whether an app version is importable in its process."""

APP_NAME = "Kelvane demo app"
