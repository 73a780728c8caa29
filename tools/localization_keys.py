#!/usr/bin/env python3
"""Collects the localisation keys the code looks up and keeps the language tables in step with them.

Every call of a lookup function (see LOOKUPS) in src/ and app/ whose key argument is a string
literal (adjacent literals are joined) or the name of a constant defined as a string literal is a
(table, key) pair. en.json holds exactly those pairs, each text being its English key. Every other
language file (LANGUAGES) holds a translation of each of en.json's keys in the same table: never
empty, and with the key's conversion directives (same kind and argument order; word order may
change only through positional forms such as "%2$@").

    tools/localization_keys.py --write          rewrites en.json from the sources and drops from the
                                                 other files the keys en.json no longer has (it never
                                                 adds a key: a missing translation stays missing)
    tools/localization_keys.py --check          fails (exit 1) when en.json misses a key or holds a
                                                 stale one, or a language file is wrong (see above);
                                                 texts equal to their English key are listed for review
    tools/localization_keys.py --list           prints the pairs, one "table<TAB>key" a line

Texts that count (QMSLocalizedPluralString(one, other, count), both English forms literals) live in
the table "Plurals" under "<other>#<category>": every language holds exactly the CLDR categories
its plural rules distinguish (PLURAL_CATEGORIES, as ICU gives them), en.json the English forms.
    tools/localization_keys.py --missing de     prints the keys de.json lacks, as JSON
                                                 {"tables": {table: {key: English text}}}
    tools/localization_keys.py --merge de FILE  adds the translations of FILE to de.json: FILE is either
                                                 {"tables": {table: {key: text}}} or {key: text}, the
                                                 latter applied to the key in every table of en.json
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
    # The proxy service keeps a status key and looks it up whenever the status is shown.
    "publishLocalizedStatus": (0, None),
}

# The lookup of counted texts: (index of the English "one" form, index of the "other" form).
PLURAL_LOOKUP = "QMSLocalizedPluralString"
PLURALS_TABLE = "Plurals"
# The CLDR plural categories of whole numbers that each language's rules distinguish (ICU 72);
# src/platform/foundation/PluralRules.h picks among them, and its test holds the two together.
PLURAL_CATEGORIES = {
    "en": ("one", "other"),
    "de": ("one", "other"),
    "fr": ("one", "many", "other"),
    "es": ("one", "many", "other"),
    "pt-BR": ("one", "many", "other"),
    "it": ("one", "many", "other"),
    "ru": ("one", "few", "many", "other"),
    "ja": ("other",),
    "ko": ("other",),
    "zh-Hans": ("other",),
    "zh-Hant": ("other",),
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


def end_of_quoted(text, start):
    """The index just past the string or character literal whose opening quote is at start."""
    quote, j, n = text[start], start + 1, len(text)
    while j < n and text[j] != quote:
        j += 2 if text[j] == "\\" else 1
    return j + 1


def split_arguments(text, start):
    """The top-level arguments of the call whose "(" is at start, or None when unbalanced."""
    depth, i, n = 0, start, len(text)
    args, current = [], []
    while i < n:
        c = text[i]
        if c in "\"'":
            j = end_of_quoted(text, i)
            current.append(text[i:j])
            i = j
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


def conditional_branches(arg):
    """The two results of an argument "condition ? a : b" (outside parentheses), else None."""
    depth, i, n, question = 0, 0, len(arg), None
    while i < n:
        c = arg[i]
        if c in "\"'":
            i = end_of_quoted(arg, i)
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif depth == 0 and c == "?" and question is None:
            question = i
        elif depth == 0 and c == ":" and question is not None:
            if arg.startswith("::", i):
                i += 2
                continue
            return arg[question + 1:i], arg[i + 1:]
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
        branches = conditional_branches(arg)
        if branches:
            return sorted(set(resolve(branches[0], path)) | set(resolve(branches[1], path)))
        m = IDENTIFIER.match(arg)
        if not m:
            return []
        name = m.group(1).split("::")[-1]
        found = constants.get(name, {})
        if path in found:
            return [found[path]]
        # A string variable or parameter of the calling file is not a constant of some other file
        # that happens to share its name (a parameter "message" is not a model's field name).
        if name == m.group(1) and re.search(r"(?:\bstd::string\s*&?|\bchar\s*\*)\s*" + re.escape(name) + r"\s*[=,);{]", texts[path]):
            return []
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


def collect_plurals(root):
    """The counted texts: {English other form: English one form}."""
    plurals = {}
    call = re.compile(r"\b" + re.escape(PLURAL_LOOKUP) + r"\s*\(")
    for path in source_files(root):
        with open(path, encoding="utf-8") as f:
            text = strip_comments(f.read())
        for m in call.finditer(text):
            args = split_arguments(text, m.end() - 1)
            if len(args) < 2:
                continue
            one, other = literal_value(args[0]), literal_value(args[1])
            if one and other:
                plurals[other] = one
    return plurals


def plural_key(other, category):
    return f"{other}#{category}"


def plural_pairs(bases, language):
    """The (table, key) pairs of the counted texts bases that language holds."""
    return {(PLURALS_TABLE, plural_key(base, c)) for base in bases for c in PLURAL_CATEGORIES[language]}


def plural_base(table, key):
    """The key whose directives a text of (table, key) keeps: a plural form's English other form."""
    return key.rsplit("#", 1)[0] if table == PLURALS_TABLE and "#" in key else key


