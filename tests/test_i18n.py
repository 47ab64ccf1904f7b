"""The translation package: language choice, managers, texts and labels."""

from __future__ import annotations

import logging
import subprocess
import sys
import types

import pytest
from PyQt6 import sip
from PyQt6.QtCore import QObject, Qt
from PyQt6.QtWidgets import QApplication, QDialog, QLabel, QPushButton, QWidget

import kelvane.gui.i18n as i18n
from conftest import subprocess_env
from kelvane.gui.i18n import EN_MESSAGES, TranslationManager, manager_for, plural_text, set_text, text
from kelvane.launcher_core import settings_store

# A stand-in Polish catalog, for the texts these tests show.
POLISH = {
    "View menu": "Widok",
    "Sign in": "Zaloguj się",
    "Sign in to {name}": "Zaloguj się do {name}",
    "Email": "Adres e-mail",
    "one image selected": "{count} wybrany obraz",
    "few images selected": "{count} wybrane obrazy",
    "many images selected": "{count} wybranych obrazów",
    "{value:.1f}%": "{value:.1f}%",
    "{percent:.1f}% · {used:.1f} / {total:.1f} GB": "{percent:.1f}% · {used:.1f} / {total:.1f} GB",
    "Registered photos are saved in:\n{path}": "Zarejestrowane zdjęcia są zapisane w:\n{path}",
    "decimal_separator": ",",
}
IMAGES = ("one image selected", "few images selected", "many images selected")


@pytest.fixture(scope="module")
def qapp():
    return QApplication.instance() or QApplication([])


@pytest.fixture(autouse=True)
def fresh_package(monkeypatch):
    """Forget loaded catalogs and what was logged; the desktop speaks English."""
    monkeypatch.setattr(i18n, "_catalogs", {"en": EN_MESSAGES})
    monkeypatch.setattr(i18n, "_missing_catalogs", set())
    monkeypatch.setattr(i18n, "_logged", set())
    monkeypatch.setattr(i18n, "_desktop_language", lambda: "en")


@pytest.fixture
def polish(monkeypatch):
    module = types.ModuleType("kelvane.gui.i18n.messages_pl")
    module.MESSAGES = types.MappingProxyType(POLISH)
    monkeypatch.setitem(sys.modules, "kelvane.gui.i18n.messages_pl", module)


@pytest.fixture
def no_polish(monkeypatch):
    # None in sys.modules makes the import fail as for a module never built.
    monkeypatch.setitem(sys.modules, "kelvane.gui.i18n.messages_pl", None)


@pytest.fixture
def holder(qapp):
    widget = QWidget()
    widget.translations = TranslationManager(widget)
    yield widget
    sip.delete(widget)


def choose(language):
    settings_store.save_settings({"language": language})


@pytest.mark.parametrize(
    "saved, desktop, expected",
    [
        (None, "en", "en"),
        (None, "pl", "pl"),
        ("pl", "en", "pl"),
        ("en", "pl", "en"),
        (" PL ", "en", "pl"),
        ("de", "pl", "pl"),  # an unknown choice follows the desktop
        (7, "en", "en"),
    ],
)
def test_language_of_a_new_manager(holder, monkeypatch, saved, desktop, expected):
    monkeypatch.setattr(i18n, "_desktop_language", lambda: desktop)
    if saved is not None:
        choose(saved)
    assert TranslationManager(None).language == expected


def test_an_unreadable_settings_file_follows_the_desktop(qapp, monkeypatch):
    monkeypatch.setattr(i18n, "_desktop_language", lambda: "pl")
    path = settings_store.settings_path()
    path.parent.mkdir(parents=True)
    path.write_text("{not json")
    assert TranslationManager(None).language == "pl"


