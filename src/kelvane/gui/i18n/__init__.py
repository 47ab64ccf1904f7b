"""The translation package: every user text of the GUI in the user's language.

Code names a user text by its English source text, a key of `EN_MESSAGES`,
and shows it through `text` or `set_text`. A `TranslationManager` kept in a
widget's attribute `translations` chooses the language for that widget and
every widget below it.

Language: the key "language" of the user's settings.json ("en" or "pl")
when it names one; otherwise Polish when the desktop's language is Polish,
else English. The Polish catalog is optional: when it is not built, Polish
texts are shown in English and that is logged once.

Failures never reach a dialog: a key that a catalog lacks shows its English
value (or the key itself) and is logged once at DEBUG; a field that cannot be
filled stays as written ("{name}") and is logged once. A number shown with
decimals takes the decimal separator of the text's catalog ("decimal_separator").
"""

from __future__ import annotations

import importlib
import logging
import numbers
import string
from collections.abc import Mapping

from PyQt6.QtCore import QLocale, QObject, Qt, pyqtSignal, pyqtSlot

from kelvane.gui.i18n.messages_en import MESSAGES as EN_MESSAGES
from kelvane.launcher_core import settings_store as _settings_store

__all__ = [
    "ACCESS_REFUSED_KEY",
    "EN_MESSAGES",
    "TranslationManager",
    "manager_for",
    "plural_text",
    "set_text",
    "text",
]

_LOGGER = logging.getLogger("kelvane.gui.i18n")

# The text shown when the server refuses access to an account that is not
# active. It is a catalog key like any other; the failure texts take it from
# here so that the wording exists once.
ACCESS_REFUSED_KEY = "The {api} refused access because this account is not active."

_ENGLISH = "en"
_POLISH = "pl"
_LANGUAGE_NAMES = {_ENGLISH: "English", _POLISH: "Polish"}
# The key of settings.json that names the user's language.
_SETTINGS_KEY = "language"

_catalogs: dict[str, Mapping[str, str]] = {_ENGLISH: EN_MESSAGES}
_missing_catalogs: set[str] = set()
# What was logged already, so that a text shown every 200 ms logs once.
_logged: set[tuple] = set()
_FORMATTER = string.Formatter()


def _log_once(what: tuple, level: int, message: str, *args: object) -> None:
    if what in _logged:
        return
    _logged.add(what)
    _LOGGER.log(level, message, *args)


def _catalog(language: str) -> Mapping[str, str]:
    catalog = _catalogs.get(language)
    if catalog is not None:
        return catalog
    if language not in _missing_catalogs:
        # Imported on first use: an English session never loads the Polish
        # texts, and a build without them (or with a data file the module
        # refuses, ValueError) still shows English.
        try:
            catalog = importlib.import_module(f"{__name__}.messages_{language}").MESSAGES
        except (ImportError, ValueError) as error:
            _missing_catalogs.add(language)
            _LOGGER.warning(
                "The %s texts are not available; showing English texts (%s).",
                _LANGUAGE_NAMES[language],
                error,
            )
        else:
            _catalogs[language] = catalog
            return catalog
    return EN_MESSAGES


def _desktop_language() -> str:
    # uiLanguages() is the desktop's display language (LANGUAGE, LC_MESSAGES
    # or LANG on Linux, the user's UI language on Windows), not the format
    # locale that decides decimal separators.
    languages = QLocale.system().uiLanguages()
    first = languages[0] if languages else QLocale.system().name()
    return _POLISH if first.lower().replace("_", "-").split("-")[0] == _POLISH else _ENGLISH


def _chosen_language() -> str:
    """The user's language: settings.json's choice, else the desktop's."""
    chosen = _settings_store.read_settings().get(_SETTINGS_KEY)
    if chosen is None:
        return _desktop_language()
    if isinstance(chosen, str) and chosen.strip().lower() in _LANGUAGE_NAMES:
        return chosen.strip().lower()
    _log_once(
        ("language", repr(chosen)),
        logging.WARNING,
        "The language %r in the settings is unknown; following the desktop.",
        chosen,
    )
    return _desktop_language()


class TranslationManager(QObject):
    """The language of the widget it is kept on (attribute `translations`)
    and of every widget below that one."""

    # Carries the new language ("en" or "pl"); receivers may ignore it.
    languageChanged = pyqtSignal(str)

    def __init__(self, parent: QObject | None) -> None:
        super().__init__(parent)
        self._language = _chosen_language()

    @property
    def language(self) -> str:
        """"en" or "pl"."""
        return self._language

    def set_language(self, language: str) -> None:
        """Switches to `language` ("en" or "pl") and emits `languageChanged`
        when that is a change."""
        if language not in _LANGUAGE_NAMES:
            raise ValueError(f"unknown language: {language!r}")
        if language == self._language:
            return
        self._language = language
        self.languageChanged.emit(language)


def manager_for(widget: object) -> TranslationManager | None:
    """The manager in the `translations` of `widget` or of its nearest Qt
    ancestor that has one; None when there is none."""
    current = widget
    while current is not None:
        manager = getattr(current, "translations", None)
        if isinstance(manager, TranslationManager):
            return manager
        if not isinstance(current, QObject):
            return None
        try:
            current = current.parent()
        except RuntimeError:  # the Qt object is already destroyed
            return None
    return None