def required_pairs(english_pairs, language):
    """What a language file holds: en.json's keys, with the plural forms of that language."""
    bases = {plural_base(t, k) for t, k in english_pairs if t == PLURALS_TABLE}
    plain = {(t, k) for t, k in english_pairs if t != PLURALS_TABLE}
    return plain | plural_pairs(bases, language)


LANGUAGES = ("zh-Hans", "zh-Hant", "ja", "ko", "de", "fr", "es", "pt-BR", "it", "ru")

# Languages whose files are still being filled: a key they lack, or one en.json no longer has, is
# reported but does not fail --check. Empty texts and wrong directives fail in every language.
# Every file holds all of en.json's keys, so a new text fails --check until each language has it; a
# language added later stays here while its file is filled.
FILLING = set()

FORMAT_CONVERSIONS = set("@sSdiuxXoFfeEgGaAcCp")
FORMAT_DIRECTIVE = re.compile(r"%(?:(\d+)\$)?([-+ #0']*(?:\*|\d+)?(?:\.(?:\*|\d+))?(?:hh|h|ll|l|q|L|z|t|j)?)(.)?",
                              re.DOTALL)


def directives(text):
    """The conversion directives of a format text as foundation::QMSFormat reads them.

    Returns (arguments, percents): arguments maps each argument index (from 0) to the directive
    without its position ("%@", "%lu", "%.1f"), percents counts "%%". A text mixing positional and
    sequential directives, or giving one argument two forms, yields None for arguments.
    """
    arguments, percents, next_index, positional, sequential = {}, 0, 0, False, False
    i = 0
    while True:
        i = text.find("%", i)
        if i < 0:
            break
        if text.startswith("%%", i):
            percents += 1
            i += 2
            continue
        m = FORMAT_DIRECTIVE.match(text, i)
        conversion = m.group(3)
        if conversion is None or conversion not in FORMAT_CONVERSIONS:
            # Copied as written by the formatter: not a directive.
            i += 1
            continue
        i = m.end()
        kind = "%" + m.group(2) + conversion
        if m.group(1) is not None:
            positional = True
            index = int(m.group(1)) - 1
        else:
            sequential = True
            index = next_index
            next_index += 1
        if arguments.get(index, kind) != kind:
            return None, percents
        arguments[index] = kind
    if positional and sequential:
        return None, percents
    return arguments, percents


def signature_text(arguments, percents):
    if arguments is None:
        return "unreadable (mixed positional and sequential directives)"
    parts = [arguments[i] for i in sorted(arguments)]
    if percents:
        parts.append(f"%% x{percents}")
    return " ".join(parts) or "none"


def document(pairs, plurals=None):
    tables = {}
    for table, key in sorted(pairs):
        tables.setdefault(table, {})[key] = key
    for other, one in sorted((plurals or {}).items()):
        for category in PLURAL_CATEGORIES["en"]:
            tables.setdefault(PLURALS_TABLE, {})[plural_key(other, category)] = one if category == "one" else other
    return {"tables": tables}


def read_tables(path):
    """The "tables" object of a language file (root keys other than "tables" are ignored)."""
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    if not isinstance(doc, dict) or not isinstance(doc.get("tables", {}), dict):
        raise ValueError("the root must be an object whose \"tables\" is an object")
    return doc.get("tables", {})


def write_tables(path, tables):
    tables = {name: entries for name, entries in tables.items() if entries}
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"tables": tables}, f, ensure_ascii=False, indent=2, sort_keys=True)
        f.write("\n")


