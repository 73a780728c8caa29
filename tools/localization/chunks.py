#!/usr/bin/env python3
"""Splits the English texts a language file lacks into numbered chunks for translation, and merges
the translated chunks back (through tools/localization_keys.py, which checks nothing is invented).

    chunks.py split de --size 150 --out /tmp/de      writes /tmp/de/index.json and /tmp/de/chunk-NN.txt,
                                                     one "N|English text" a line
    chunks.py merge de /tmp/de/done-01.txt ...       reads "N|translation" lines (the numbers of index.json)
                                                     and adds them to de.json

A key that several tables hold (an interface file's labels, say) is translated once and merged into
each of them. In a line's text "\\n" stands for a line break and "\\\\" for a backslash.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
KEYS_TOOL = os.path.join(os.path.dirname(HERE), "localization_keys.py")


def escape(text):
    return text.replace("\\", "\\\\").replace("\n", "\\n")


def unescape(text):
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text) and text[i + 1] in "n\\":
            out.append("\n" if text[i + 1] == "n" else "\\")
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def split(options):
    lacking = json.loads(subprocess.run([sys.executable, KEYS_TOOL, "--missing", options.language], check=True,
                                        capture_output=True, text=True).stdout)
    keys = sorted({key for entries in lacking["tables"].values() for key in entries})
    os.makedirs(options.out, exist_ok=True)
    with open(os.path.join(options.out, "index.json"), "w", encoding="utf-8") as f:
        json.dump(keys, f, ensure_ascii=False, indent=0)
    for start in range(0, len(keys), options.size):
        with open(os.path.join(options.out, f"chunk-{start // options.size + 1:02d}.txt"), "w", encoding="utf-8") as f:
            for number in range(start, min(start + options.size, len(keys))):
                f.write(f"{number}|{escape(keys[number])}\n")
    print(f"{len(keys)} texts in {(len(keys) + options.size - 1) // options.size} chunks under {options.out}")
    return 0


def merge(options):
    with open(os.path.join(os.path.dirname(os.path.abspath(options.files[0])), "index.json"), encoding="utf-8") as f:
        keys = json.load(f)
    translations = {}
    for path in options.files:
        with open(path, encoding="utf-8") as f:
            for line_number, line in enumerate(f, 1):
                line = line.rstrip("\n")
                if not line.strip():
                    continue
                number, bar, text = line.partition("|")
                if not bar or not number.strip().isdigit() or int(number) >= len(keys):
                    print(f"{path}:{line_number}: not \"N|text\" with a number of index.json", file=sys.stderr)
                    return 1
                translations[keys[int(number)]] = unescape(text)
    with tempfile.NamedTemporaryFile("w", suffix=".json", encoding="utf-8", delete=False) as f:
        json.dump(translations, f, ensure_ascii=False)
    try:
        return subprocess.run([sys.executable, KEYS_TOOL, "--merge", options.language, f.name]).returncode
    finally:
        os.unlink(f.name)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    s = commands.add_parser("split")
    s.add_argument("language")
    s.add_argument("--size", type=int, default=150)
    s.add_argument("--out", required=True)
    m = commands.add_parser("merge")
    m.add_argument("language")
    m.add_argument("files", nargs="+")
    options = parser.parse_args()
    return split(options) if options.command == "split" else merge(options)


if __name__ == "__main__":
    sys.exit(main())
