#!/usr/bin/env python3
"""The README's layout names every top-level and second-level folder of the tree.

Reads the folders from git's list of tracked files (so build trees, node_modules
and other untracked folders do not count) and the layout block of README.md, where
a folder is a line's first word ending in "/", indented by two blanks per level.
Exits 1 naming each folder the README leaves out, and each it names that the tree
does not have.
"""
import pathlib
import subprocess
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
files = subprocess.run(["git", "-C", str(root), "ls-files"], check=True,
                       capture_output=True, text=True).stdout.split("\n")
tree = set()
for f in files:
    parts = f.split("/")[:-1]
    if not parts or parts[0].startswith("."):
        continue
    tree.add(parts[0])
    if len(parts) > 1:
        tree.add(parts[0] + "/" + parts[1])

readme = (root / "README.md").read_text(encoding="utf-8")
block = readme.split("## Layout", 1)[1].split("```", 2)[1]
named, parents = set(), []
for line in block.splitlines():
    stripped = line.lstrip(" ")
    word = stripped.split(" ", 1)[0]
    if not word.endswith("/"):
        continue
    depth = (len(line) - len(stripped)) // 2
    parents = parents[:depth] + [word.rstrip("/")]
    named.add("/".join(parents))

missing = sorted(tree - named)
extra = sorted(named - tree)
for m in missing:
    print(f"README.md's layout leaves out {m}/")
for e in extra:
    print(f"README.md's layout names {e}/, which the tree does not have")
sys.exit(1 if missing or extra else 0)
