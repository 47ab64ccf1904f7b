"""The Polish message catalog: the same keys as the English one, Polish texts
that keep every field, and the texts and forms that are fixed."""

from __future__ import annotations

import re
from collections.abc import Mapping

import pytest

from kelvane.gui.i18n import TranslationManager, messages_pl, plural_text, text
from kelvane.gui.i18n.messages_en import MESSAGES as EN
from kelvane.gui.i18n.messages_pl import MESSAGES
from test_messages_en import OUTCOME_CODES, fields, server_sentences

EN_KEYS = list(EN)
KEYS = list(MESSAGES)


def key(number: int) -> str:
    """The key of an English entry number."""
    return EN_KEYS[number - 1]


# Entries whose text stays the English one.
KEPT = {22, 77, 81, 85, 141, 147, 241, 242, 243, 279, 281, 283, 359, 471, 478, 532, 533, 556, 557, 560, 569, 757}

# Polish texts that are fixed word for word, by English entry number.
FIXED = {
    7: "Widok",
    6: "Podgląd",
    19: "Zaloguj się do {name}",
    20: "Zaloguj się, aby rejestrować zdjęcia lub eksportować wyniki.",
    21: "Pobieranie aplikacji...",
    23: "Połącz się z internetem, aby pobrać tę wersję aplikacji.",
    24: "Pobieranie aplikacji: {done} z {total} MB, zostało {left}",
    25: "Przygotowanie aplikacji (tylko przy pierwszym starcie): {done} z {total} MB, zostało {left}",
    26: "około {seconds} s",
    27: "około {minutes} min {seconds} s",
    28: "Nie udało się przygotować aplikacji; spróbuj ponownie.",
    29: "Kelvane nie mógł się uruchomić. Szczegóły są w logu.",
    30: "Ta wersja programu Kelvane nie mogła się uruchomić, więc została usunięta. "
    "Uruchom Kelvane ponownie: pobierze aktualną wersję.",
    31: "Pobrana wersja nie działa z tą instalacją.",
    32: "Ta wersja aplikacji nie jest dostępna.",
    33: "Zaloguj się ponownie, aby pobrać aplikację.",
    34: "Pobieranie aplikacji nie zakończyło się; spróbuj ponownie.",
    35: "Pobrana aplikacja jest uszkodzona; spróbuj ponownie.",
    36: "Pobrana aplikacja ma nieoczekiwaną zawartość.",
    37: "Pobieranie aplikacji nie powiodło się. Zaloguj się ponownie.",
    38: "Adres e-mail",
    39: "Klucz API",
    40: "Zaloguj się",
    41: "Wpisz adres e-mail i klucz API.",
    42: "Sprawdzanie danych logowania...",
    43: "Adres e-mail lub klucz nie zostały zaakceptowane. Sprawdź oba pola i spróbuj ponownie.",
    44: "Nie można połączyć się z serwerem. Spróbuj ponownie później.",
    45: "Nie można uzyskać dostępu do systemowego magazynu poświadczeń lub ustawień logowania.",
    46: "Zaloguj się / zmień klucz",
    47: "Wyloguj się",
    55: "Anuluj",
    61: "Ulepszamy Kelvane dla Ciebie",
    65: 'Szczegóły znajdziesz w <a href="{url}">polityce prywatności</a>. Jeżeli się zgadzasz, zaznacz pole poniżej.',
    115: "obraz referencyjny",
    116: "obrazy do rejestracji",
    117: "folder wyjściowy",
    118: "nierozwiązane pliki projektu",
    121: "rejestracja",
    122: "eksport",
    123: "usuwanie metadanych",
    124: "operacja projektu",
    125: "sprawdzanie katalogu",
    126: "pobieranie katalogu",
    127: "przygotowanie katalogu",
    155: "Przygotowanie",
    156: "Indeksowanie",
    157: "Weryfikacja",
    158: "Gotowe",
    201: "nieznane",
    202: "brak bieżącego zdjęcia",
    229: "Dotychczasowe pliki zostaną zastąpione i ich zawartość zostanie utracona. "
    "Wybierz Anuluj, aby pozostawić je bez zmian.",
    236: "{count} wybranych obrazów",
    237: "{count} wybrany obraz",
    238: "{count} wybrane obrazy",
    239: "{count} wybranych obrazów",
    252: "{processed} / {total} przetworzonych zdjęć",
    271: "(Wyświetlono: {count})",
    498: "Pominięto: {count} zdjęcie, ostatnie w kolejności nazw plików.",
    499: "Pominięto: {count} zdjęcia, ostatnie w kolejności nazw plików.",
    500: "Pominięto: {count} zdjęć, ostatnich w kolejności nazw plików.",
    510: "{value}% minimalnej pewności",
    553: "Nakładka: {filename} (Krycie: {opacity}%)",
    554: "RMS: {rms} | Obrót: {rotation}",
    555: "Ref.: {reference} | Zoom: {zoom}% | Tryb: {mode}",
    558: "OSTRZEŻENIE",
    559: "BŁĄD",
    603: "Tabela wyników rejestracji  ",
    604: "{time}  Wczytano {filename} (surowy wzór Bayera)",
    605: "{time}  Gwiazdy wykryte analizą falkową: {count}",
    606: "{time}  Dopasowane odpowiedniki referencyjne: {count}",
    607: "{time}  Wyznaczono transformację — RMS {rms} px",
    608: "{time}  Zapisano zarejestrowany obraz w katalogu wyjściowym",
    623: "Gwiazdy: {count}",
    648: "Przygotowywanie",
    656: "nieznane",
    670: "brak",
    721: "Zarejestrowane zdjęcia już istniejące w folderze: {count}. Ich pliki zostały zachowane. "
    "Włącz opcję „Nadpisuj istniejące pliki” i naciśnij Start, aby je zastąpić.",
    753: "{finished} / {total} zakończonych zdjęć",
    793: "Rejestracja zaakceptowana",
    794: "Za mało gwiazd pasujących do referencji.",
    795: "Za mało potwierdzonych par gwiazd.",
    796: "Nie udało się znaleźć nawet przybliżonego położenia zdjęcia.",
    797: "Brak niezależnych danych do sprawdzenia wyniku.",
    798: "Pasujące gwiazdy zajmują za małą część zdjęcia.",
    799: "Udało się sprawdzić za mało fragmentów zdjęcia w pionie lub w poziomie.",
    800: "Gwiazdy po nałożeniu leżą za daleko od gwiazd referencji.",
    824: ",",
    825: "Za mała część zdjęcia pokrywa się z referencją.",
    826: "Zdjęcie można równie dobrze umieścić w kilku miejscach referencji.",
    827: "Dopasowanie wymagałoby nierealnego zniekształcenia zdjęcia.",
    828: "Nie udało się wiarygodnie utworzyć pliku wynikowego.",
    829: "Nałożenie miejscami odbiega od dopasowanych gwiazd.",
    830: "Plik wynikowy byłby za duży.",
    832: "Mniej niż 20% zdjęcia leży na referencji; resztę ułożono bez sprawdzenia na gwiazdach.",
    833: "Mniej niż 20% zdjęcia leży na referencji; nie zapisano pliku wynikowego.",
    834: "Mniej niż 80% zdjęcia leży na referencji; resztę ułożono bez sprawdzenia na gwiazdach.",
    835: "Nie udało się potwierdzić korekty zniekształceń.",
    836: "Ten format pliku nie jest obsługiwany.",
    837: "Nie udało się odczytać pliku zdjęcia.",
    838: "Limit zasobów uniemożliwił rejestrację.",
    839: "Brak miejsca na dysku.",
    840: "Na dysku została już tylko rezerwa wolnego miejsca.",
    841: "Wewnętrzny błąd programu podczas rejestracji.",
    842: "Plik wynikowy z wcześniejszego uruchomienia już istnieje.",
    930: "Nie można połączyć się ze {api}. Sprawdź połączenie z internetem i spróbuj ponownie.",
    931: "Zaloguj się ponownie, aby kontynuować.",
    933: "Adres e-mail lub klucz nie został przyjęty.",
    934: "{api} nie może tego teraz zrobić. Spróbuj później.",
    935: "{api} nie przyjęło zapytania.",
    937: "Usuwa pliki robocze Kelvanea tego projektu. Najpierw zobaczysz ich listę.",
    952: "Usunięte pliki: {done} · {size}",
}

