from pathlib import Path

import pytest

from kelvane import settings


def test_user_data_dir_follows_the_environment(monkeypatch, tmp_path):
    monkeypatch.setenv(settings.DATA_DIR_ENV, str(tmp_path / "elsewhere"))
    assert settings.user_data_dir() == tmp_path / "elsewhere"
    monkeypatch.delenv(settings.DATA_DIR_ENV)
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "xdg"))
    assert settings.user_data_dir() == tmp_path / "xdg" / settings.APP_NAME


def test_server_urls_download_prefix_ends_with_a_slash(monkeypatch):
    monkeypatch.setenv(settings.SERVER_URL_ENV, "http://127.0.0.1:8080")
    urls = settings.server_urls()
    assert urls.app_archive == "http://127.0.0.1:8080/download/"
    assert all(u.startswith("http://127.0.0.1:8080/") for u in
               (urls.token, urls.logout, urls.app_version, urls.app_link_url))
    with pytest.raises(ValueError):
        settings.ServerUrls("t", "l", "v", "a", "https://dl.example")


def test_value_kinds():
    assert isinstance(settings.LAUNCHER_VERSION, int)
    assert isinstance(settings.LOG_RETENTION_DAYS, int)
    assert isinstance(settings.PACKAGED_BUILD, bool)
    assert isinstance(settings.user_data_dir(), Path)
    assert isinstance(settings.app_platform(), str) and "-" in settings.app_platform()