def read_pairs(path):
    tables = read_tables(path)
    return {(t, k) for t, entries in tables.items() if isinstance(entries, dict) for k in entries}


def language_path(folder, language):
    return os.path.join(folder, language + ".json")


def check_language(folder, language, english_pairs):
    """Checks one language file; returns (failures, warnings, texts equal to English)."""
    path = language_path(folder, language)
    try:
        tables = read_tables(path)
    except (OSError, ValueError) as error:
        return [f"{path}: {error}"], [], []
    failures, warnings, same = [], [], []
    present = set()
    for table, entries in sorted(tables.items()):
        if not isinstance(entries, dict):
            failures.append(f"{language}: table [{table}] is not an object")
            continue
        for key, text in sorted(entries.items()):
            present.add((table, key))
            where = f"{language}: [{table}] {json.dumps(key, ensure_ascii=False)}"
            if not isinstance(text, str) or not text.strip():
                failures.append(f"{where}: empty text")
                continue
            expected, got = directives(plural_base(table, key)), directives(text)
            if expected != got:
                failures.append(f"{where}: directives {signature_text(*got)}, the key has {signature_text(*expected)}"
                                f" (text {json.dumps(text, ensure_ascii=False)})")
            if text == key and (table, key) in english_pairs:
                same.append(f"{language}: [{table}] {json.dumps(key, ensure_ascii=False)}")
    lacking, stale = sorted(english_pairs - present), sorted(present - english_pairs)
    problems = [f"{language}: missing [{t}] {json.dumps(k, ensure_ascii=False)}" for t, k in lacking]
    problems += [f"{language}: stale (not in en.json) [{t}] {json.dumps(k, ensure_ascii=False)}" for t, k in stale]
    if language in FILLING:
        if lacking or stale:
            warnings.append(f"{language}: still being filled: {len(lacking)} keys missing, {len(stale)} stale "
                            f"(--missing {language} lists them)")
    else:
        failures += problems
    return failures, warnings, same


# Words of the Mac that a Linux desktop does not have: the computer is "this computer", the
# system is not macOS, its settings are the desktop's (not System Settings), a terminal is any
# terminal (not the Mac's Terminal application), the identity check by finger is a fingerprint
# (not Touch ID), files are shown in the file manager (not the Finder), and the settings the
# programs share live in a folder of the user's (not an App Group granted by signing and
# entitlements).
MAC_ONLY_WORDS = re.compile(r"\bMac\b|\bTerminal\b|\bmacOS\b|\bSystem Settings\b|\bTouch ID\b|\bFinder\b"
                            r"|\bApp Group\b|\bentitlements?\b")


def mac_only_words(pairs):
    """The (table, key) pairs whose English text names the Mac, its system or one of its features."""
    return sorted((table, key) for table, key in pairs if MAC_ONLY_WORDS.search(key))


def check(folder, english, pairs, plurals=None):
    try:
        present = read_pairs(english)
        english_tables = read_tables(english)
    except (OSError, ValueError) as error:
        print(f"{english}: {error}", file=sys.stderr)
        return 1
    failed = False
    plurals = plurals or {}
    pairs = pairs | plural_pairs(plurals, "en")
    for other, one in sorted(plurals.items()):
        for category in PLURAL_CATEGORIES["en"]:
            wanted = one if category == "one" else other
            got = english_tables.get(PLURALS_TABLE, {}).get(plural_key(other, category))
            if got is not None and got != wanted:
                print(f"en.json: [{PLURALS_TABLE}] {json.dumps(plural_key(other, category), ensure_ascii=False)} "
                      f"is {json.dumps(got, ensure_ascii=False)}, the source says {json.dumps(wanted, ensure_ascii=False)}",
                      file=sys.stderr)
                failed = True
    missing, stale = sorted(pairs - present), sorted(present - pairs)
    for table, key in missing:
        print(f"missing in en.json: [{table}] {json.dumps(key, ensure_ascii=False)}", file=sys.stderr)
    for table, key in stale:
        print(f"stale in en.json (no lookup uses it): [{table}] {json.dumps(key, ensure_ascii=False)}",
              file=sys.stderr)
    if missing or stale:
        print("run tools/localization_keys.py --write to bring en.json up to date", file=sys.stderr)
        failed = True
    for table, key in mac_only_words(pairs):
        print(f"speaks of the Mac: [{table}] {json.dumps(key, ensure_ascii=False)}", file=sys.stderr)
        failed = True
    review = []
    for language in LANGUAGES:
        failures, warnings, same = check_language(folder, language, required_pairs(present, language))
        for line in failures:
            print(line, file=sys.stderr)
        for line in warnings:
            print(line)
        review += same
        failed = failed or bool(failures)
    if review:
        print(f"{len(review)} texts equal their English key (for review, not an error):")
        for line in review:
            print("  " + line)
    if failed:
        return 1
    print(f"en.json holds all {len(pairs)} keys; the language files are consistent with it")
    return 0


