#!/usr/bin/python3
"""The rooms' include rules, read from the source tree.

Every quoted include (#include "...") of every C and C++ file of every room
is resolved to the room that holds the header, as the compiler resolves it:
the including file's own folder first, then the rooms' folders, whose
libraries put them on the include path. An include that reaches a room its
room may not include fails the check, named by file and line. A name that
no room holds (rapidjson/..., a system header written with quotes) is not
the rooms' business; a name that two rooms hold fails, since which one the
compiler takes depends on the include path's order.

    check_rooms.py [SOURCE_ROOT]
"""

import pathlib
import re
import sys

# Bottom to top. A room may include its own headers and those of the rooms
# listed for it, never a room above it or beside it on its floor:
# vl40d's host/ and vl40d-router's router/ are two programs, and the site
# decision and the pipeline know nothing of the endpoint above them.
FLOORS = [
    ("ground floor", {
        "system": set(),
        "notification": set(),
        "token": set(),
        # The stand-in token speaks the token's channel cipher.
        "virtual_token": {"token"},
    }),
    ("first floor", {
        "plugin": {"notification", "token"},
        "sites": {"system"},
    }),
    ("top floor", {
        "host": {"plugin", "sites", "system", "notification", "token"},
        "router": {"system"},
        "tools": {"sites", "system", "token"},
    }),
    ("tests", {
        "tests": None,  # None: any room
        "fuzz": None,
        "bench": None,
    }),
]

SOURCES = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def rooms():
    found = {}
    for floor, (name, members) in enumerate(FLOORS):
        for room, allowed in members.items():
            found[room] = (floor, name, allowed)
    return found


def room_of(path, root, known):
    try:
        top = path.relative_to(root).parts[0]
    except ValueError:  # outside the tree
        return None
    return top if top in known else None


def headers_by_name(root, known):
    """Every header of every room by the name an include path gives it: its
    path below the room's folder. (The headers in tests/' subfolders are
    included from their own folder.)"""
    names = {}
    for room in known:
        folder = root / room
        for path in sorted(folder.rglob("*")):
            if path.suffix in (".h", ".hpp") and path.is_file():
                names.setdefault(path.relative_to(folder).as_posix(), set()).add(room)
    return names


def check(root):
    known = rooms()
    names = headers_by_name(root, known)
    problems = []
    for room, (floor, floor_name, allowed) in sorted(known.items()):
        folder = root / room
        if not folder.is_dir():
            continue
        for path in sorted(folder.rglob("*")):
            if path.suffix not in SOURCES or not path.is_file():
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for number, line in enumerate(text.splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                name = match.group(1)
                where = f"{path.relative_to(root).as_posix()}:{number}"
                own = (path.parent / name).resolve()
                if own.is_file():
                    target = room_of(own, root.resolve(), known)
                    targets = {target} if target else set()
                else:
                    targets = names.get(name, set())
                if not targets:
                    continue
                if len(targets) > 1:
                    problems.append(f'{where}: #include "{name}" names a header of '
                                    f'{" and ".join(sorted(t + "/" for t in targets))}')
                    continue
                target = next(iter(targets))
                if target == room or allowed is None or target in allowed:
                    continue
                target_floor = known[target][0]
                if target_floor > floor:
                    why = "a lower room reaching up"
                elif target_floor == floor:
                    why = f"a room beside it on the {floor_name}"
                else:
                    why = "a room it does not build on"
                may = ", ".join(sorted(r + "/" for r in allowed)) or "no other room"
                problems.append(f'{where}: #include "{name}" reaches {target}/, {why} '
                                f"({room}/ may include {may})")
    return problems


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                        pathlib.Path(__file__).resolve().parents[2])
    # A room's folder that is gone is a change of the layout, and this table
    # changes with it.
    problems = [f"{room}/: no such room in {root}" for room in rooms()
                if not (root / room).is_dir()]
    problems += check(root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} break(s) of the rooms' rules", file=sys.stderr)
        return 1
    print("every include keeps to the rooms' rules")
    return 0


if __name__ == "__main__":
    sys.exit(main())
