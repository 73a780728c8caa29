#!/usr/bin/env python3
"""Collects the localisation keys the code looks up and keeps resources/localization/en.json whole.

Every call of a lookup function (see LOOKUPS) in src/ and app/ whose key argument is a string
literal (adjacent literals are joined) or the name of a constant defined as a string literal is a
(table, key) pair. en.json holds exactly those pairs, each text being its English key.

    tools/localization_keys.py --write    rewrites en.json from the sources
    tools/localization_keys.py --check    fails (exit 1) when en.json misses a key or holds a stale one
    tools/localization_keys.py --list     prints the pairs, one "table<TAB>key" a line
"""

import argparse
import json
import os
import re
import sys

DEFAULT_TABLE = "Localizable"

# Lookup function: (index of the key argument, index of the table argument or None).
LOOKUPS = {
    "QMSLocalizedString": (0, None),
    "QMSLocalizedStringFromTable": (0, 1),
    "QMSLocalizedInterfaceValueForKey": (0, 1),
    "QMSInterfaceString": (0, 1),
    "QMS_LOCALIZABLE": (0, None),
    "QMSLibSSH2LocalizedError": (1, None),
    "QMSFIDOError": (1, None),
}

SOURCE_SUFFIXES = (".cpp", ".h", ".hpp", ".cc")
SOURCE_FOLDERS = ("src", "app")

ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"', "'": "'", "0": "\0", "a": "\a", "b": "\b",
           "f": "\f", "v": "\v", "?": "?"}


def strip_comments(text):
    """Replaces comments by spaces (newlines kept), leaving string and character literals alone."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "/" and i + 1 < n and text[i + 1] == "/":
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif c == "/" and i + 1 < n and text[i + 1] == "*":
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def decode_literal(body):
    out = []
    i = 0
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body):
            e = body[i + 1]
            if e == "x":
                m = re.match(r"[0-9a-fA-F]+", body[i + 2:])
                out.append(chr(int(m.group(0), 16)))
                i += 2 + len(m.group(0))
                continue
            if e in "uU":
                width = 4 if e == "u" else 8
                out.append(chr(int(body[i + 2:i + 2 + width], 16)))
                i += 2 + width
                continue
            out.append(ESCAPES.get(e, e))
            i += 2
        else:
            out.append(c)
            i += 1
    # Literals are UTF-8 in the sources; \x escapes above are bytes of it.
    raw = "".join(out)
    try:
        return raw.encode("latin-1").decode("utf-8") if any(ord(ch) > 127 for ch in raw) and all(
            ord(ch) < 256 for ch in raw) else raw
    except UnicodeError:
        return raw


LITERAL = re.compile(r'\s*(?:u8|L|u|U)?"((?:[^"\\\n]|\\.)*)"')
IDENTIFIER = re.compile(r"\s*((?:::)?[A-Za-z_]\w*(?:::[A-Za-z_]\w*)*)\s*$")


def literal_value(arg):
    """The joined value of an argument made only of string literals, else None."""
    pos, parts = 0, []
    while True:
        m = LITERAL.match(arg, pos)
        if not m:
            break
        parts.append(decode_literal(m.group(1)))
        pos = m.end()
    if not parts or arg[pos:].strip():
        return None
    return "".join(parts)


def split_arguments(text, start):
    """The top-level arguments of the call whose "(" is at start, or None when unbalanced."""
    depth, i, n = 0, start, len(text)
    args, current = [], []
    while i < n:
        c = text[i]
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            current.append(text[i:j + 1])
            i = j + 1
            continue
        if c in "([{":
            depth += 1
            if depth > 1:
                current.append(c)
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append("".join(current))
                return args
            current.append(c)
        elif c == "," and depth == 1:
            args.append("".join(current))
            current = []
        else:
            current.append(c)
        i += 1
    return None


# A named constant: "const char *NAME = ...", "constexpr const char *NAME = ...", "const char NAME[] = ..."
# (plain variables are not constants: their value may change before the lookup).
CONSTANT = re.compile(r'\b(?:constexpr|const)\b[^;=(){}]*?\b([A-Za-z_]\w*)\s*(?:\[\s*\])?\s*=\s*'
                      r'((?:\s*(?:u8)?"(?:[^"\\\n]|\\.)*")+)\s*[;,]')


def source_files(root):
    for folder in SOURCE_FOLDERS:
        base = os.path.join(root, folder)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.join(dirpath, name)


def collect(root):
    texts = {}
    constants = {}  # name -> {path: value}
    for path in source_files(root):
        with open(path, encoding="utf-8") as f:
            texts[path] = strip_comments(f.read())
        for m in CONSTANT.finditer(texts[path]):
            value = literal_value(m.group(2))
            if value is not None:
                constants.setdefault(m.group(1), {})[path] = value

    def resolve(arg, path):
        value = literal_value(arg)
        if value is not None:
            return [value]
        m = IDENTIFIER.match(arg)
        if not m:
            return []
        name = m.group(1).split("::")[-1]
        found = constants.get(name, {})
        if path in found:
            return [found[path]]
        return sorted(set(found.values()))

    pairs = set()
    call = re.compile(r"\b(" + "|".join(map(re.escape, LOOKUPS)) + r")\s*\(")
    for path, text in texts.items():
        for m in call.finditer(text):
            args = split_arguments(text, m.end() - 1)
            key_index, table_index = LOOKUPS[m.group(1)]
            if not args or len(args) <= key_index:
                continue
            tables = [DEFAULT_TABLE]
            if table_index is not None:
                if len(args) <= table_index:
                    continue
                tables = resolve(args[table_index], path)
                tables = [t if t else DEFAULT_TABLE for t in tables]
            for key in resolve(args[key_index], path):
                if not key:
                    continue
                for table in tables:
                    pairs.add((table, key))
    return pairs


def document(pairs):
    tables = {}
    for table, key in sorted(pairs):
        tables.setdefault(table, {})[key] = key
    return {"tables": tables}


def read_pairs(path):
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    tables = doc.get("tables", {}) if isinstance(doc, dict) else {}
    return {(t, k) for t, entries in tables.items() if isinstance(entries, dict) for k in entries}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--check", action="store_true")
    mode.add_argument("--write", action="store_true")
    mode.add_argument("--list", action="store_true")
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--english", help="the English document (default resources/localization/en.json)")
    options = parser.parse_args()

    english = options.english or os.path.join(options.root, "resources", "localization", "en.json")
    pairs = collect(options.root)
    if options.list:
        for table, key in sorted(pairs):
            print(f"{table}\t{json.dumps(key, ensure_ascii=False)}")
        return 0
    if options.write:
        with open(english, "w", encoding="utf-8") as f:
            json.dump(document(pairs), f, ensure_ascii=False, indent=2, sort_keys=True)
            f.write("\n")
        print(f"{english}: {len(pairs)} keys")
        return 0
    try:
        present = read_pairs(english)
    except (OSError, ValueError) as error:
        print(f"{english}: {error}", file=sys.stderr)
        return 1
    missing, stale = sorted(pairs - present), sorted(present - pairs)
    for table, key in missing:
        print(f"missing in en.json: [{table}] {json.dumps(key, ensure_ascii=False)}", file=sys.stderr)
    for table, key in stale:
        print(f"stale in en.json (no lookup uses it): [{table}] {json.dumps(key, ensure_ascii=False)}",
              file=sys.stderr)
    if missing or stale:
        print("run tools/localization_keys.py --write to bring en.json up to date", file=sys.stderr)
        return 1
    print(f"en.json holds all {len(pairs)} keys")
    return 0


if __name__ == "__main__":
    sys.exit(main())
