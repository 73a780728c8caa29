#!/usr/bin/python3
"""Reads an application's tree on the accessibility bus as a screen reader does (pyatspi), for
the accessibility tests. The bus is the session's (DBUS_SESSION_BUS_ADDRESS names the test's).

  atspi_probe.py tree APP                  every accessible under APP, one line each:
                                           depth, role, name, states, description, text,
                                           actions (name=key binding, comma-separated)
  atspi_probe.py do APP ROLE NAME [N]      performs action N (0) of the first ROLE named NAME
  atspi_probe.py events APP READY SECONDS EVENT...
                                           listens for EVENTs, writes READY once listening,
                                           prints "event|role|name|detail1" for each from APP
  atspi_probe.py find-text APP TEXT [SECONDS]
                                           waits until some accessible under APP holds TEXT in
                                           its text or name; prints the roles from APP down
"""
import os
import sys
import time

import pyatspi
from gi.repository import GLib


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
    for child in acc:
        walk(child, depth + 1, out)


def find(acc, role, name):
    if acc is None:
        return None
    if acc.getRoleName() == role and acc.name == name:
        return acc
    for child in acc:
        hit = find(child, role, name)
        if hit is not None:
            return hit
    return None


def main():
    command, app_name = sys.argv[1], sys.argv[2]
    app = application(app_name)
    if command == "tree":
        out = []
        walk(app, 0, out)
        print("\n".join(out))
    elif command == "do":
        role, name = sys.argv[3], sys.argv[4]
        index = int(sys.argv[5]) if len(sys.argv) > 5 else 0
        acc = find(app, role, name)
        if acc is None:
            sys.exit("no %s named %s" % (role, name))
        action = acc.queryAction()
        print("%s %s" % (action.getName(index), "ok" if action.doAction(index) else "refused"))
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
            for child in acc:
                hit = search(child, here, depth + 1)
                if hit:
                    return hit
            return None

        while time.monotonic() < end:
            hit = search(app, [])
            if hit:
                print(" > ".join(hit))
                return
            time.sleep(0.3)
        sys.exit("no accessible under %s holds %r" % (app_name, wanted))
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
