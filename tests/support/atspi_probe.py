#!/usr/bin/python3
"""Reads an application's tree on the accessibility bus as a screen reader does (pyatspi), for
the accessibility tests. The bus is the session's (DBUS_SESSION_BUS_ADDRESS names the test's).

  atspi_probe.py tree APP                  every accessible under APP, one line each:
                                           depth, role, name, states, description, text,
                                           actions (name=key binding, comma-separated)
  atspi_probe.py do APP ROLE NAME [N]      performs action N (0) of the first ROLE named NAME
  atspi_probe.py select APP ROLE NAME CHILD
                                           selects child CHILD of the first ROLE named NAME
                                           through its Selection interface
  atspi_probe.py edit APP ROLE NAME set TEXT | insert POSITION TEXT | delete START END
                                           edits the text of the first ROLE named NAME
                                           through its EditableText interface
  atspi_probe.py events APP READY SECONDS EVENT...
                                           listens for EVENTs, writes READY once listening,
                                           prints "event|role|name|detail1" for each from APP
  atspi_probe.py extents APP ROLE NAME      the screen extents (x y width height) of each ROLE named
                                           NAME, one line each, as its Component interface gives them
  atspi_probe.py caret APP ROLE NAME        the caret offset of the first ROLE named NAME (Text)
  atspi_probe.py find-text APP TEXT [SECONDS]
                                           waits until some accessible under APP holds TEXT in
                                           its text or name; prints the roles from APP down

A walk that meets an accessible that went away meanwhile (its path no longer answers, or it
says it is defunct) starts again from APP, as a screen reader re-reads a tree that changed.
"""
import os
import sys
import time

import pyatspi
from gi.repository import Atspi, GLib

# How long a question to the application may take (ms), and how long while it starts: on a
# loaded machine the application answers late, and libatspi's default (under a second) would
# read that as no answer at all.
Atspi.set_timeout(20000, 30000)


class Vanished(Exception):
    """An accessible went away while the walk read it (the tree changed under the reader)."""


# What the bus answers about an accessible that has gone: this toolkit's error, GDBus's for an
# object path nothing serves any more, and the defunct state an accessible shows meanwhile.
VANISHED_ERRORS = ("UnknownObject", "does not exist at path", "accessible is gone")


def vanished(error):
    return any(marker in str(error) for marker in VANISHED_ERRORS)


def retrying(walk, attempts=8):
    """Runs walk() again from the start when it met an accessible that vanished meanwhile (a
    screen reader re-reads a tree that changed); any other error ends the probe as before."""
    for attempt in range(attempts):
        try:
            return walk()
        except Exception as error:  # pyatspi raises GLib.Error for a gone object
            if not (isinstance(error, Vanished) or vanished(error)) or attempt == attempts - 1:
                raise
            time.sleep(0.1)


def children(acc):
    """The children of acc; raises Vanished when acc has gone or is defunct."""
    try:
        if acc.getState().contains(pyatspi.STATE_DEFUNCT):
            raise Vanished()
        return [acc.getChildAtIndex(i) for i in range(acc.childCount)]
    except Vanished:
        raise
    except Exception as error:
        if vanished(error):
            raise Vanished() from error
        raise