@pytest.mark.parametrize(
    "environment, expected",
    [
        ({"LANG": "pl_PL.UTF-8"}, "pl"),
        ({"LANG": "en_GB.UTF-8"}, "en"),
        ({"LANG": "de_DE.UTF-8"}, "en"),
        ({"LANG": "en_US.UTF-8", "LANGUAGE": "pl"}, "pl"),
    ],
)
def test_desktop_language_from_the_environment(environment, expected):
    env = subprocess_env(QT_QPA_PLATFORM="offscreen")
    for name in ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"):
        env.pop(name, None)
    env.update(environment)
    result = subprocess.run(
        [sys.executable, "-c", "import kelvane.gui.i18n as t; print(t._desktop_language())"],
        env=env, capture_output=True, text=True, timeout=60, check=True,
    )
    assert result.stdout.strip() == expected


def test_language_switch_emits_and_relabels(holder, polish):
    dialog = QDialog(holder)
    label, button, cleared = QLabel(dialog), QPushButton(dialog), QLabel(dialog)
    set_text(label, "View menu")
    set_text(button, "Email")
    set_text(button, "Sign in")  # the later key is the one that follows the language
    set_text(cleared, "Email")
    set_text(cleared, "")
    heard = []
    holder.translations.languageChanged.connect(heard.append)

    holder.translations.set_language("pl")
    assert heard == ["pl"]
    assert (label.text(), button.text(), cleared.text()) == ("Widok", "Zaloguj się", "")
    holder.translations.set_language("pl")  # no change, no signal
    holder.translations.set_language("en")
    assert heard == ["pl", "en"]
    assert (label.text(), button.text()) == ("View", "Sign in")
    with pytest.raises(ValueError):
        holder.translations.set_language("de")


def test_a_top_level_dialog_with_a_copied_manager(holder, polish):
    # The launcher's way: the dialog leaves its parent and takes the manager.
    dialog = QDialog(holder)
    dialog.setParent(None, Qt.WindowType.Dialog)
    dialog.translations = holder.translations
    label = QLabel(dialog)
    assert manager_for(label) is holder.translations
    set_text(label, "Email")
    holder.translations.set_language("pl")
    assert label.text() == "Adres e-mail"
    sip.delete(dialog)


def test_a_label_destroyed_before_a_language_change(holder, polish):
    label = QLabel(holder)
    set_text(label, "Email")
    sip.delete(label)
    holder.translations.set_language("pl")  # must not reach the destroyed label


def test_manager_for(holder):
    child = QLabel(QWidget(holder))
    context = types.SimpleNamespace(translations=holder.translations)
    assert manager_for(holder) is holder.translations
    assert manager_for(child) is holder.translations
    assert manager_for(holder.translations) is holder.translations
    assert manager_for(context) is holder.translations
    assert manager_for(QLabel()) is None
    assert manager_for(QObject()) is None
    assert manager_for(types.SimpleNamespace(translations="not a manager")) is None
    assert manager_for(None) is None


def test_without_a_manager_the_users_language_serves(qapp, polish):
    label = QLabel()
    assert text(label, "View menu") == "View"
    choose("pl")
    assert text(label, "View menu") == "Widok"
    assert text(None, "Sign in to {name}", name="Kelvane") == "Zaloguj się do Kelvane"
    set_text(label, "Email")
    assert label.text() == "Adres e-mail"


def test_polish_chosen_but_not_built_shows_english_and_logs_once(holder, no_polish, caplog):
    holder.translations.set_language("pl")
    with caplog.at_level(logging.DEBUG, logger="kelvane.gui.i18n"):
        assert text(holder, "View menu") == "View"
        assert text(holder, "Sign in to {name}", name="Kelvane") == "Sign in to Kelvane"
    warnings = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1 and "Polish" in warnings[0].getMessage()


def test_a_key_no_catalog_holds(holder, polish, caplog):
    with caplog.at_level(logging.DEBUG, logger="kelvane.gui.i18n"):
        assert text(holder, "No such text {n}", n=3) == "No such text 3"
        assert text(holder, "No such text {n}", n=4) == "No such text 4"
        holder.translations.set_language("pl")
        # The Polish stand-in lacks this key: its English value is shown.
        assert text(holder, "Unknown free space") == "unknown"
    assert [(r.levelno, r.args[1]) for r in caplog.records] == [
        (logging.DEBUG, "No such text {n}"),
        (logging.DEBUG, "Unknown free space"),
    ]


