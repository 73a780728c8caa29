#!/usr/bin/python3
"""A logind of the test's own on a private bus: org.freedesktop.login1 with the Manager's
GetSessionByPID and GetSession (every caller is in one session) and that session's Active
property, announced with PropertiesChanged when it changes. The test changes it with SetActive
(announced with the value) or InvalidateActive (announced as invalidated) of the control interface
on the Manager's object. Prints "ready" once the name is owned.

Usage: fake_logind_session.py ADDRESS [active: 1|0]
"""

import sys

from gi.repository import Gio, GLib

MANAGER_PATH = "/org/freedesktop/login1"
SESSION_PATH = "/org/freedesktop/login1/session/_31"
SESSION_INTERFACE = "org.freedesktop.login1.Session"

MANAGER_XML = """
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
    <method name="GetSession"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
  </interface>
  <interface name="net.quillmoor.tallowgate.test.FakeLogind">
    <method name="SetActive"><arg type="b" direction="in"/></method>
    <method name="InvalidateActive"><arg type="b" direction="in"/></method>
  </interface>
</node>
"""

SESSION_XML = """
<node>
  <interface name="org.freedesktop.login1.Session">
    <property name="Id" type="s" access="read"/>
    <property name="Active" type="b" access="read"/>
  </interface>
</node>
"""


class FakeLogind:
    def __init__(self, connection, active):
        self.connection = connection
        self.active = active
        manager = Gio.DBusNodeInfo.new_for_xml(MANAGER_XML)
        session = Gio.DBusNodeInfo.new_for_xml(SESSION_XML)
        for interface in manager.interfaces:
            connection.register_object(MANAGER_PATH, interface, self.manager_call, None, None)
        connection.register_object(SESSION_PATH, session.interfaces[0], None, self.session_property, None)

    def manager_call(self, connection, sender, path, interface, method, parameters, invocation):
        if method in ("GetSessionByPID", "GetSession"):
            invocation.return_value(GLib.Variant("(o)", (SESSION_PATH,)))
        elif method in ("SetActive", "InvalidateActive"):
            (active,) = parameters.unpack()
            if active != self.active:
                self.active = active
                # InvalidateActive announces the change without the value, as a property that
                # only invalidates is announced.
                if method == "SetActive":
                    changed, invalidated = {"Active": GLib.Variant("b", active)}, []
                else:
                    changed, invalidated = {}, ["Active"]
                connection.emit_signal(None, SESSION_PATH, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                       GLib.Variant("(sa{sv}as)", (SESSION_INTERFACE, changed, invalidated)))
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def session_property(self, connection, sender, path, interface, name):
        if name == "Active":
            return GLib.Variant("b", self.active)
        if name == "Id":
            return GLib.Variant("s", "31")
        return None


def main():
    address = sys.argv[1]
    active = len(sys.argv) < 3 or sys.argv[2] != "0"
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    connection = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
    logind = FakeLogind(connection, active)
    loop = GLib.MainLoop()

    def acquired(*_):
        print("ready", flush=True)

    def lost(*_):
        print("name lost", flush=True)
        loop.quit()

    Gio.bus_own_name_on_connection(connection, "org.freedesktop.login1", Gio.BusNameOwnerFlags.NONE, acquired, lost)
    connection.connect("closed", lambda *_: loop.quit())
    loop.run()
    del logind


if __name__ == "__main__":
    main()