# Fixed texts that the catalog changes on purpose, each by one replacement:
# the server's name ("Kelvane API") begins with a single consonant, so Polish
# writes "z", not "ze", before it.
ADJUSTED = {930: ("ze {api}", "z {api}")}


def test_a_read_only_mapping_of_the_english_keys_in_polish_order():
    assert isinstance(MESSAGES, Mapping)
    assert [name for name in vars(messages_pl) if not name.startswith("__")] == ["MESSAGES"]
    with pytest.raises(TypeError):
        MESSAGES["File"] = "Plik"  # type: ignore[index]
    # Entries 164-168 follow 180, 658-660 follow 233 and 843 follows 594.
    order = [
        *range(1, 164), *range(169, 181), *range(164, 169), *range(181, 234), 658, 659, 660,
        *range(234, 595), 843, *range(595, 658), *range(661, 843), *range(844, 957),
    ]
    assert KEYS == [key(number) for number in order]


def test_every_value_keeps_the_fields_blanks_and_line_breaks_of_the_english_one():
    for k, value in MESSAGES.items():
        english = EN[k]
        assert fields(value) == fields(english), k
        assert value.count("\n") == english.count("\n"), k
        assert len(value) - len(value.lstrip(" ")) == len(english) - len(english.lstrip(" ")), k
        assert len(value) - len(value.rstrip(" ")) == len(english) - len(english.rstrip(" ")), k