def application(name, seconds=10.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is not None and app.name == name:
                return app
        time.sleep(0.1)
    sys.exit("no application named %s on the bus" % name)


def states(acc):
    return ",".join(sorted(pyatspi.stateToString(s) for s in acc.getState().getStates()))


def text_of(acc):
    try:
        text = acc.queryText()
    except NotImplementedError:
        return None
    return text.getText(0, -1)


def clean(s):
    return (s or "").replace("\n", "\\n").replace("|", "/")


def actions_of(acc):
    try:
        action = acc.queryAction()
    except NotImplementedError:
        return ""
    out = []
    for i in range(action.nActions):
        keys = action.getKeyBinding(i)
        out.append(action.getName(i) + ("=" + keys if keys else ""))
    return ",".join(out)


def walk(acc, depth, out, limit=4000):
    if acc is None or len(out) > limit:
        return
    t = text_of(acc)
    out.append("%d|%s|%s|%s|%s|%s|%s" % (depth, acc.getRoleName(), clean(acc.name), states(acc),
                                         clean(acc.description), "-" if t is None else clean(t),
                                         clean(actions_of(acc))))
    for child in children(acc):
        walk(child, depth + 1, out)


def find(acc, role, name):
    if acc is None:
        return None
    if acc.getRoleName() == role and acc.name == name:
        return acc
    for child in children(acc):
        hit = find(child, role, name)
        if hit is not None:
            return hit
    return None


def find_all(acc, role, name, out):
    if acc is None:
        return out
    if acc.getRoleName() == role and acc.name == name:
        out.append(acc)
    for child in children(acc):
        find_all(child, role, name, out)
    return out


def main():
    command, app_name = sys.argv[1], sys.argv[2]
    app = application(app_name)
    if command == "tree":
        def dump():
            out = []
            walk(app, 0, out)
            return out
        print("\n".join(retrying(dump)))
    elif command == "do":
        role, name = sys.argv[3], sys.argv[4]
        index = int(sys.argv[5]) if len(sys.argv) > 5 else 0
        acc = retrying(lambda: find(app, role, name))
        if acc is None:
            sys.exit("no %s named %s" % (role, name))
        action = acc.queryAction()
        print("%s %s" % (action.getName(index), "ok" if action.doAction(index) else "refused"))
    elif command == "extents":
        role, name = sys.argv[3], sys.argv[4]
        found = retrying(lambda: find_all(app, role, name, []))
        if not found:
            sys.exit("no %s named %s" % (role, name))
        for acc in found:
            box = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            print("%d %d %d %d" % (box.x, box.y, box.width, box.height))
    elif command == "caret":
        role, name = sys.argv[3], sys.argv[4]
        acc = retrying(lambda: find(app, role, name))
        if acc is None:
            sys.exit("no %s named %s" % (role, name))
        print(acc.queryText().caretOffset)
    elif command in ("select", "edit"):
        role, name = sys.argv[3], sys.argv[4]
        acc = retrying(lambda: find(app, role, name))
        if acc is None:
            sys.exit("no %s named %s" % (role, name))
        if command == "select":
            done = acc.querySelection().selectChild(int(sys.argv[5]))
        else:
            editable = acc.queryEditableText()
            operation = sys.argv[5]
            if operation == "set":
                done = editable.setTextContents(sys.argv[6])
            elif operation == "insert":
                text = sys.argv[7]
                done = editable.insertText(int(sys.argv[6]), text, len(text.encode()))
            elif operation == "delete":
                done = editable.deleteText(int(sys.argv[6]), int(sys.argv[7]))
            else:
                sys.exit("unknown edit " + operation)
        print("ok" if done else "refused")
    elif command == "events":
        ready, seconds, events = sys.argv[3], float(sys.argv[4]), sys.argv[5:]
        # Lines the caller waits for (";;" between them): once each has been printed the probe
        # ends at once instead of listening out its time, so a busy machine can be given long.
        awaited = [w for w in os.environ.get("ATSPI_PROBE_UNTIL", "").split(";;") if w]

        def on_event(event):
            source = event.source
            try:
                if source.getApplication().name != app_name:
                    return
                line = "%s|%s|%s|%d" % (event.type, source.getRoleName(), clean(source.name), event.detail1)
                print(line, flush=True)
            except Exception:  # the source went away meanwhile
                return
            for w in [w for w in awaited if w in line]:
                awaited.remove(w)
            if all_seen():
                pyatspi.Registry.stop()

        def all_seen():
            return bool(os.environ.get("ATSPI_PROBE_UNTIL")) and not awaited

        for e in events:
            pyatspi.Registry.registerEventListener(on_event, e)

        def say_ready():
            with open(ready, "w") as f:
                f.write("ready\n")
            return False

        GLib.timeout_add(300, say_ready)
        GLib.timeout_add(int(seconds * 1000), lambda: pyatspi.Registry.stop() or False)
        pyatspi.Registry.start()
    elif command == "find-text":
        wanted = sys.argv[3]
        seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 20
        end = time.monotonic() + seconds

        def search(acc, path, depth=0):
            if acc is None or depth > 60:
                return None
            here = path + [acc.getRoleName()]
            t = text_of(acc)
            if (t and wanted in t) or (acc.name and wanted in acc.name):
                return here
            for child in children(acc):
                hit = search(child, here, depth + 1)
                if hit:
                    return hit
            return None

        while time.monotonic() < end:
            # A page that is still loading replaces its accessibles as it goes: a walk that
            # meets one that has gone starts again; a walk that ends without the text waits a
            # little and looks again until the time is up.
            try:
                hit = search(app, [])
            except Exception as error:
                if not (isinstance(error, Vanished) or vanished(error)):
                    raise
                time.sleep(0.05)
                continue
            if hit:
                print(" > ".join(hit))
                return
            time.sleep(0.3)
        sys.exit("no accessible under %s holds %r" % (app_name, wanted))
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
