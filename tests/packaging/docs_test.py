#!/usr/bin/env python3
"""Checks of the man pages against mandoc and against the README.

  docs_test.py lint PAGE...          mandoc -T lint reports nothing at warning level
  docs_test.py keys README PAGE5     the README's key table and quorvalin.yaml(5)
                                     list the same keys, with the same type and default
"""
import re
import subprocess
import sys


def lint(pages):
    failed = False
    for page in pages:
        res = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", page],
                             capture_output=True, text=True)
        out = (res.stdout + res.stderr).strip()
        if res.returncode != 0 or out:
            print(f"{page}: mandoc exit {res.returncode}:\n{out}")
            failed = True
        else:
            print(f"{page}: clean")
    return failed


def readme_keys(path):
    """Key -> (type, default) from the table under '### Keys'."""
    text = open(path, encoding="utf-8").read()
    section = re.search(r"^### Keys\n(.*?)(?=^#)", text, re.S | re.M)
    if not section:
        raise SystemExit(f"{path}: no '### Keys' section")
    keys = {}
    for line in section.group(1).splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 3 or not cells[0].startswith("`"):
            continue
        key = cells[0].strip("`")
        keys[key] = (cells[1], cells[2])
    return keys


def man_keys(path):
    """Key -> the entry's text with the macros stripped, from the KEYS section."""
    lines = open(path, encoding="utf-8").read().splitlines()
    keys = {}
    current = None
    in_keys = False
    for line in lines:
        if line.startswith(".Sh "):
            in_keys = line == ".Sh KEYS"
            current = None
            continue
        if not in_keys:
            continue
        m = re.fullmatch(r"\.It Ic (\S+)", line)
        if m:
            current = m.group(1)
            if current in keys:
                print(f"{path}: key {current} described twice")
            keys[current] = []
            continue
        if line.startswith(".It") or line.startswith(".El"):
            current = None
            continue
        if current is not None:
            keys[current].append(re.sub(r"^\.[A-Z][a-z] ", "", line))
    # Rejoin the words and the punctuation that mdoc keeps apart.
    return {k: re.sub(r" ([.,;])", r"\1", " ".join(v)) for k, v in keys.items()}


def expected_opening(kind, default):
    """The words an entry of quorvalin.yaml(5) starts with for a README row."""
    kind = kind[0].upper() + kind[1:]
    if default == "none":
        return f"{kind}; no default."
    if default in ("empty", "not set"):
        return f"{kind}; default {default}."
    m = re.fullmatch(r"`([^`]+)`", default)
    if not m:
        raise SystemExit(f"README: default {default!r} has an unknown form")
    return f"{kind}; default {m.group(1)}."


def keys(readme, page):
    want = readme_keys(readme)
    have = man_keys(page)
    failed = False
    for key in want:
        if key not in have:
            print(f"{key}: in the README, missing from {page}")
            failed = True
    for key in have:
        if key not in want:
            print(f"{key}: in {page}, missing from the README")
            failed = True
    for key, (kind, default) in want.items():
        if key not in have:
            continue
        opening = expected_opening(kind, default)
        if not have[key].startswith(opening):
            print(f"{key}: README says {opening!r}, {page} says {have[key][:len(opening) + 20]!r}")
            failed = True
    if not failed:
        print(f"{len(want)} keys agree between {readme} and {page}")
    return failed


def main(argv):
    if len(argv) >= 2 and argv[0] == "lint":
        return 1 if lint(argv[1:]) else 0
    if len(argv) == 3 and argv[0] == "keys":
        return 1 if keys(argv[1], argv[2]) else 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
