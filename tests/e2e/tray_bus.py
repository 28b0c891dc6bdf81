#!/usr/bin/python3
# The tray test's hands on the session bus: "watcher" gives a python-dbusmock object the methods
# and properties of a StatusNotifierWatcher; "menu PID" prints the menu that process exports, as
# JSON; "click PID LABEL" clicks its visible item with that label, as a user would; "notes" prints
# the notifications the mock notification daemon received, in order.
import json, sys, time
import dbus

def bus():
    return dbus.SessionBus()

def owner_of(pid):
    b = bus()
    d = b.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus')
    for name in d.ListNames(dbus_interface='org.freedesktop.DBus'):
        if not name.startswith(':'):
            continue
        try:
            if int(d.GetConnectionUnixProcessID(name, dbus_interface='org.freedesktop.DBus', timeout=2)) == pid:
                try:
                    item = b.get_object(name, '/org/ayatana/NotificationItem/com_bramblecove_QuillmereNode', introspect=False)
                    path = item.Get('org.kde.StatusNotifierItem', 'Menu', dbus_interface='org.freedesktop.DBus.Properties', timeout=2)
                    return name, str(path)
                except dbus.DBusException:
                    continue
        except dbus.DBusException:
            pass
    return None, None

def layout(pid):
    name, path = owner_of(pid)
    if not name:
        return None, None, []
    m = bus().get_object(name, path, introspect=False)
    _, root = m.GetLayout(0, -1, dbus.Array([], signature='s'), dbus_interface='com.canonical.dbusmenu', timeout=2)
    items = []
    for child in root[2]:
        cid, props, _ = child
        items.append({'id': int(cid), 'label': str(props.get('label', '')), 'type': str(props.get('type', 'standard')),
                      'visible': bool(props.get('visible', True)), 'enabled': bool(props.get('enabled', True)),
                      'toggle': int(props.get('toggle-state', -1)), 'icon': str(props.get('icon-name', ''))})
    return name, path, items

cmd = sys.argv[1]
if cmd == 'watcher':
    w = bus().get_object('org.kde.StatusNotifierWatcher', '/StatusNotifierWatcher', introspect=False)
    mock = dbus.Interface(w, 'org.freedesktop.DBus.Mock')
    # Asked again until the mocks answer: what an earlier call set up is kept.
    mock.AddMethod('org.kde.StatusNotifierWatcher', 'RegisterStatusNotifierItem', 's', '', '')
    mock.AddMethod('org.kde.StatusNotifierWatcher', 'RegisterStatusNotifierHost', 's', '', '')
    props = dbus.Interface(w, 'org.freedesktop.DBus.Properties')
    if 'ProtocolVersion' not in props.GetAll('org.kde.StatusNotifierWatcher'):
        mock.AddProperties('org.kde.StatusNotifierWatcher', {
            'IsStatusNotifierHostRegistered': True, 'ProtocolVersion': dbus.Int32(0),
            'RegisteredStatusNotifierItems': dbus.Array([], signature='s')})
    print('ok')
elif cmd == 'menu':
    print(json.dumps(layout(int(sys.argv[2]))[2]))
elif cmd == 'click':
    name, path, items = layout(int(sys.argv[2]))
    item = next(i for i in items if i['label'] == sys.argv[3] and i['visible'])
    bus().get_object(name, path, introspect=False).Event(item['id'], 'clicked', dbus.Int32(0, variant_level=1), dbus.UInt32(int(time.time())),
                                       dbus_interface='com.canonical.dbusmenu')
    print('ok')
elif cmd == 'action':
    app = bus().get_object('com.bramblecove.QuillmereNode.Tray', '/com/bramblecove/QuillmereNode/Tray', introspect=False)
    app.Activate(sys.argv[2], dbus.Array([], signature='v'), dbus.Dictionary({}, signature='sv'),
                 dbus_interface='org.gtk.Actions', ignore_reply=True)
    bus().flush()
    print('ok')
elif cmd == 'clipboard':
    import gi
    gi.require_version('Gtk', '3.0')
    from gi.repository import Gtk, Gdk
    print(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or '')
elif cmd == 'notes':
    n = bus().get_object('org.freedesktop.Notifications', '/org/freedesktop/Notifications', introspect=False)
    calls = n.GetCalls(dbus_interface='org.freedesktop.DBus.Mock')
    print(json.dumps([{'summary': str(c[2][3]), 'body': str(c[2][4])} for c in calls if c[1] == 'Notify']))
