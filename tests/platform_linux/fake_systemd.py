"""A small stand-in for systemd's D-Bus API on a private bus, for the service monitor's tests.

It owns org.freedesktop.systemd1 and answers, like systemd:
- the manager /org/freedesktop/systemd1 (org.freedesktop.systemd1.Manager): LoadUnit(s) -> o (a unit without a
  file loads with LoadState "not-found"), GetUnit(s) -> o (NoSuchUnit for a unit not in memory), Subscribe(),
  Unsubscribe(), and the signal UnitRemoved(s, o);
- each unit /org/freedesktop/systemd1/unit/<escaped name> (org.freedesktop.systemd1.Unit), whose LoadState,
  ActiveState, SubState and FreezerState are read through org.freedesktop.DBus.Properties; like systemd it sends
  PropertiesChanged only while a client is subscribed.

Commands, one a line on standard input; each is answered with one line on standard output ("ok ...", or
"error ..."):
  add NAME [ACTIVE]                a unit file for NAME, the unit in memory (ActiveState ACTIVE, default inactive)
  set NAME PROPERTY VALUE [...]    sets properties; sends one PropertiesChanged carrying them
  invalidate NAME PROPERTY [...]   sends PropertiesChanged naming the properties as invalidated only
  delete NAME                      removes the unit file: LoadState "not-found", sent as a change
  gc NAME [gone]                   drops the unit from memory (UnitRemoved); "gone" removes its file first
  subscribers                      "ok N": the number of subscribed clients
Started as: fake_systemd.py BUS_ADDRESS; prints "ready" once it owns the name.
"""

import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

MANAGER = "org.freedesktop.systemd1.Manager"
UNIT = "org.freedesktop.systemd1.Unit"
PROPS = "org.freedesktop.DBus.Properties"


def escape(name):
    out = []
    for i, c in enumerate(name):
        if c.isascii() and (c.isalpha() or (c.isdigit() and i > 0)):
            out.append(c)
        else:
            out.append("_%02x" % ord(c))
    return "".join(out)


def unit_path(name):
    return "/org/freedesktop/systemd1/unit/" + escape(name)


class Unit(dbus.service.Object):
    def __init__(self, manager, name, has_file, active):
        super().__init__(manager.bus_name, unit_path(name))
        self.manager = manager
        self.name = name
        self.props = {
            "Id": name,
            "LoadState": "loaded" if has_file else "not-found",
            "ActiveState": active,
            "SubState": "running" if active == "active" else "dead",
            "FreezerState": "running",
        }

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        self.manager.load(self.name)  # like systemd, a unit read through its path is loaded again
        if interface != UNIT or prop not in self.props:
            raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty")
        return dbus.String(self.props[prop])

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        self.manager.load(self.name)
        return {k: dbus.String(v) for k, v in self.props.items()} if interface == UNIT else {}

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def emit(self, changed, invalidated=()):
        if self.manager.subscribers:
            self.PropertiesChanged(UNIT, dbus.Dictionary({k: dbus.String(v) for k, v in changed.items()},
                                                         signature="sv"), dbus.Array(invalidated, signature="s"))


class Manager(dbus.service.Object):
    def __init__(self, bus):
        self.bus_name = dbus.service.BusName("org.freedesktop.systemd1", bus)
        super().__init__(self.bus_name, "/org/freedesktop/systemd1")
        self.bus = bus
        self.files = set()  # units with a unit file
        self.loaded = {}  # name -> Unit, the units in memory
        self.objects = {}  # name -> Unit, every unit object made (their paths stay answered)
        self.subscribers = set()
        bus.add_signal_receiver(self.owner_changed, "NameOwnerChanged", "org.freedesktop.DBus")

    def owner_changed(self, name, old, new):
        if name.startswith(":") and not new:
            self.subscribers.discard(name)

    def load(self, name):
        unit = self.loaded.get(name)
        if unit is None:
            unit = self.objects.get(name)
            if unit is None:
                unit = Unit(self, name, name in self.files, "inactive")
                self.objects[name] = unit
            else:
                unit.props.update({"LoadState": "loaded" if name in self.files else "not-found",
                                   "ActiveState": "inactive", "SubState": "dead", "FreezerState": "running"})
            self.loaded[name] = unit
        return unit

    @dbus.service.method(MANAGER, in_signature="s", out_signature="o")
    def LoadUnit(self, name):
        return dbus.ObjectPath(self.load(name).__dbus_object_path__)

    @dbus.service.method(MANAGER, in_signature="s", out_signature="o")
    def GetUnit(self, name):
        if name not in self.loaded:
            raise dbus.exceptions.DBusException("Unit %s not loaded." % name,
                                                name="org.freedesktop.systemd1.NoSuchUnit")
        return dbus.ObjectPath(self.loaded[name].__dbus_object_path__)

    @dbus.service.method(MANAGER, in_signature="", out_signature="", sender_keyword="sender")
    def Subscribe(self, sender=None):
        if sender in self.subscribers:
            raise dbus.exceptions.DBusException("Client is already subscribed.",
                                                name="org.freedesktop.systemd1.AlreadySubscribed")
        self.subscribers.add(sender)

    @dbus.service.method(MANAGER, in_signature="", out_signature="", sender_keyword="sender")
    def Unsubscribe(self, sender=None):
        self.subscribers.discard(sender)

    @dbus.service.signal(MANAGER, signature="so")
    def UnitRemoved(self, name, path):
        pass

    def command(self, words):
        op, args = words[0], words[1:]
        if op == "add":
            self.files.add(args[0])
            unit = self.load(args[0])
            unit.props["LoadState"] = "loaded"
            if len(args) > 1:
                unit.props["ActiveState"] = args[1]
            return "ok"
        if op == "set":
            unit = self.load(args[0])
            changed = dict(zip(args[1::2], args[2::2]))
            unit.props.update(changed)
            unit.emit(changed)
            return "ok"
        if op == "invalidate":
            self.load(args[0]).emit({}, args[1:])
            return "ok"
        if op == "delete":
            self.files.discard(args[0])
            unit = self.load(args[0])
            unit.props["LoadState"] = "not-found"
            unit.emit({"LoadState": "not-found"})
            return "ok"
        if op == "gc":
            if len(args) > 1 and args[1] == "gone":
                self.files.discard(args[0])
            unit = self.loaded.pop(args[0], None)
            if unit is not None:
                if self.subscribers:
                    self.UnitRemoved(args[0], dbus.ObjectPath(unit_path(args[0])))
            return "ok"
        if op == "subscribers":
            return "ok %d" % len(self.subscribers)
        return "error unknown command " + op


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    manager = Manager(bus)
    loop = GLib.MainLoop()

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        if words:
            try:
                answer = manager.command(words)
            except Exception as e:  # a bad command is the test's fault: say so and go on
                answer = "error %r" % e
            sys.stdout.write(answer + "\n")
            sys.stdout.flush()
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    bus.add_signal_receiver(loop.quit, "Disconnected", "org.freedesktop.DBus.Local")
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    loop.run()


if __name__ == "__main__":
    main()
