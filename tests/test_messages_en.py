"""The English message catalog: its shape and the rules every entry keeps."""

from __future__ import annotations

import string
from collections import Counter
from collections.abc import Mapping

import pytest

from kelvane.gui.i18n import messages_en
from kelvane.gui.i18n.messages_en import MESSAGES

ENTRIES = list(MESSAGES.items())
KEYS = [key for key, _ in ENTRIES]


def entry(number: int) -> tuple[str, str]:
    return ENTRIES[number - 1]


def fields(text: str) -> Counter:
    """Each field of a text with its format, counted."""
    return Counter((name, fmt) for _, name, fmt, _ in string.Formatter().parse(text) if name is not None)


def test_a_read_only_mapping_of_956_texts_and_nothing_else():
    assert isinstance(MESSAGES, Mapping)
    assert len(MESSAGES) == 956
    assert all(isinstance(k, str) and isinstance(v, str) for k, v in ENTRIES)
    assert "" not in MESSAGES
    with pytest.raises(TypeError):
        MESSAGES["File"] = "changed"  # type: ignore[index]
    assert [name for name in vars(messages_en) if not name.startswith("__")] == ["MESSAGES"]


@pytest.mark.parametrize(
    "number, key",
    [
        (1, "File"),
        (7, "View menu"),
        (19, "Sign in to {name}"),
        (47, "Sign out"),
        (229, "The old files will be replaced. Choose Cancel to leave them unchanged."),
        (236, "images selected"),
        (541, "Thread 1 (GPU 0): IMG_1432        Solving"),
        (230, "Cancelling the read-only preview before closing."),
        (594, "Translation Y:"),
        (595, "Detecting"),
        (793, "accepted"),
        (824, "decimal_separator"),
        (831, "Registered output would be too large."),
        (930, "The {api} cannot be reached. Check the internet connection and try again."),
        (935, "The {api} did not accept the request."),
        (956, "Delete metadata is not available while an operation is running."),
    ],
)
def test_entries_stand_in_their_order(number, key):
    assert entry(number)[0] == key


def test_exactly_the_67_rows_with_their_own_value():
    changed = {number for number, (key, value) in enumerate(ENTRIES, 1) if key != value}
    assert changed == {
        7, 61, 115, 116, 117, 118, 121, 122, 123, 124, 125, 126, 127, 155, 156, 157, 158, 201, 202, 229,
        236, 237, 238, 239, 252, 271, 498, 499, 500, 510, 553, 554, 555, 604, 605, 606, 607, 608, 623,
        670, 753, 793, 794, 795, 796, 797, 798, 799, 800, 824, 825, 826, 827, 828, 829, 830, 832, 833,
        834, 835, 836, 837, 838, 839, 840, 841, 842,
    }


@pytest.mark.parametrize(
    "key, value",
    [
        ("View menu", "View"),
        ("View", "View"),
        ("Reference image", "reference image"),
        ("Reference Image", "Reference Image"),
        ("ready", "Ready"),
        ("Ready", "Ready"),
        ("Unknown free space", "unknown"),
        ("unknown", "unknown"),
        ("Unknown", "Unknown"),
        ("acquiring", "Preparing"),
        ("summary n/a", "n/a"),
        ("one image selected", "{count} image selected"),
        ("few photos left out of the PSB", "Left out: {count} photos, last in filename order."),
        ("activity solved", "{time}  Transform solved — RMS {rms} px"),
        ("viewer footer", "Ref: {reference} | Zoom: {zoom}% | Mode: {mode}"),
        ("output_too_large", "Registered output would be too large."),
        ("foreign_output_exists", "A file from an earlier run already exists at this output path."),
        ("decimal_separator", "."),
        ("Kelvane", "Kelvane"),
        ("{name}", "{name}"),
        ("about {minutes} min {seconds} s", "about {minutes} min {seconds} s"),
    ],
)
def test_values(key, value):
    assert MESSAGES[key] == value