def write(folder, english, pairs, plurals=None):
    plurals = plurals or {}
    with open(english, "w", encoding="utf-8") as f:
        json.dump(document(pairs, plurals), f, ensure_ascii=False, indent=2, sort_keys=True)
        f.write("\n")
    print(f"{english}: {len(pairs)} keys, {len(plurals)} counted texts")
    english_pairs = pairs | plural_pairs(plurals, "en")
    for language in LANGUAGES:
        path = language_path(folder, language)
        try:
            tables = read_tables(path)
        except (OSError, ValueError) as error:
            print(f"{path}: {error} (left as it is)", file=sys.stderr)
            continue
        kept = {}
        wanted = required_pairs(english_pairs, language)
        for table, entries in tables.items():
            if isinstance(entries, dict):
                kept[table] = {k: v for k, v in entries.items() if (table, k) in wanted}
        write_tables(path, kept)
        count = sum(len(entries) for entries in kept.values())
        print(f"{path}: {count} of {len(wanted)} keys translated")
    return 0


def lacking(folder, language, pairs):
    tables = read_tables(language_path(folder, language))
    result = {}
    for table, key in sorted(pairs):
        if key not in tables.get(table, {}):
            result.setdefault(table, {})[key] = key
    return {"tables": result}


def merge(folder, language, source, pairs):
    with open(source, encoding="utf-8") as f:
        given = json.load(f)
    if not isinstance(given, dict):
        print(f"{source}: the root must be an object", file=sys.stderr)
        return 1
    path = language_path(folder, language)
    tables = read_tables(path)
    added, unknown = 0, []
    if isinstance(given.get("tables"), dict):
        for table, entries in given["tables"].items():
            for key, text in entries.items():
                if (table, key) not in pairs:
                    unknown.append(f"[{table}] {key}")
                    continue
                tables.setdefault(table, {})[key] = text
                added += 1
    else:
        by_key = {}
        for table, key in pairs:
            by_key.setdefault(key, []).append(table)
        for key, text in given.items():
            if key not in by_key:
                unknown.append(key)
                continue
            for table in by_key[key]:
                tables.setdefault(table, {})[key] = text
                added += 1
    write_tables(path, tables)
    for key in unknown:
        print(f"not a key of en.json (skipped): {json.dumps(key, ensure_ascii=False)}", file=sys.stderr)
    print(f"{path}: {added} texts merged")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--check", action="store_true")
    mode.add_argument("--write", action="store_true")
    mode.add_argument("--list", action="store_true")
    mode.add_argument("--missing", metavar="LANGUAGE", choices=LANGUAGES)
    mode.add_argument("--merge", nargs=2, metavar=("LANGUAGE", "FILE"))
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--english", help="the English document (default resources/localization/en.json); "
                                          "the other language files are read beside it")
    options = parser.parse_args()

    english = options.english or os.path.join(options.root, "resources", "localization", "en.json")
    folder = os.path.dirname(os.path.abspath(english))
    if options.missing or options.merge:
        # Translating works from en.json as it is, so a half-edited source tree does not matter.
        pairs = read_pairs(english)
        if options.missing:
            json.dump(lacking(folder, options.missing, required_pairs(pairs, options.missing)), sys.stdout,
                      ensure_ascii=False, indent=2)
            print()
            return 0
        if options.merge[0] not in LANGUAGES:
            parser.error(f"--merge: unknown language {options.merge[0]}")
        return merge(folder, options.merge[0], options.merge[1], required_pairs(pairs, options.merge[0]))
    pairs = collect(options.root)
    plurals = collect_plurals(options.root)
    if options.list:
        for table, key in sorted(pairs | plural_pairs(plurals, "en")):
            print(f"{table}\t{json.dumps(key, ensure_ascii=False)}")
        return 0
    if options.write:
        return write(folder, english, pairs, plurals)
    return check(folder, english, pairs, plurals)


if __name__ == "__main__":
    sys.exit(main())