@pytest.mark.parametrize(
    "key, fields, shown",
    [
        ("Sign in to {name}", {}, "Sign in to {name}"),
        ("Downloading the app: {done} of {total} MB, {left} left", {"done": 3, "left": "..."},
         "Downloading the app: 3 of {total} MB, ... left"),
        ("{value:.1f}%", {"value": 12.345}, "12.3%"),
        ("{value:.1f}%", {"value": "high"}, "{value:.1f}%"),
        ("{percent:.1f}% · {used:.1f} / {total:.1f} GB", {"percent": 50, "used": 1, "total": "?"},
         "50.0% · 1.0 / {total:.1f} GB"),
        ("Sign in again to continue.", {"api": "Kelvane API"}, "Sign in again to continue."),
        ("Registered photos are saved in:\n{path}", {"path": "/a/{b}"}, "Registered photos are saved in:\n/a/{b}"),
    ],
)
def test_fields(holder, caplog, key, fields, shown):
    with caplog.at_level(logging.WARNING, logger="kelvane.gui.i18n"):
        assert text(holder, key, **fields) == shown
        assert text(holder, key, **fields) == shown
    unfilled = shown.count("{") - sum(str(v).count("{") for v in fields.values())
    assert len(caplog.records) == unfilled  # one line per unfilled field, not per call


def test_numbers_with_decimals_take_the_separator_of_the_language(holder, polish):
    shown = [
        text(holder, "{value:.1f}%", value=12.345),
        text(holder, "{percent:.1f}% · {used:.1f} / {total:.1f} GB", percent=50, used=1.25, total=2),
        text(holder, "Registered photos are saved in:\n{path}", path="/a/b.tif"),
    ]
    assert shown == ["12.3%", "50.0% · 1.2 / 2.0 GB", "Registered photos are saved in:\n/a/b.tif"]
    holder.translations.set_language("pl")
    assert text(holder, "{value:.1f}%", value=12.345) == "12,3%"
    # Whole numbers under a decimal format too; texts passed in stay as they are.
    assert text(holder, "{percent:.1f}% · {used:.1f} / {total:.1f} GB", percent=50, used=1.25, total=2) == (
        "50,0% · 1,2 / 2,0 GB"
    )
    assert text(holder, "Registered photos are saved in:\n{path}", path="/a/b.tif") == (
        "Zarejestrowane zdjęcia są zapisane w:\n/a/b.tif"
    )


def test_fields_named_like_the_parameters(holder):
    assert text(holder, "{widget} {key}", widget="w", key="k") == "w k"


def test_a_value_that_is_no_format_is_shown_as_it_is(holder, monkeypatch, caplog):
    monkeypatch.setitem(i18n._catalogs, "en", {"broken": "50% {done"})
    with caplog.at_level(logging.WARNING, logger="kelvane.gui.i18n"):
        assert text(holder, "broken", done=1) == "50% {done"
    assert len(caplog.records) == 1


@pytest.mark.parametrize(
    "count, english, polish_text",
    [
        (1, "1 image selected", "1 wybrany obraz"),
        (2, "2 images selected", "2 wybrane obrazy"),
        (4, "4 images selected", "4 wybrane obrazy"),
        (5, "5 images selected", "5 wybranych obrazów"),
        (0, "0 images selected", "0 wybranych obrazów"),
        (12, "12 images selected", "12 wybranych obrazów"),
        (14, "14 images selected", "14 wybranych obrazów"),
        (21, "21 images selected", "21 wybranych obrazów"),
        (22, "22 images selected", "22 wybrane obrazy"),
        (112, "112 images selected", "112 wybranych obrazów"),
        (1003, "1003 images selected", "1003 wybrane obrazy"),
    ],
)
def test_plural_categories_follow_the_count(holder, polish, count, english, polish_text):
    assert plural_text(holder, IMAGES, count) == english
    holder.translations.set_language("pl")
    assert plural_text(holder, IMAGES, count) == polish_text