@pytest.mark.parametrize(
    "key",
    [
        # Case, punctuation and blanks make keys of their own.
        "Preferences",
        "Preferences…",
        "Meteor training",
        "Meteor Training",
        "Registration Results Table",
        "Registration Results Table  ",
        "Elapsed",
        "Elapsed:",
        "Output",
        "OUTPUT",
        # Symbols, digits, runs of blanks.
        "#",
        "|   Project:  ",
        "~21.4 GB",
        "0 images selected",
        "Thread 3 (CPU): IMG_1434             Queued",
        "{value:.1f}%",
        "{percent:.1f}% · {used:.1f} / {total:.1f} GB",
        # Characters beyond ASCII.
        "Measuring…",
        "Downloading the new version…",
        "Don’t show again",
        "{path} — {status}",
        "Matched held-out pairs (≤ {tolerance} px)",
        # Markup and inner quotes.
        'Details are in our <a href="{url}">privacy policy</a>. If you agree, tick the box below.',
        "This image cannot be overlaid on the reference: an earlier run registered it. "
        'Register again with "Overwrite existing files" to see it.',
    ],
)
def test_keys_are_exact(key):
    assert key in MESSAGES


def test_rich_text_entries():
    consent, _ = entry(63)
    assert consent.startswith("<b>What we send:</b> ")
    assert " <b>What we do not send:</b> " in consent
    assert entry(65)[0].count('<a href="{url}">privacy policy</a>') == 1


def test_five_keys_hold_line_feeds_and_no_text_holds_other_control_characters():
    with_line_feeds = [key for key in KEYS if "\n" in key]
    assert with_line_feeds == [
        "{reason}\nVolume: {volume}\nPath: {path}\nFrame: {frame}\nFree space: {free_space}"
        "\nRequired reserve: {reserve}",
        "Registered photos are saved in:\n{path}",
        "Replace both manual meteor export files?\nPSB: {psb}\nReport: {report}",
        "Skipped source frames ({count}):\n{details}",
        "Replace meteor export files?\nPSB: {psb}\nReport: {report}",
    ]
    for text in KEYS + list(MESSAGES.values()):
        assert "\\" not in text
        assert not any(ord(c) < 32 and c != "\n" for c in text), repr(text)


def test_fields_of_values_match_their_keys():
    for key, value in ENTRIES:
        for text in (key, value):
            # No literal braces: every brace opens or closes a field.
            assert all("{" not in literal and "}" not in literal for literal, *_ in string.Formatter().parse(text))
    with_fields = [key for key in KEYS if fields(key)]
    assert len(with_fields) == 150
    for key in with_fields:
        assert fields(MESSAGES[key]) == fields(key), key
    formats = {fmt for key in KEYS for (_, fmt) in fields(key)}
    assert formats == {"", ".1f"}


def test_keys_without_fields_that_stand_for_filled_lines():
    filled = {key for key, value in ENTRIES if not fields(key) and fields(value)}
    assert filled == {
        "images selected", "one image selected", "few images selected", "many images selected",
        "one photo left out of the PSB", "few photos left out of the PSB", "many photos left out of the PSB",
        "images processed", "showing items", "minimum confidence", "overlay text", "viewer stats",
        "viewer footer", "activity loaded", "activity detected", "activity matched", "activity solved",
        "activity saved", "stars count", "frames finished",
    }
    for key in filled:
        if key.split(" ")[0] in ("one", "few", "many") or key == "images selected":
            assert fields(MESSAGES[key]) == Counter({("count", ""): 1})
    for key in ("activity loaded", "activity detected", "activity matched", "activity solved", "activity saved"):
        assert MESSAGES[key].startswith("{time}  ") and MESSAGES[key][8] != " "


