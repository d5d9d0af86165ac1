#!/usr/bin/env python3
"""Drops a file on the application's window the way a file manager does: a small GTK window
offers the file as a drag source (text/uri-list), and the pointer is pressed on it, moved onto the
application's window and released through the accessibility bus's input synthesis (XTest).

Run by a Python with the GObject bindings for Gtk 3 and Atspi:

    file_drag.py PATH TARGET_X TARGET_Y     exit status 0 once the drop was answered
"""

import sys


def main(path, target_x, target_y):
    import gi
    gi.require_version("Gdk", "3.0")
    gi.require_version("Gtk", "3.0")
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi, Gdk, GLib, Gtk
    from pathlib import Path

    uri = Path(path).absolute().as_uri()
    outcome = {"finished": False}

    window = Gtk.Window(title="file drag source")
    window.set_default_size(160, 100)
    window.move(1100, 20)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label="drag me"))
    window.add(box)
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)],
                        Gdk.DragAction.COPY)
    box.connect("drag-data-get", lambda _w, _c, selection, _i, _t: selection.set_uris([uri]))

    def ended(*_):
        outcome["finished"] = True
        GLib.timeout_add(300, Gtk.main_quit)
    box.connect("drag-end", ended)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()

    start = (1180, 70)
    steps = [("abs", start), ("b1p", start)]
    for i in range(1, 21):  # a drag starts after a few pixels and follows the pointer from there
        x = start[0] + (target_x - start[0]) * i // 20
        y = start[1] + (target_y - start[1]) * i // 20
        steps.append(("abs", (x, y)))
    steps += [("abs", (target_x + 1, target_y + 1)), ("abs", (target_x, target_y)), ("b1r", (target_x, target_y))]

    def step():
        if not steps:
            return False
        kind, (x, y) = steps.pop(0)
        Atspi.generate_mouse_event(x, y, kind)
        return True

    GLib.timeout_add(1500, lambda: GLib.timeout_add(60, step) and False)
    GLib.timeout_add(15000, Gtk.main_quit)
    Gtk.main()
    return 0 if outcome["finished"] else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3])))
