#!/usr/bin/python3
# Prints, one JSON object a line, what a screen reader reads of the
# application with the process id given: each object's place in the tree,
# role, name, description, states and, for a text, its text. The items of
# closed lists are left out.
import json
import sys

import pyatspi

STATES = {
    pyatspi.STATE_FOCUSED: "focused",
    pyatspi.STATE_SHOWING: "showing",
    pyatspi.STATE_ACTIVE: "active",
    pyatspi.STATE_ENABLED: "enabled",
}


def walk(node, path, out):
    try:
        role = node.getRoleName()
        record = {
            "path": path,
            "role": role,
            "name": node.name or "",
            "description": node.description or "",
        }
        states = node.getState()
        record["states"] = [n for s, n in STATES.items() if states.contains(s)]
        if role in ("text", "entry", "password text"):
            try:
                text = node.queryText()
                record["text"] = text.getText(0, text.characterCount)
            except NotImplementedError:
                pass
        try:
            value = node.queryValue()
            record["value"] = value.currentValue
        except NotImplementedError:
            pass
        out.append(record)
        if role == "list" and node.parent and node.parent.getRoleName() == "combo box":
            return
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is not None:
                walk(child, path + [i], out)
    except Exception as error:  # an object may go while it is read
        out.append({"path": path, "error": str(error)})


def main():
    pid = int(sys.argv[1])
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app is None or app.get_process_id() != pid:
                continue
        except Exception:
            continue
        out = []
        walk(app, [], out)
        for record in out:
            print(json.dumps(record, ensure_ascii=False))
        return 0
    return 2


sys.exit(main())