def fixed_as_shown(number: int) -> str:
    """The fixed text of an entry, with its adjustment when it has one."""
    fixed = FIXED[number]
    if number in ADJUSTED:
        old, new = ADJUSTED[number]
        assert fixed.count(old) == 1
        return fixed.replace(old, new)
    return fixed


def test_fixed_texts():
    mismatched = {number: MESSAGES[key(number)] for number in FIXED if MESSAGES[key(number)] != fixed_as_shown(number)}
    assert mismatched == {}
    # The option name in Polish quotation marks, and the singular and plural
    # English sentences given one Polish text.
    assert MESSAGES[key(216)].startswith(
        "W folderze {destination} jest już zarejestrowane zdjęcie z wcześniejszego uruchomienia ({count})."
    )
    for number in (216, 217, 329, 722):
        assert "„Nadpisuj istniejące pliki”" in MESSAGES[key(number)], number
    assert MESSAGES[key(722)] == MESSAGES[key(721)]
    consent = MESSAGES[key(63)]
    assert consent.startswith("<b>Co wysyłamy:</b> ") and " <b>Czego nie wysyłamy:</b> " in consent


def test_kept_entries_and_only_those_read_as_in_english():
    same = {number for number, k in enumerate(EN_KEYS, 1) if MESSAGES[k] == EN[k]}
    assert same == KEPT


def test_shared_and_distinct_values():
    assert MESSAGES["ready"] == MESSAGES["Ready"] == "Gotowe"
    assert MESSAGES["Unknown free space"] == MESSAGES["unknown"] == "nieznane"
    assert (MESSAGES["View menu"], MESSAGES["View"]) == ("Widok", "Podgląd")
    assert (MESSAGES["acquiring"], MESSAGES["Preparing"]) == ("Przygotowanie", "Przygotowywanie")
    # An outcome code whose English text is a key of its own shares its Polish
    # text with that key.
    shared = [code for code in OUTCOME_CODES if EN[code] in EN]
    assert len(shared) == 19
    for code in shared:
        assert MESSAGES[EN[code]] == MESSAGES[code], code


def test_plural_families_have_three_forms():
    families = {}
    for k in KEYS:
        category, _, rest = k.partition(" ")
        if category in ("one", "few", "many") and fields(EN[k]) == fields("{count}") and not fields(k):
            families.setdefault(rest.replace("images", "image").replace("photos", "photo"), {})[category] = MESSAGES[k]
    assert len(families) == 2
    for forms in families.values():
        assert len(set(forms.values())) == 3, forms
    assert MESSAGES["images selected"] == MESSAGES["many images selected"]


def test_polish_conventions():
    written = [(k, v) for number, (k, v) in enumerate(MESSAGES.items(), 1) if v != EN[k]]
    for k, value in written:
        # Polish quotation marks only; straight quotes stay only in markup.
        assert value.count("„") == value.count("”"), k
        assert '"' not in value.replace('"{url}"', ""), k
        assert "“" not in value and "'" not in value, k
        # The second person is written with a capital.
        assert not re.search(r"\b(ty|ci|cię|ciebie|tobie|tobą|tw(ój|oja|oje|oją|ojej|ojego|ojemu|oim|oich|oimi))\b", value), k
        # The decimal comma: no number written with a point.
        assert not re.search(r"\d\.\d", value), k
    # The product word keeps its form, in the genitive only where it follows
    # "programu"; once it takes the ending.
    kelvane = [v for k, v in written if "Kelvane" in v]
    assert sum(v.count("programu Kelvane") + v.count("aplikacji Kelvane") for v in kelvane) == 5
    assert [v for v in kelvane if re.search(r"Kelvane[a-ząćęłńóśźż]", v)] == [FIXED[937]]


