#!/usr/bin/env python3
"""Answers the application's native yes/no question the way a user would: by pressing its button.

The shell asks with a GTK dialog, outside the web page, so WebDriver cannot reach it. The dialog is
found through the accessibility bus (AT-SPI) of the scenario's own D-Bus session: only buttons inside
an alert or dialog window count, never the page's own buttons of the same name.

Run as a program (by a Python that has the GObject bindings, python3-gi with the Atspi typelib) it
makes one attempt: exit status 0 when it pressed the button, 2 when no such dialog is open yet.
"""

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


def press_once(label, env):
    """One attempt to press the button `label` of an open dialog; true when it was pressed."""
    result = subprocess.run([_python_with_gi(), os.path.abspath(__file__), label], env=env,
                            capture_output=True, text=True, timeout=30)
    if result.returncode == 0:
        return True
    if result.returncode == NOT_FOUND:
        return False
    raise RuntimeError(f"answering the question failed: {result.stderr.strip()}")


def press_button(label, env, timeout=30, also_try=None):
    """Polls until the dialog with the button `label` is open and presses it.

    `also_try` is called on every round first (for example WebDriver's alert answer, when the
    question comes as a script dialog); a true answer from it ends the wait as well.
    """
    deadline = time.monotonic() + timeout
    while True:
        if also_try is not None and also_try():
            return
        if press_once(label, env):
            return
        if time.monotonic() >= deadline:
            raise TimeoutError(f"no question with a {label!r} button appeared within {timeout} s")
        time.sleep(0.3)


def _find_dialog_button(label):
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    def walk(node):
        try:
            role, name = node.get_role_name(), node.get_name()
        except Exception:  # a node that went away while walking
            return None
        if role == "push button" and name == label:
            return node
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            found = walk(child) if child is not None else None
            if found:
                return found
        return None

    desktop = Atspi.get_desktop(0)
    for a in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(a)
        if app is None:
            continue
        for w in range(app.get_child_count()):
            window = app.get_child_at_index(w)
            try:
                if window is None or window.get_role_name() not in DIALOG_ROLES:
                    continue
            except Exception:
                continue
            button = walk(window)
            if button is not None:
                return button
    return None


def _main(label):
    import warnings
    warnings.simplefilter("ignore")
    button = _find_dialog_button(label)
    if button is None:
        return NOT_FOUND
    button.get_action_iface().do_action(0)
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1]))
