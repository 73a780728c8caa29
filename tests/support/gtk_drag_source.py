#!/usr/bin/env python3
"""A GTK 3 window that drags files out, as a GTK file manager does.

Usage: gtk_drag_source.py X Y FILE...

Shows a 120x120 undecorated window at root position (X, Y). A press and a move on it start a
drag of the files, offered with the targets GTK file managers offer: text/uri-list,
x-special/gnome-copied-files, UTF8_STRING and text/plain;charset=utf-8. Prints "ready" once the
window is mapped, "asked: TARGET" for each target the drop side asks for, "failed: RESULT" when a
drag fails (no target, user cancelled, timeout expired ...) and "ended" at the end of every drag;
then it goes on, so the next drag can run.
"""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

TARGETS = [
    ("text/uri-list", 0, 0),
    ("x-special/gnome-copied-files", 0, 1),
    ("UTF8_STRING", 0, 2),
    ("text/plain;charset=utf-8", 0, 3),
]


def say(text):
    print(text, flush=True)


def main():
    x, y = int(sys.argv[1]), int(sys.argv[2])
    uris = [GLib.filename_to_uri(path, None) for path in sys.argv[3:]]

    window = Gtk.Window(title="GTK drag source")
    window.set_decorated(False)
    window.set_default_size(120, 120)
    window.move(x, y)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label="files"))
    window.add(box)
    box.drag_source_set(
        Gdk.ModifierType.BUTTON1_MASK,
        [Gtk.TargetEntry.new(*t) for t in TARGETS],
        Gdk.DragAction.COPY | Gdk.DragAction.MOVE,
    )

    def data_get(_widget, _context, data, info, _time):
        say("asked: " + data.get_target().name())
        if info == 0:
            data.set_uris(uris)
        elif info == 1:
            data.set(data.get_target(), 8, ("copy\n" + "\n".join(uris)).encode())
        else:
            data.set_text("\n".join(uris), -1)

    box.connect("drag-data-get", data_get)

    def failed(_widget, _context, result):
        say("failed: " + result.value_nick.replace("-", " "))
        return True  # no animation of the icon flying back

    box.connect("drag-failed", failed)
    box.connect("drag-end", lambda *_: say("ended"))
    window.connect("map-event", lambda *_: say("ready"))
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
