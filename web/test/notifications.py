"""The browser tests' hand on the scripted notification server of their
private session bus: one JSON command per line in, one JSON answer per line
out. Node has no D-Bus of its own; Debian's python3-dbus, which the scripted
server (python3-dbusmock) needs anyway, does.

Commands: {"op": "owned"} whether the server holds its name;
{"op": "notes"} every Notify call so far; {"op": "emit", "member": ...,
"signature": ..., "args": [...]} a signal from the server, its first argument
a notification id.
"""
import json
import sys

import dbus

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


def notes(mock):
    return [{"replaces": int(args[1]), "summary": str(args[3]), "body": str(args[4]),
             "actions": [str(a) for a in args[5]]}
            for _, method, args in mock.GetCalls() if method == "Notify"]


def main():
    bus = dbus.bus.BusConnection(sys.argv[1])
    # Made once the server holds its name: an earlier lookup would ask the
    # bus to start a server, which this bus cannot.
    mock = None
    for line in sys.stdin:
        command = json.loads(line)
        try:
            if command["op"] == "owned":
                answer = {"ok": bool(bus.name_has_owner(NAME))}
                if answer["ok"] and mock is None:
                    mock = dbus.Interface(bus.get_object(NAME, PATH, introspect=False),
                                          "org.freedesktop.DBus.Mock")
            elif command["op"] == "notes":
                answer = {"ok": notes(mock)}
            else:
                args = [dbus.UInt32(command["args"][0]), *command["args"][1:]]
                # Spelled out: the proxy is not introspected, and would take
                # the arguments for an array of the first one's type.
                mock.EmitSignal(NAME, command["member"], command["signature"], args,
                                signature="sssav")
                answer = {"ok": None}
        except (dbus.DBusException, ValueError, TypeError) as e:
            answer = {"error": str(e)}
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
