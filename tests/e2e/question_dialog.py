#!/usr/bin/env python3
"""Answers the application's native yes/no question the way a user would: by pressing its button.

The shell asks with a GTK dialog, outside the web page, so WebDriver cannot reach it. The dialog is
found through the accessibility bus (AT-SPI) of the scenario's own D-Bus session: only buttons inside
an alert or dialog window count, never the page's own buttons of the same name.

The same bus lists the application's windows by title (a companion's own window is found so) and
answers the native file picker by typing the file's path into its location field.

Run as a program (by a Python that has the GObject bindings, python3-gi with the Atspi typelib) it
makes one attempt: exit status 0 when it pressed the button (printing the dialog's texts, one per
line), 2 when no such dialog is open yet. With --titles it prints the title of every window; with
--choose PATH it answers an open file picker with that file; with --find-text TEXT it answers 0 when
some window (the page's own text included) shows TEXT, 2 when none does.

A helper run for another user (`user`, a test that runs as root on behalf of a player) runs as that
user, so that it reaches that user's session bus.
"""

import json
import os
import shutil
import subprocess
import sys
import time

DIALOG_ROLES = ("alert", "dialog")
NOT_FOUND = 2


def _python_with_gi():
    for candidate in (sys.executable, "/usr/bin/python3", shutil.which("python3")):
        if not candidate or not os.path.exists(candidate):
            continue
        probe = subprocess.run([candidate, "-c", "import gi; gi.require_version('Atspi', '2.0');"
                                "from gi.repository import Atspi"], capture_output=True)
        if probe.returncode == 0:
            return candidate
    raise RuntimeError("no Python with the AT-SPI bindings (Debian packages python3-gi and "
                       "gir1.2-atspi-2.0) to answer the application's question")


def _run_helper(args, env, user=None):
    as_user = {} if user is None else {"user": user, "group": user, "extra_groups": []}
    return subprocess.run([_python_with_gi(), os.path.abspath(__file__)] + args, env=env,
                          capture_output=True, text=True, timeout=30, **as_user)


def press_once(label, env, user=None):
    """One attempt to press the button `label` of an open dialog; the dialog's texts when it was
    pressed, else None."""
    result = _run_helper([label], env, user)
    if result.returncode == 0:
        return json.loads(result.stdout or "[]")
    if result.returncode == NOT_FOUND:
        return None
    raise RuntimeError(f"answering the question failed: {result.stderr.strip()}")


def press_button(label, env, timeout=30, also_try=None, expect_text=None, user=None):
    """Polls until the dialog with the button `label` is open and presses it.

    `also_try` is called on every round first (for example WebDriver's alert answer, when the
    question comes as a script dialog); a true answer from it ends the wait as well. With
    `expect_text`, every line of it must stand in the dialog's texts (checked after the press, so
    a failed check never leaves the dialog open).
    """
    deadline = time.monotonic() + timeout
    while True:
        if also_try is not None and also_try():
            return
        texts = press_once(label, env, user)
        if texts is not None:
            if expect_text is not None:
                shown = "\n".join(texts)
                missing = [line for line in expect_text.split("\n") if line and line not in shown]
                if missing:
                    raise AssertionError(f"the question lacks {missing!r}; it showed {texts!r}")
            return
        if time.monotonic() >= deadline:
            raise TimeoutError(f"no question with a {label!r} button appeared within {timeout} s")
        time.sleep(0.3)


def shows_text(text, env, user=None):
    """True when a window of an application on the bus shows `text` (in a label, a title or the
    text of the page)."""
    result = _run_helper(["--find-text", text], env, user)
    if result.returncode not in (0, NOT_FOUND):
        raise RuntimeError(f"looking for {text!r} failed: {result.stderr.strip()}")
    return result.returncode == 0