def written_here() -> dict[int, tuple[str, str]]:
    """The entries whose Polish text is not fixed (nor shared with a fixed
    text, nor kept in English), by number: (key, Polish text)."""
    fixed = {fixed_as_shown(number) for number in FIXED}
    return {
        number: (k, MESSAGES[k])
        for number, k in enumerate(EN_KEYS, 1)
        if number not in KEPT and number not in FIXED and MESSAGES[k] not in fixed
    }


# One Polish term for each English term: (pattern over the key, pattern that
# the Polish text must then hold). The fixed texts keep their own words, e.g.
# "zapytanie" for the request that the server did not accept.
TERMS = [
    (r"Solving", r"Wyznaczanie transformacji"),
    (r"solved sector", r"sprawdzon"),
    (r"[Pp]roject operation", r"[Oo]peracj\w* projektu"),
    (r"[Cc]atalogue operation", r"[Oo]peracj\w* katalogu"),
    (r"\brequest\b", r"żądani"),
    (r"\bworker\b(?! pool)", r"[Pp]roces\w* robocz"),
    (r"\bhistorical\b", r"wcześniejsz"),
    (r"(?i)held-out", r"kontroln"),
    (r"Minimum Confidence", r"^Minimalna pewność: "),
]


def test_one_polish_term_for_each_english_term():
    off = {
        number: (k, value)
        for number, (k, value) in written_here().items()
        for english, polish in TERMS
        if re.search(english, k) and not re.search(polish, value)
    }
    assert off == {}


def test_the_product_name_keeps_its_form_after_programu():
    # "{name}" is the product's name (with a count of files or layers, a file's
    # or a layer's): where a sentence would decline it, it follows "programu".
    off = {
        number: value
        for number, (k, value) in written_here().items()
        if "{name}" in k and not re.search(r"\{(index|completed)\}", k)
        and not re.fullmatch(r"(.*(\bprogram\w*|—) )?\{name\}(\W.*)?", value)
    }
    assert off == {}


def test_stages_of_the_work_are_named_by_verbal_nouns():
    # "Odczytywanie", "Korygowanie", as every other stage; not "Odczyt", "Korekta".
    stages = [262, 263, 264, 265, 482, *range(880, 893)]
    assert [MESSAGES[key(n)] for n in stages if not re.match(r"\w+(anie|enie)\b", MESSAGES[key(n)])] == []


# Wordings that a Polish reader marked as translated rather than written:
# English word order, missing agreement, a pronoun without a clear referent.
MARKED = (
    "pracę rejestracji", "Części zapisanych wyników brakuje", "Poproś o łagodne", "kontynuować z pozostałymi",
    "Ścisły", "odwraca lub zagina", "jako część szerokości", "(eksperymentalne)", "z jakiego zdjęcia i referencji",
    "to samo zdjęcie i referencja", "zostanie przetworzone", "aby je przywrócić", "zachowana dla tego wyniku",
    "zachowane dla tego wyniku", "porządkowania procesu roboczego",
)


def test_no_marked_wording_is_left():
    assert {n: value for n, (_, value) in written_here().items() if any(m in value for m in MARKED)} == {}


# Words that a Polish text never needs; a hit is an English text left behind.
ENGLISH_WORDS = (
    "the and of with is are was were not could cannot can this that these from for in or be has have been will "
    "you your please file files image images photo photos frame frames selected registered registration export "
    "exporting reference results settings cancel close save open error warning unknown ready done found missing "
    "failed stopped running waiting preview catalogue folder output layers meteors stars"
).split()


def test_no_english_words_left():
    pattern = re.compile(r"(?<![\w.])(" + "|".join(ENGLISH_WORDS) + r")(?![\w.])", re.IGNORECASE)
    # "folder" is Polish as well.
    allowed = {"folder"}
    left = {}
    for number, k in enumerate(EN_KEYS, 1):
        if number in KEPT:
            continue
        # Field names and markup are not words of the text.
        shown = re.sub(r"\{[^}]*\}|<[^>]*>", " ", MESSAGES[k])
        words = {w.lower() for w in pattern.findall(shown)} - allowed
        if words:
            left[number] = sorted(words)
    assert left == {}


