#!/usr/bin/python3
# Reads the window's accessibility tree through AT-SPI, as a screen reader
# does, in every pane and sheet, and checks what a blind user needs: every
# text, heading, status and error there with its role and name; sheets named
# and modal; fields named by their labels; the current mode marked; disabled
# controls said to be disabled; every control focusable by keyboard.
# Usage (on a private session bus, see run-atspi-test.sh):
#   atspi_tree_test.py <latchkeep-a11y-probe> <fixture dir>

import os
import subprocess
import sys
import time

import pyatspi

probe_path, fixture = sys.argv[1], sys.argv[2]
failures = []
# Set from what the probe's Qt says: before Qt 6.5, Qt Quick reports no
# control as disabled, whatever it is.
QT_TELLS_DISABLED = True


def fail(view, text):
    failures.append(f"{view}: {text}")


class Node:
    def __init__(self, accessible, parents):
        self.role = accessible.getRoleName()
        self.name = accessible.name or ""
        states = accessible.getState()
        self.enabled = states.contains(pyatspi.STATE_SENSITIVE)
        self.showing = states.contains(pyatspi.STATE_SHOWING)
        self.focusable = states.contains(pyatspi.STATE_FOCUSABLE)
        self.checked = states.contains(pyatspi.STATE_CHECKED) or states.contains(pyatspi.STATE_SELECTED)
        self.modal = states.contains(pyatspi.STATE_MODAL)
        self.parents = parents  # (role, name) of every ancestor, outermost first

    def __repr__(self):
        return f"{self.role} {self.name!r}"


def tree(accessible, parents=()):
    """Every node, with its ancestors. Qt says "not showing" alike of what is
    hidden and of what is only scrolled out of sight, which a screen reader
    still reads: what must be there is looked for among them all."""
    nodes = []
    try:
        node = Node(accessible, parents)
    except Exception:  # gone meanwhile
        return nodes
    nodes.append(node)
    for i in range(accessible.childCount):
        child = accessible.getChildAtIndex(i)
        if child is not None:
            nodes.extend(tree(child, parents + ((node.role, node.name),)))
    return nodes