def drop_file(path, env, target=(490, 360)):
    """Drops `path` on the screen point `target` (inside the application's window) from a drag
    source window of file_drag.py; true when the drag ended."""
    helper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "file_drag.py")
    result = subprocess.run([_python_with_gi(), helper, path, str(target[0]), str(target[1])], env=env,
                            capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        print(f"file drag: {result.stderr.strip()}", file=sys.stderr)
    return result.returncode == 0


def window_titles(env):
    """The titles of every window of every application on the bus."""
    result = _run_helper(["--titles"], env)
    if result.returncode != 0:
        raise RuntimeError(f"listing the windows failed: {result.stderr.strip()}")
    return json.loads(result.stdout or "[]")


def choose_file(path, env, timeout=30):
    """Answers the open file picker with `path`: types it into the picker's location field and
    presses its Open button."""
    deadline = time.monotonic() + timeout
    while True:
        result = _run_helper(["--choose", path], env)
        if result.returncode == 0:
            return
        if result.returncode != NOT_FOUND:
            raise RuntimeError(f"answering the file picker failed: {result.stderr.strip()}")
        if time.monotonic() >= deadline:
            raise TimeoutError(f"no file picker appeared within {timeout} s")
        time.sleep(0.3)


def _atspi():
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
    return Atspi


def _walk(node, wanted):
    """The first node under `node` (itself included) for which wanted(role, name, node) is true.
    Nodes that go away while the tree is walked (a file list being filled) are passed over."""
    try:
        role, name = node.get_role_name(), node.get_name()
        if wanted(role, name, node):
            return node
        count = node.get_child_count()
    except Exception:
        return None
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        found = _walk(child, wanted) if child is not None else None
        if found:
            return found
    return None


def _texts(node):
    found = []
    def collect(role, name, _node):
        if role == "label" and name:
            found.append(name)
        return False
    _walk(node, collect)
    return found


def _windows(roles=None):
    desktop = _atspi().get_desktop(0)
    for a in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(a)
        if app is None:
            continue
        for w in range(app.get_child_count()):
            window = app.get_child_at_index(w)
            try:
                if window is None or (roles is not None and window.get_role_name() not in roles):
                    continue
            except Exception:
                continue
            yield window


def _find_dialog_button(label):
    for window in _windows(DIALOG_ROLES):
        button = _walk(window, lambda role, name, _n: role == "push button" and name == label)
        if button is not None:
            return window, button
    return None, None


def _choose(path):
    Atspi = _atspi()

    def text_of(node):
        text = node.get_text_iface()
        return text.get_text(0, -1) if text is not None else None

    def showing_entry(role, _name, node):
        return (role == "text" and node.get_editable_text_iface() is not None
                and node.get_state_set().contains(Atspi.StateType.SHOWING))

    for window in _windows(DIALOG_ROLES + ("file chooser",)):
        is_picker = window.get_role_name() == "file chooser" or _walk(
            window, lambda role, _name, _n: role == "file chooser")
        if not is_picker:
            continue
        # Typed as a user would: a path typed into the picker opens its location field with it.
        component = window.get_component_iface()
        if component is not None:
            component.grab_focus()
        Atspi.generate_keyboard_event(0, path, Atspi.KeySynthType.STRING)
        # Every typed key must have arrived before Open is pressed: a key that comes later would
        # land in whatever window has the focus then.
        deadline = time.monotonic() + 15
        entry = None
        while entry is None and time.monotonic() < deadline:
            time.sleep(0.3)
            entry = _walk(window, lambda role, _name, n: showing_entry(role, _name, n) and text_of(n) == path)
        if entry is None:
            entry = _walk(window, showing_entry)
            if entry is None:
                raise RuntimeError("the file picker shows no location field")
            entry.get_editable_text_iface().set_text_contents(path)
        button = _walk(window, lambda role, name, _n: role == "push button" and name in ("Open", "_Open", "Select"))
        if button is None:
            raise RuntimeError("the file picker has no Open button")
        button.get_action_iface().do_action(0)
        return 0
    return NOT_FOUND


def _main(argv):
    import warnings
    warnings.simplefilter("ignore")
    if argv[0] == "--titles":
        print(json.dumps([w.get_name() for w in _windows()]))
        return 0
    if argv[0] == "--choose":
        return _choose(argv[1])
    if argv[0] == "--find-text":
        wanted = argv[1]

        def shows(_role, name, node):
            text = node.get_text_iface()
            return wanted in (name or "") or (text is not None and wanted in (text.get_text(0, -1) or ""))

        return 0 if any(_walk(window, shows) for window in _windows()) else NOT_FOUND
    window, button = _find_dialog_button(argv[0])
    if button is None:
        return NOT_FOUND
    texts = _texts(window)
    button.get_action_iface().do_action(0)
    print(json.dumps(texts))
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