def test_every_sentence_reads_right_with_the_server_name_filled_in(qapp):
    # The name stands as a neuter noun that takes no ending.
    assert server_sentences("pl") == {
        930: "Nie można połączyć się z Kelvane API. Sprawdź połączenie z internetem i spróbuj ponownie.",
        932: "Kelvane API odmówiło dostępu, ponieważ to konto nie jest aktywne.",
        934: "Kelvane API nie może tego teraz zrobić. Spróbuj później.",
        935: "Kelvane API nie przyjęło zapytania.",
    }


def test_the_translation_package_shows_these_texts(qapp):
    from PyQt6.QtWidgets import QWidget

    widget = QWidget()
    widget.translations = TranslationManager(widget)
    widget.translations.set_language("pl")
    assert text(widget, "Sign in to {name}", name="Kelvane") == "Zaloguj się do Kelvane"
    images = ("one image selected", "few images selected", "many images selected")
    shown = [plural_text(widget, images, count) for count in (1, 3, 5, 22)]
    assert shown == ["1 wybrany obraz", "3 wybrane obrazy", "5 wybranych obrazów", "22 wybrane obrazy"]
    widget.deleteLater()


# Opens the sign-in dialog in a process whose desktop speaks Polish, shows
# every text of its message line in turn and reports, for each visible text,
# whether it fits its widget while the dialog has its minimum width.
_SIGN_IN_DIALOG = r"""
import json
from PyQt6.QtWidgets import QApplication, QLabel, QWidget
app = QApplication([])
from kelvane.gui import failure_texts, sign_in_ui
from kelvane.gui.i18n import TranslationManager, set_text

holder = QWidget()
holder.translations = TranslationManager(holder)
dialog = sign_in_ui.SignInDialog(holder)
dialog.resize(dialog.minimumWidth(), dialog.sizeHint().height())
dialog.show()
app.processEvents()


def fits(widget):
    text = widget.text()
    if isinstance(widget, QLabel) and widget.wordWrap():
        # A wrapped text fits when its longest word does and the label is
        # tall enough for all its lines.
        longest = max(widget.fontMetrics().horizontalAdvance(word) for word in text.split())
        return longest <= widget.contentsRect().width() and widget.height() >= widget.heightForWidth(widget.width())
    return widget.width() >= widget.sizeHint().width()


def visible(*widgets):
    return [[w.text(), fits(w), dialog.width()] for w in widgets]


shown = visible(dialog.explanation, dialog.email_label, dialog.key_label, dialog.sign_in_button, dialog.cancel_button)
dialog._submit()  # both fields empty
app.processEvents()
shown += visible(dialog.message_label)
dialog.set_busy(True)
app.processEvents()
shown += visible(dialog.message_label)
dialog.set_busy(False)
keys = [*sign_in_ui.SIGN_IN_STATUS_TEXT.values(), failure_texts.refusal_text("invalid_credentials")]
for key in keys:
    set_text(dialog.message_label, key)
    app.processEvents()
    shown += visible(dialog.message_label)
print(json.dumps({
    "language": holder.translations.language,
    "title": dialog.windowTitle(),
    "minimum": dialog.minimumWidth(),
    "shown": shown,
    "keys": keys,
}))
"""


def test_the_sign_in_dialog_opens_in_polish_and_every_text_fits_at_its_minimum_width():
    import json
    import subprocess
    import sys

    from conftest import subprocess_env

    env = subprocess_env(QT_QPA_PLATFORM="offscreen", LANG="pl_PL.UTF-8")
    for name in ("LANGUAGE", "LC_ALL", "LC_MESSAGES"):
        env.pop(name, None)
    result = subprocess.run(
        [sys.executable, "-c", _SIGN_IN_DIALOG], env=env, capture_output=True, text=True, timeout=60, check=True
    )
    report = json.loads(result.stdout)
    assert report["language"] == "pl"
    assert report["title"] == "Zaloguj się do Kelvane"
    assert report["minimum"] == 420
    keys = [key(20), "Email", "API key", "Sign in", "Cancel", "Enter your email and API key.", "Checking sign-in..."]
    assert [text for text, _, _ in report["shown"]] == [MESSAGES[k] for k in keys + report["keys"]]
    # Nothing is cut off and nothing widens the dialog beyond its minimum.
    assert [(text, fits, width) for text, fits, width in report["shown"] if not fits or width != 420] == []
