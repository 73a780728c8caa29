#!/usr/bin/env python3
"""Checks the rules tools/localization_keys.py enforces on the language files, on small fixtures."""

import io
import json
import os
import sys
import tempfile
import unittest
from contextlib import redirect_stderr, redirect_stdout

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import localization_keys as lk  # noqa: E402


class DirectivesTest(unittest.TestCase):
    def test_signatures(self):
        same = [
            ("%@ on %d", "%@ sur %d"),
            ("%@ on %d", "%2$d auf %1$@"),
            ("%lu entries", "%lu Einträge"),
            ("%.1f MB of %llu", "%2$llu 中 %1$.1f MB"),
            ("100%% done", "100 %% fertig"),
            ("%ComputerName%", "%ComputerName%"),
            ("no directives", "keine"),
        ]
        for key, text in same:
            with self.subTest(key=key, text=text):
                self.assertEqual(lk.directives(key), lk.directives(text))
        different = [
            ("%@ on %d", "%@ sur %@"),  # an argument changed kind
            ("%@ on %d", "%d sur %@"),  # order changed without positions
            ("%@ on %d", "%2$@ sur %1$d"),  # positions swapped the kinds
            ("%@ on %d", "%1$@ sur %d"),  # mixed positional and sequential
            ("%lu entries", "%d entrées"),
            ("%lu entries", "%lu entrées %lu"),
            ("100%% done", "100 % fertig"),  # "% f" is a directive, not a percent sign
            ("%@ copied", "copié"),
        ]
        for key, text in different:
            with self.subTest(key=key, text=text):
                self.assertNotEqual(lk.directives(key), lk.directives(text))


class MacWordsTest(unittest.TestCase):
    def test_texts_naming_the_mac_its_system_or_its_features_are_found(self):
        found = ["Runs on this Mac.", "Open in Terminal", "Restart macOS", "macOS Default",
                 "Approve it in System Settings.", "Unlock with Touch ID", "Touch ID", "Reveal in Finder",
                 "App Group is unavailable.", "Check signing and entitlements."]
        kept = ["Runs on this computer.", "Run it in a new terminal window.", "Machine", "Restart the computer",
                "Open the system settings", "Use the touch screen", "Macintosh HD", "MacOSX", "Show in File Manager",
                "Find the host", "The shared settings folder is unavailable.", "Group"]
        pairs = {("Localizable", key) for key in found + kept}
        self.assertEqual(lk.mac_only_words(pairs), sorted(("Localizable", key) for key in found))


class CollectTest(unittest.TestCase):
    @staticmethod
    def keys_of(source):
        """The keys collected from a tree whose only file is src/a.cpp holding source."""
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "src"))
            with open(os.path.join(root, "src", "a.cpp"), "w", encoding="utf-8") as f:
                f.write(source)
            return sorted(key for _, key in lk.collect(root))

    def test_both_texts_of_a_conditional_key_are_collected(self):
        keys = self.keys_of('constexpr const char *kOff = "Off";\n'
                            'auto a = QMSLocalizedString(on ? "On" : kOff);\n'
                            'auto b = QMSLocalizedString(x.y() ? std::string("skip") : f(a, b) ? "Maybe" : "Never");\n'
                            'auto c = QMSLocalizedString(ok ? "Time: 1:30" : "Up ? Down");\n'
                            'auto d = QMSLocalizedString(flag ? ns::kOff : "No");\n')
        self.assertEqual(keys, ["Maybe", "Never", "No", "Off", "On", "Time: 1:30", "Up ? Down"])

    def test_a_status_kept_as_a_key_is_collected(self):
        # The proxy service stores the key and looks it up each time the status is shown.
        keys = self.keys_of('inline constexpr const char *kRunning = "Proxy is running.";\n'
                            'void f() { publishLocalizedStatus(kRunning, true); publishLocalizedStatus("Stopped.", false); }\n')
        self.assertEqual(keys, ["Proxy is running.", "Stopped."])

    def test_a_string_parameter_is_not_a_constant_of_another_file(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "src"))
            with open(os.path.join(root, "src", "model.h"), "w", encoding="utf-8") as f:
                f.write('inline constexpr const char *message = "message";\n'
                        'inline constexpr const char *kTitle = "Title";\n')
            with open(os.path.join(root, "src", "a.cpp"), "w", encoding="utf-8") as f:
                f.write('void show(const std::string &message) { alert(QMSLocalizedString(message)); }\n'
                        'Error missing(const char *message) { return fail(QMSLocalizedString(message)); }\n'
                        'auto t = QMSLocalizedString(kTitle);\n')
            pairs = lk.collect(root)
        self.assertEqual(sorted(key for _, key in pairs), ["Title"])


class CheckTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.english = os.path.join(self.folder.name, "en.json")
        self.pairs = {("Localizable", "Quit"), ("Localizable", "Version %@ is available."), ("Menu", "OK")}
        with open(self.english, "w", encoding="utf-8") as f:
            json.dump(lk.document(self.pairs), f)
        for language in lk.LANGUAGES:
            self.put(language, {})
        self.filling = set(lk.FILLING)
        # The fixture's other files are empty: they count as being filled, so only the file a
        # test writes decides.
        lk.FILLING.update(lk.LANGUAGES)

    def tearDown(self):
        lk.FILLING.clear()
        lk.FILLING.update(self.filling)
        self.folder.cleanup()

    def put(self, language, tables):
        lk.write_tables(lk.language_path(self.folder.name, language), tables)

    def run_check(self):
        out, err = io.StringIO(), io.StringIO()
        with redirect_stdout(out), redirect_stderr(err):
            code = lk.check(self.folder.name, self.english, self.pairs)
        return code, out.getvalue(), err.getvalue()

    def complete(self):
        return {"Localizable": {"Quit": "Beenden", "Version %@ is available.": "Version %@ ist verfügbar."},
                "Menu": {"OK": "OK"}}

    def test_complete_file_passes_and_lists_english_texts_for_review(self):
        lk.FILLING.discard("de")
        self.put("de", self.complete())
        code, out, err = self.run_check()
        self.assertEqual(code, 0, err)
        self.assertIn('de: [Menu] "OK"', out)

    def test_missing_and_stale_keys_fail_only_once_the_language_is_complete(self):
        tables = self.complete()
        del tables["Localizable"]["Quit"]
        tables["Menu"]["Gone"] = "Weg"
        self.put("de", tables)
        code, out, _ = self.run_check()
        self.assertEqual(code, 0)
        self.assertIn("de: still being filled: 1 keys missing, 1 stale", out)
        lk.FILLING.discard("de")
        code, _, err = self.run_check()
        self.assertEqual(code, 1)
        self.assertIn('de: missing [Localizable] "Quit"', err)
        self.assertIn('de: stale (not in en.json) [Menu] "Gone"', err)

    def test_empty_texts_and_wrong_directives_always_fail(self):
        for text in ("", "  ", "Version ist verfügbar.", "Version %d ist verfügbar."):
            with self.subTest(text=text):
                self.put("ru", {"Localizable": {"Version %@ is available.": text}})
                code, _, err = self.run_check()
                self.assertEqual(code, 1)
                self.assertIn('ru: [Localizable] "Version %@ is available."', err)

    def test_write_keeps_translations_drops_stale_keys_and_adds_nothing(self):
        tables = self.complete()
        del tables["Localizable"]["Quit"]
        tables["Menu"]["Gone"] = "Weg"
        self.put("fr", tables)
        with redirect_stdout(io.StringIO()):
            lk.write(self.folder.name, self.english, self.pairs)
        self.assertEqual(lk.read_tables(lk.language_path(self.folder.name, "fr")),
                         {"Localizable": {"Version %@ is available.": "Version %@ ist verfügbar."}, "Menu": {"OK": "OK"}})

    def test_missing_lists_only_lacking_keys_and_merge_fills_them_in_every_table(self):
        self.pairs.add(("Menu", "Quit"))
        self.put("ja", {"Localizable": {"Quit": "終了"}})
        self.assertEqual(lk.lacking(self.folder.name, "ja", self.pairs),
                         {"tables": {"Localizable": {"Version %@ is available.": "Version %@ is available."},
                                     "Menu": {"OK": "OK", "Quit": "Quit"}}})
        source = os.path.join(self.folder.name, "chunk.json")
        with open(source, "w", encoding="utf-8") as f:
            json.dump({"Quit": "終了する", "OK": "OK", "Unknown": "?"}, f, ensure_ascii=False)
        with redirect_stdout(io.StringIO()), redirect_stderr(io.StringIO()):
            lk.merge(self.folder.name, "ja", source, self.pairs)
        self.assertEqual(lk.read_tables(lk.language_path(self.folder.name, "ja")),
                         {"Localizable": {"Quit": "終了する"}, "Menu": {"OK": "OK", "Quit": "終了する"}})