OUTCOME_CODES = [
    "accepted", "insufficient_matches", "insufficient_inliers", "initialization_unavailable",
    "independent_evidence_unavailable", "insufficient_coverage", "insufficient_solved_span",
    "excessive_residual", "low_overlap", "ambiguous_hypotheses", "implausible_transform",
    "output_inverse_uncertified", "exported_map_inconsistent", "output_too_large",
    "under_20_percent_on_reference", "outside_reference", "partly_outside_reference",
    "correction_uncertified", "unsupported_input", "unreadable_input", "resource_limit", "disk_full",
    "disk_reserve", "adapter_failure", "foreign_output_exists",
]


def test_outcome_codes_map_to_sentences_that_are_keys_themselves():
    numbers = [*range(793, 801), *range(825, 831), *range(832, 843)]
    assert [entry(n)[0] for n in numbers] == OUTCOME_CODES
    own_sentence = {
        code for code in OUTCOME_CODES if MESSAGES[code] in MESSAGES and MESSAGES[MESSAGES[code]] == MESSAGES[code]
    }
    assert set(OUTCOME_CODES) - own_sentence == {
        "accepted", "exported_map_inconsistent", "under_20_percent_on_reference", "outside_reference",
        "partly_outside_reference", "foreign_output_exists",
    }
    assert KEYS.index("Registered output would be too large.") == KEYS.index("output_too_large") + 1


def test_product_word():
    assert sum("Kelvane" in key for key in KEYS) == 19
    assert MESSAGES["Kelvane"] == "Kelvane"


def test_the_four_written_entries():
    credits, removed_mode, service_down, refused = (entry(n) for n in (77, 97, 727, 932))
    for key, value in (credits, removed_mode, service_down, refused):
        assert key == value and key.strip() == key and "  " not in key
    # The GUI toolkit and its binding, their terms, then the icon font.
    toolkit, _, icons = credits[0].partition(" · ")
    assert " / " in toolkit and toolkit.endswith(")") and "(" in toolkit
    assert icons == "Font Awesome (CC BY 4.0)"
    # Both texts name the plate-solving service by its own name.
    assert "Astrometry.net" in removed_mode[0] and "offline mode" in removed_mode[0]
    assert "Astrometry.net" in service_down[0] and "unavailable" in service_down[0]
    assert fields(refused[0]) == Counter({("api", ""): 1})
    assert refused[0].endswith(".") and refused[0].count(".") == 1


def test_the_access_refused_text_is_one_definition():
    from kelvane.gui.i18n import ACCESS_REFUSED_KEY

    assert entry(932)[0] == ACCESS_REFUSED_KEY
    try:
        from kelvane.gui import failure_texts
        from kelvane.shared_contracts.server_contract import Failure
    except ImportError:
        return  # the failure texts are not built in this tree
    assert failure_texts.FAILURE_TEXT[Failure.ACCESS_REFUSED] == ACCESS_REFUSED_KEY



def server_sentences(language: str) -> dict[int, str]:
    """Every entry whose key names the server ({api}), by entry number, as the
    failure texts show it in `language` with the configured name filled in."""
    from PyQt6.QtWidgets import QWidget

    from kelvane.gui import failure_texts
    from kelvane.gui.i18n import TranslationManager

    widget = QWidget()
    widget.translations = TranslationManager(widget)
    widget.translations.set_language(language)
    number = {key: n for n, key in enumerate(KEYS, 1)}
    shown = {
        number[key]: failure_texts.failure_text(widget, failure)
        for failure, key in failure_texts.FAILURE_TEXT.items()
        if ("api", "") in fields(key)
    }
    widget.deleteLater()
    # No sentence with the server's name is left out: each one is a failure text.
    assert set(shown) == {n for n, key in enumerate(KEYS, 1) if ("api", "") in fields(key)}
    return shown


def test_every_sentence_reads_right_with_the_server_name_filled_in(qapp):
    assert server_sentences("en") == {
        930: "The Kelvane API cannot be reached. Check the internet connection and try again.",
        932: "The Kelvane API refused access because this account is not active.",
        934: "The Kelvane API cannot do this right now. Try again later.",
        935: "The Kelvane API did not accept the request.",
    }
