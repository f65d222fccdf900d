# The panel as a screen reader meets it, over the accessibility bus: the
# names and roles of its controls, and a press on Dance.
#   panel_accessibility.py PTY
import sys
import time

import pyatspi

EXPECTED = [
    ("push button", "Name"), ("push button", "Sing"), ("push button", "Party"),
    ("push button", "Sleep"), ("push button", "Dance"), ("push button", "Sneeze"),
    ("spin button", "Other command code"), ("push button", "Send the code"),
    ("text", "IR port device"), ("spin button", "Delay before each frame, in milliseconds"),
]


def find_app(limit):
    deadline = time.time() + limit
    while time.time() < deadline:
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == "mibbet":
                return app
        time.sleep(0.2)
    return None


def controls(node, found):
    for child in node:
        if child is None:
            continue
        found.append(child)
        controls(child, found)
    return found


def main():
    pty = sys.argv[1]
    app = find_app(30)
    if app is None:
        print("FAIL: the panel never showed on the accessibility bus")
        return 1
    everything = []
    # The tree may still be filling in as the window comes up.
    deadline = time.time() + 20
    while time.time() < deadline:
        everything = controls(app, [])
        seen = {(c.getRoleName(), c.name) for c in everything}
        if all(e in seen for e in EXPECTED):
            break
        time.sleep(0.2)
    seen = {(c.getRoleName(), c.name) for c in everything}
    missing = [e for e in EXPECTED if e not in seen]
    if missing:
        print("FAIL: not announced as expected: %s; the bus has %s" % (missing, sorted(seen)))
        return 1

    by_name = {c.name: c for c in everything}
    device = by_name["IR port device"].queryEditableText()
    if not device.setTextContents(pty):
        print("FAIL: the device field took no text")
        return 1
    dance = by_name["Dance"].queryAction()
    names = [dance.getName(i) for i in range(dance.nActions)]
    if "Press" not in names:
        print("FAIL: Dance offers no press: %s" % names)
        return 1
    dance.doAction(names.index("Press"))
    print("PASS: the controls have their names and roles; Dance was pressed")
    return 0


sys.exit(main())