class PluralsTest(unittest.TestCase):
    def test_counted_texts_need_each_languages_categories(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "src"))
            with open(os.path.join(root, "src", "a.cpp"), "w") as f:
                f.write('auto t = QMSLocalizedPluralString("%lu entry", "%lu entries", n);\n')
            self.assertEqual(lk.collect_plurals(root), {"%lu entries": "%lu entry"})
            self.assertEqual(lk.collect(root), set())
            folder = os.path.join(root, "loc")
            os.makedirs(folder)
            english = os.path.join(folder, "en.json")
            forms = {"ru": {"one": "%lu запись", "few": "%lu записи", "many": "%lu записей", "other": "%lu записи"},
                     "ja": {"other": "%lu 件"}}
            for language in lk.LANGUAGES:
                chosen = forms.get(language, {c: "%lu x" for c in lk.PLURAL_CATEGORIES[language]})
                lk.write_tables(lk.language_path(folder, language),
                                {lk.PLURALS_TABLE: {f"%lu entries#{c}": t for c, t in chosen.items()}})
            with redirect_stdout(io.StringIO()):
                lk.write(folder, english, set(), lk.collect_plurals(root))
            self.assertEqual(lk.read_tables(english), {lk.PLURALS_TABLE: {"%lu entries#one": "%lu entry",
                                                                         "%lu entries#other": "%lu entries"}})
            out, err = io.StringIO(), io.StringIO()
            with redirect_stdout(out), redirect_stderr(err):
                self.assertEqual(lk.check(folder, english, set(), lk.collect_plurals(root)), 0, err.getvalue())
            # Russian without its "few", Japanese with a "one" it does not have, a form that lost
            # its number: each fails.
            ru = lk.language_path(folder, "ru")
            tables = lk.read_tables(ru)
            del tables[lk.PLURALS_TABLE]["%lu entries#few"]
            lk.write_tables(ru, tables)
            ja = lk.language_path(folder, "ja")
            lk.write_tables(ja, {lk.PLURALS_TABLE: {"%lu entries#other": "%lu 件", "%lu entries#one": "%lu 件"}})
            de = lk.language_path(folder, "de")
            lk.write_tables(de, {lk.PLURALS_TABLE: {"%lu entries#other": "%lu Einträge", "%lu entries#one": "ein Eintrag"}})
            err = io.StringIO()
            with redirect_stdout(io.StringIO()), redirect_stderr(err):
                self.assertEqual(lk.check(folder, english, set(), lk.collect_plurals(root)), 1)
            self.assertIn('ru: missing [Plurals] "%lu entries#few"', err.getvalue())
            self.assertIn('ja: stale (not in en.json) [Plurals] "%lu entries#one"', err.getvalue())
            self.assertIn('de: [Plurals] "%lu entries#one": directives none', err.getvalue())


if __name__ == "__main__":
    unittest.main()
