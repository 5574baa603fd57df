#!/usr/bin/env python3
"""Checks that every #include under src/ points down the layers, and that src/
holds no test code.

The layers, from the top: app (the composition root), then the features
(messaging above browse), then web, mesh and micron (side by side: none of
them includes another), then lxmf, rns and base. A file may include from its
own folder and from any layer below its own; anything else is reported with
its file and line, and the check fails.
"""
import pathlib
import re
import sys

# Folder of src/ -> height. Equal heights are siblings and may not include
# each other.
LAYERS = {
    "app": 6,
    "messaging": 5,
    "browse": 4,
    "web": 3,
    "mesh": 3,
    "micron": 3,
    "lxmf": 2,
    "rns": 1,
    "base": 0,
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')
TEST_CODE = re.compile(r'^\s*#\s*include\s+[<"](gtest|gmock)/')


def check(src: pathlib.Path) -> list:
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".inc") or not path.is_file():
            continue
        relative = path.relative_to(src)
        folder = relative.parts[0]
        if folder not in LAYERS:
            problems.append(f"src/{relative}: folder {folder}/ has no place in the layers")
            continue
        if "testing" in relative.parts[:-1]:
            problems.append(f"src/{relative}: test code belongs under tests/")
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            if TEST_CODE.match(line):
                problems.append(f"src/{relative}:{number}: test code belongs under tests/")
                continue
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            if target == folder:
                continue
            if target not in LAYERS:
                problems.append(f"src/{relative}:{number}: includes from {target}/, which has no place in the layers")
            elif LAYERS[target] >= LAYERS[folder]:
                where = "above" if LAYERS[target] > LAYERS[folder] else "beside"
                included = line.split('"')[1]
                problems.append(f"src/{relative}:{number}: {folder}/ includes {included} "
                                f"from {target}/, a layer {where} it")
    return problems


def main() -> int:
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    problems = check(root / "src")
    for problem in problems:
        print(problem)
    if problems:
        print(f"layer check: {len(problems)} problem(s)")
        return 1
    print("layer check: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