def _language_for(widget: object) -> str:
    manager = manager_for(widget)
    return manager.language if manager is not None else _chosen_language()


def _as_written(name: str, conversion: str | None, fmt: str) -> str:
    return "{" + name + ("!" + conversion if conversion else "") + (":" + fmt if fmt else "") + "}"


def _has_decimals(value: object, fmt: str) -> bool:
    # numbers.* so that numpy's scalars count as what they are.
    if isinstance(value, bool):
        return False
    if isinstance(value, numbers.Integral):
        return fmt[-1:] in tuple("eEfFgG%")
    return isinstance(value, numbers.Real)


def _fill(key: str, value: str, fields: Mapping[str, object], decimal: str = ".") -> str:
    # Field by field, so that one field that cannot be filled leaves only
    # itself unfilled. Names are looked up whole: "{a.b}" or "{a[0]}" never
    # reach into the objects passed. A number shown with decimals takes the
    # text's own separator: format() always writes ".", whatever the locale.
    try:
        parts = list(_FORMATTER.parse(value))
    except ValueError as error:
        _log_once(("format", key), logging.WARNING, "The text %r cannot be filled: %s", key, error)
        return value
    out = []
    for literal, name, fmt, conversion in parts:
        out.append(literal)
        if name is None:
            continue
        if name in fields:
            try:
                filled = fields[name]
                if conversion:
                    filled = _FORMATTER.convert_field(filled, conversion)
                shown = format(filled, fmt)
                if decimal != "." and _has_decimals(filled, fmt or ""):
                    shown = shown.replace(".", decimal)
                out.append(shown)
                continue
            except (ValueError, TypeError) as error:
                _log_once(
                    ("field", key, name),
                    logging.WARNING,
                    "The field %r of the text %r cannot be filled: %s",
                    name,
                    key,
                    error,
                )
        else:
            _log_once(
                ("field", key, name), logging.WARNING, "The text %r is shown without its field %r.", key, name
            )
        out.append(_as_written(name, conversion, fmt or ""))
    return "".join(out)


def _translate(language: str, key: str, fields: Mapping[str, object]) -> str:
    if not isinstance(key, str):
        raise TypeError(f"a text key must be a str, not {type(key).__name__}")
    catalog = _catalog(language)
    value = catalog.get(key)
    if value is None:
        _log_once(("key", language, key), logging.DEBUG, "no %s text for %r", language, key)
        value = EN_MESSAGES.get(key, key)
    return _fill(key, value, fields, catalog.get("decimal_separator", "."))


def text(widget: object, key: str, /, **fields: object) -> str:
    """The text of `key` in the language that serves `widget`, with the named
    fields filled (e.g. ``text(dialog, "Sign in to {name}", name="Kelvane")``)."""
    return _translate(_language_for(widget), key, fields)


def _plural_category(language: str, count: int) -> str:
    count = abs(count)
    if count == 1:
        return "one"
    if language == _POLISH and count % 10 in (2, 3, 4) and count % 100 not in (12, 13, 14):
        return "few"
    return "many"


def plural_text(widget: object, keys: tuple[str, str, str], count: int, /, **fields: object) -> str:
    """The text for `count` things: `keys` are the "one", "few" and "many"
    keys of one family (e.g. "one image selected", "few images selected",
    "many images selected"); the language's plural rule picks one of them,
    and `count` fills its field {count}."""
    language = _language_for(widget)
    one, few, many = keys
    key = {"one": one, "few": few, "many": many}[_plural_category(language, count)]
    return _translate(language, key, {**fields, "count": count})


class _TextBinding(QObject):
    """Remembers the key that `set_text` put on its parent widget and puts it
    on again in the new language. A Qt child of the widget, so it goes with
    the widget, and Qt drops its connection when it goes."""

    def __init__(self, widget: QObject) -> None:
        super().__init__(widget)
        self.key = ""
        self._manager: TranslationManager | None = None

    def follow(self, manager: TranslationManager | None) -> None:
        if manager is self._manager:
            return
        if self._manager is not None:
            try:
                self._manager.languageChanged.disconnect(self._refresh)
            except (RuntimeError, TypeError):  # manager gone or not connected
                pass
        self._manager = manager
        if manager is not None:
            manager.languageChanged.connect(self._refresh)

    @pyqtSlot(str)
    def _refresh(self, _language: str = "") -> None:
        widget = self.parent()
        if widget is not None:
            widget.setText(text(widget, self.key) if self.key else "")


def set_text(widget: QObject, key: str) -> None:
    """Shows the text of `key` on a QLabel or QPushButton (the empty key
    clears it) and shows it again whenever the serving manager's language
    changes."""
    manager = manager_for(widget)
    binding = widget.findChild(_TextBinding, "", Qt.FindChildOption.FindDirectChildrenOnly)
    if binding is None and manager is not None:
        binding = _TextBinding(widget)
    if binding is not None:
        binding.key = key
        binding.follow(manager)
    widget.setText(text(widget, key) if key else "")
