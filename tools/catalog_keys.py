"""Draft a message-catalog data file from numbered key lists in a Markdown text.

Reads lines of the form

    12. "Open Project..."

(the key is everything between the first and the last double quote, "\\n"
standing for one line feed) and lines of the form

    - 7 "View menu" → "View"

that give a value differing from its key. Writes the data-file form of
src/kelvane/gui/i18n/data/README.md to standard output. Items whose text is
not quoted are written as a placeholder `["?? <number>: <description>"]`, to
be worded by hand. The result is a draft: every odd key is read by a person
before it lands.

    /usr/bin/python3 tools/catalog_keys.py LIST.md [LIST.md ...] > draft.json
"""

from __future__ import annotations

import json
import re
import sys

_ITEM = re.compile(r'^(\d+)\. (.*)$')
_VALUE = re.compile(r'^- (\d+) "(.*)" → "(.*)"$')


def _unescape(text: str) -> str:
    # The lists write a line feed as backslash-n and use no other escape.
    return text.replace("\\n", "\n")


def draft(lines: list[str]) -> list[list[str]]:
    keys: dict[int, str] = {}
    values: dict[int, tuple[str, str]] = {}
    for line in lines:
        line = line.rstrip("\n")
        if m := _VALUE.match(line):
            values.setdefault(int(m[1]), (_unescape(m[2]), _unescape(m[3])))
        elif m := _ITEM.match(line):
            body = m[2]
            if body.startswith('"') and body.endswith('"') and len(body) >= 2:
                keys.setdefault(int(m[1]), _unescape(body[1:-1]))
            else:
                keys.setdefault(int(m[1]), f"?? {m[1]}: {body}")
    rows = []
    for number in sorted(keys):
        key = keys[number]
        if number in values and values[number][0] == key and values[number][1] != key:
            rows.append([key, values[number][1]])
        else:
            rows.append([key])
    return rows


def dump(rows: list[list[str]]) -> str:
    body = ",\n".join(json.dumps(row, ensure_ascii=False) for row in rows)
    return "[\n" + body + "\n]\n"


def main(argv: list[str]) -> int:
    lines: list[str] = []
    for name in argv[1:]:
        with open(name, encoding="utf-8") as stream:
            lines.extend(stream)
    sys.stdout.write(dump(draft(lines)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