class Probe:
    def __init__(self):
        environment = dict(os.environ, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                           QT_ACCESSIBILITY="1")
        self.process = subprocess.Popen([probe_path, fixture], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        env=environment, text=True)
        ready = self.process.stdout.readline().split()
        if not ready or ready[0] != "ready":
            raise SystemExit(f"the probe said {ready!r} instead of ready")
        global QT_TELLS_DISABLED
        QT_TELLS_DISABLED = tuple(int(n) for n in ready[1].split(".")[:2]) >= (6, 5)
        if not QT_TELLS_DISABLED:
            print(f"Qt {ready[1]} reports no control as disabled: those checks are left out")
        self.app = None
        deadline = time.time() + 30
        while self.app is None and time.time() < deadline:
            desktop = pyatspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                app = desktop.getChildAtIndex(i)
                if app is not None and app.get_process_id() == self.process.pid:
                    self.app = app
            time.sleep(0.1)
        if self.app is None:
            raise SystemExit("the probe never showed up on the accessibility bus")

    def expect(self, line):
        answer = self.process.stdout.readline().strip()
        if answer != line:
            raise SystemExit(f"the probe said {answer!r} instead of {line!r}")

    def do(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        self.expect("ok " + command)
        return tree(self.app)

    def close(self):
        self.process.stdin.write("quit\n")
        self.process.stdin.flush()
        self.process.wait(30)


# AT-SPI 2.56 calls a push button "button".
BUTTON = "push button"


def find(nodes, role, name=None):
    if role == BUTTON:
        return [n for n in nodes if n.role in ("push button", "button") and (name is None or n.name == name)]
    return [n for n in nodes if n.role == role and (name is None or n.name == name)]


def one(view, nodes, role, name):
    found = find(nodes, role, name)
    if not found:
        fail(view, f"no {role} named {name!r}; {role}s are {[n.name for n in find(nodes, role)]}")
        return None
    return found[0]


def has(view, nodes, role, name, enabled=None, checked=None):
    node = one(view, nodes, role, name)
    if node is None:
        return
    if enabled is not None and QT_TELLS_DISABLED and node.enabled != enabled:
        fail(view, f"{node} is {'enabled' if node.enabled else 'disabled'}; it should be the other way")
    if checked is not None and node.checked != checked:
        fail(view, f"{node} is {'' if node.checked else 'not '}checked")


CONTROLS = ("push button", "button", "check box", "entry", "password text", "page tab", "combo box", "toggle button",
            "radio button", "link")


def every_view(view, nodes):
    """What holds everywhere: a named window, named controls that take the
    keyboard, named texts."""
    if not find(nodes, "frame", "LatchKeep"):
        fail(view, "the window is not named LatchKeep")
    for node in (n for n in nodes if n.showing):
        if node.role in CONTROLS:
            if not node.name:
                fail(view, f"a {node.role} has no name")
            if node.enabled and not node.focusable:
                fail(view, f"{node} can't be reached by keyboard")
        if node.role in ("label", "heading", "static", "alert", "notification") and not node.name.strip():
            fail(view, f"a {node.role} has no name (under {node.parents[-1] if node.parents else '-'})")


def in_dialog(view, nodes, title, heading):
    dialog = one(view, nodes, "dialog", title)
    if dialog is None:
        return []
    inside = [n for n in nodes if ("dialog", title) in n.parents]
    if not find(inside, "heading", heading):
        fail(view, f"{dialog} has no heading {heading!r}")
    # Nothing behind a modal sheet is within reach. (Qt Quick has no way to
    # say a dialog is modal but this, and before Qt 6.5 it tells no control
    # disabled at all.)
    if QT_TELLS_DISABLED:
        behind = [n for n in nodes if n.role in CONTROLS and ("dialog", title) not in n.parents and n.enabled]
        if behind:
            fail(view, f"behind {dialog}, still within reach: {behind[:4]}")
    return inside


MODES = [
    ("lock", "Lock", "Lock a folder", "Lock with password", ["Password", "Repeat password"]),
    ("open", "Open", "Open a protected folder", "Open", ["Password"]),
    ("remove", "Remove", "Remove password protection", "Remove password", ["Password"]),
    ("change", "Change", "Change the password", "Change password",
     ["Password", "New password", "Repeat new password"]),
    ("smart", "Smart", "Open as a Smart Folder", "Open in place", ["Password", "Repeat password"]),
]


def main():
    probe = Probe()
    try:
        # The terms gate, before anything else exists.
        nodes = tree(probe.app)
        every_view("terms", nodes)
        one("terms", nodes, "heading", "Before you use LatchKeep")
        has("terms", nodes, BUTTON, "Agree and continue", enabled=False)
        one("terms", nodes, "check box",
            "I have read, understood, and accept the Terms of Use and the End User License Agreement.")
        probe.do("accept")

        for key, tab, title, action, fields in MODES:
            view = key
            nodes = probe.do("mode " + key)
            every_view(view, nodes)
            for _, other, *_ in MODES:
                has(view, nodes, "page tab", other, checked=(other == tab))
            has(view, nodes, "page tab", "Your Items", checked=False)
            one(view, nodes, "heading", title)
            one(view, nodes, "heading", "How it works")
            one(view, nodes, "label", "Security summary")
            one(view, nodes, "label", "AES-256 (LUKS)")
            for field in fields:
                entries = find(nodes, "password text", field) + find(nodes, "entry", field)
                if not entries:
                    fail(view, f"no field named {field!r}")
            if key != "smart":
                has(view, nodes, BUTTON, action, enabled=False)
                has(view, nodes, BUTTON, "Show password")
            nodes = probe.do("state error")
            one(view, nodes, "alert", "Wrong password: can't open the vault.")
            if key != "smart":  # where the smart-folder manager speaks
                nodes = probe.do("state success")
                one(view, nodes, "notification", "Password changed. Use your new password from now on.")
            if key != "smart":
                nodes = probe.do("state busy")
                one(view, nodes, "progress bar", "Copying files\u2026 42%")
                has(view, nodes, "page tab", "Lock", enabled=False)

        view = "lock, weak"
        nodes = probe.do("mode lock")
        nodes = probe.do("state weak")
        one(view, nodes, "label", "Weak password. It is shorter than 8 characters.")
        has(view, nodes, "check box", "Use this weak password", checked=False)
        has(view, nodes, BUTTON, "Lock with password", enabled=False)
        view = "lock, mismatch"
        nodes = probe.do("state mismatch")
        one(view, nodes, "label", "The two passwords don't match.")

        view = "open, open"
        probe.do("mode open")
        nodes = probe.do("state mounted")
        every_view(view, nodes)
        has(view, nodes, BUTTON, "Close", enabled=True)
        has(view, nodes, BUTTON, "Show in File Manager", enabled=True)

        view = "items"
        nodes = probe.do("mode items")
        every_view(view, nodes)
        one(view, nodes, "heading", "Your items")
        has(view, nodes, "page tab", "Your Items", checked=True)
        has(view, nodes, "page tab", "Lock", checked=False)

        # The sheets, over the lock pane.
        probe.do("mode lock")
        sheets = [
            ("recovery", "Save your recovery key now",
             [("label", "K7QM-3XRD-W9TP-2HVB-JN4C-8FYA-ZL6E-QS5U"), ("check box", "I saved my recovery key"),
              (BUTTON, "Copy key"), (BUTTON, "Save as text file")],
             [(BUTTON, "Continue", False)]),
            ("doubleclick", "Open protected folder", [("label", "Taxes")], [(BUTTON, "Open", False)]),
            ("about", "About LatchKeep", [(BUTTON, "Close")], []),
            ("guide", "Guide", [("heading", "Lock"), (BUTTON, "Close")], []),
            ("quit", "Close your items before quitting?",
             [(BUTTON, "Close All"), (BUTTON, "Keep Open"), (BUTTON, "Cancel")], []),
        ]
        for key, title, present, disabled in sheets:
            view = "sheet " + key
            nodes = probe.do("sheet " + key)
            every_view(view, nodes)
            inside = in_dialog(view, nodes, title, "LatchKeep" if key == "about" else title)
            for role, name in present:
                one(view, inside, role, name)
            for role, name, enabled in disabled:
                has(view, inside, role, name, enabled=enabled)
            if key == "doubleclick":
                if not find(inside, "password text", "Password"):
                    fail(view, "no field named 'Password'")
        probe.do("sheet none")
    finally:
        probe.close()

    for line in failures:
        print("FAIL:", line)
    if failures:
        sys.exit(1)
    print("the accessibility tree holds what a screen reader needs, in every pane and sheet")


main()
