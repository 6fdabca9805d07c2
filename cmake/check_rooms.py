#!/usr/bin/env python3
"""Checks that the files of one room include only from the rooms it may use.

A room is a folder of src/ (its headers are included as "room/file.h"). The build runs this for
each room's library with the rooms that library links, as the room table in CMakeLists.txt lists
them, so an include from any other room fails the build even where the linker would not notice
(a header-only use). On success it touches STAMP; otherwise it names every file, line and
forbidden room and exits 1.

  check_rooms.py --room NAME --src SRC_DIR [--uses ROOM...] [--root DIR] [--stamp STAMP] FILE...
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"](([^/<>"]+)/[^<>"]*)[>"]')


def rooms_under(src):
    return {e.name for e in os.scandir(src) if e.is_dir()}


def check(room, uses, rooms, files, root):
    """Returns one message per include of a room that room may not use."""
    faults = []
    for path in files:
        shown = os.path.relpath(path, root) if root else path
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                header, target = m.group(1), m.group(2)
                if target == room or target not in rooms or target in uses:
                    continue
                allowed = ", ".join(sorted(uses)) or "no other room"
                faults.append(f'{shown}:{number}: error: includes {header} from room {target}, '
                              f'which room {room} may not use '
                              f'(it may use: {allowed}; the room table is in CMakeLists.txt)')
    return faults


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--room", required=True)
    p.add_argument("--src", required=True, help="the folder whose subfolders are the rooms")
    p.add_argument("--uses", nargs="*", default=[])
    p.add_argument("--root", help="file names in messages are relative to this folder")
    p.add_argument("--stamp")
    p.add_argument("files", nargs="*")
    args = p.parse_args(argv)

    rooms = rooms_under(args.src)
    faults = check(args.room, set(args.uses), rooms, args.files, args.root)
    if faults:
        for fault in faults:
            print(fault, file=sys.stderr)
        print(f"room {args.room}: {len(faults)} include(s) from rooms it may not use; move the code "
              f"to a room it may use, or change the room table if the layering should change",
              file=sys.stderr)
        return 1
    if args.stamp:
        with open(args.stamp, "w", encoding="utf-8") as f:
            f.write(f"{args.room}: {' '.join(sorted(args.uses))}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
