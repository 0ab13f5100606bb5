#!/usr/bin/env python3
"""Checks of the man pages against mandoc, the README and the binaries.

  docs_test.py lint PAGE...          mandoc -T lint reports nothing at warning level
  docs_test.py keys README PAGE5     the README's key table and quorvalin.yaml(5)
                                     list the same keys, with the same type and default
  docs_test.py ctl PAGE1 CTL         quorvalinctl(1) and the help of the binary CTL
                                     name the same commands and options
  docs_test.py code SRC              the names the sources define are documented: the
                                     metrics series, plan's results and drift tags, the
                                     daemon's log records; the alert rules use only
                                     series that exist
  docs_test.py dashboard SRC         the Grafana dashboard is valid JSON that Grafana can
                                     lay out, and every query names a series that exists
"""
import glob
import json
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


# --- quorvalinctl(1) against "quorvalinctl [COMMAND] --help" -----------------

def help_text(ctl, *args):
    res = subprocess.run([ctl, *args, "--help"], capture_output=True, text=True)
    if res.returncode != 0:
        raise SystemExit(f"{ctl} {' '.join(args)} --help: exit {res.returncode}\n{res.stderr}")
    return res.stdout


def help_sections(text):
    """Section title ("Options", "Subcommands") -> [(first column, description)]."""
    sections = {}
    current = None
    for line in text.splitlines():
        m = re.fullmatch(r"(\w+):", line)
        if m:
            current = sections.setdefault(m.group(1), [])
            continue
        if current is not None and line.startswith("  ") and line.strip():
            cells = re.split(r"\s{2,}", line.strip(), maxsplit=1)
            current.append((cells[0], cells[1] if len(cells) > 1 else ""))
    return sections


def help_options(text):
    """Option name -> {"required": bool, "default": str or None}; -h and --help
    are two names of one option."""
    options = {}
    for column, _ in help_sections(text).get("Options", []):
        words = column.split()
        m = re.search(r"=(\S+)$", words[1]) if len(words) > 1 else None
        facts = {"required": "REQUIRED" in words[1:], "default": m.group(1) if m else None}
        for name in words[0].split(","):
            options[name] = facts
    return options


def binary_view(ctl):
    top = help_text(ctl)
    commands = [column.split()[0] for column, _ in help_sections(top).get("Subcommands", [])]
    if not commands:
        raise SystemExit(f"{ctl} --help lists no subcommands:\n{top}")
    return help_options(top), {c: help_options(help_text(ctl, c)) for c in commands}


MACRO = re.compile(r"[A-Z][a-z]{1,2}")
DELIMITERS = {"|", ",", ".", ";", ":", "(", ")", "[", "]"}


def macro_flags(line, open_blocks=0):
    """([(flag, optional)], open blocks) of one mdoc line: the arguments of Fl,
    and whether they stand inside Op or Oo ... Oc. Op reaches to the end of the
    line, Oo ... Oc may span lines: OPEN_BLOCKS in, the count still open out."""
    flags = []
    in_fl = False
    line_ops = 0
    for word in line[1:].split():
        if MACRO.fullmatch(word):
            in_fl = word == "Fl"
            if word == "Op":
                line_ops += 1
            elif word == "Oo":
                open_blocks += 1
            elif word == "Oc":
                open_blocks -= 1
        elif in_fl and word not in DELIMITERS:
            flags.append(("-" + word, line_ops + open_blocks > 0))
    return flags, open_blocks


def page_sections(path):
    sections = {}
    current = None
    for line in open(path, encoding="utf-8").read().splitlines():
        if line.startswith(".Sh "):
            current = sections.setdefault(line[4:], [])
        elif current is not None:
            current.append(line)
    return sections


def synopsis_forms(lines):
    """One form per .Nm line: (command or None, {flag: optional})."""
    forms = []
    open_blocks = 0
    for line in lines:
        if line == ".Nm":
            forms.append((None, {}))
            open_blocks = 0
            continue
        if not forms or not line.startswith("."):
            continue
        m = re.match(r"\.Cm (\S+)", line)
        if m:
            forms[-1] = (m.group(1), forms[-1][1])
            continue
        flags, open_blocks = macro_flags(line, open_blocks)
        forms[-1][1].update(flags)
    return forms


def command_items(lines):
    """The COMMANDS list: command -> (flags of its .It line, {flag: item text})
    for the option items nested under it."""
    commands = {}
    depth = 0
    current = None
    item = None
    for line in lines:
        if line.startswith(".Bl"):
            depth += 1
            item = None
            continue
        if line.startswith(".El"):
            depth -= 1
            item = None
            continue
        if line.startswith(".It"):
            item = None
            m = re.match(r"\.It Cm (\S+)", line)
            if depth == 1 and m:
                current = m.group(1)
                head = {flag: optional for flag, optional in macro_flags(line)[0]}
                commands[current] = (head, {})
            elif current is not None and line.startswith(".It Fl "):
                item = [flag for flag, _ in macro_flags(line)[0]]
                for flag in item:
                    commands[current][1][flag] = []
            continue
        if item is not None:
            for flag in item:
                commands[current][1][flag].append(line)
    return {c: (head, {f: " ".join(t) for f, t in items.items()}) for c, (head, items) in commands.items()}


def described_flags(lines):
    """Flags that head an item of a list anywhere in these lines."""
    return {flag for line in lines if line.startswith(".It Fl ") for flag, _ in macro_flags(line)[0]}


def literal_invocations(page_lines, program):
    """(command, [--option]) for every line of a literal display that runs
    PROGRAM, continuation lines joined."""
    calls = []
    in_literal = False
    pending = ""
    for line in page_lines:
        if line.startswith(".Bd") and "-literal" in line:
            in_literal = True
            continue
        if line.startswith(".Ed"):
            in_literal = False
            continue
        if not in_literal:
            continue
        if line.endswith("\\e"):
            pending += line[:-2] + " "
            continue
        words = (pending + line).split()
        pending = ""
        if program not in words:
            continue
        rest = words[words.index(program) + 1:]
        end = next((i for i, w in enumerate(rest) if w in ("|", ">", ";", "&&", "||")), len(rest))
        rest = rest[:end]
        command = rest[0] if rest and not rest[0].startswith("-") else None
        calls.append((command, [w.split("=")[0] for w in rest if w.startswith("-")]))
    return calls


def ctl(page, binary):
    top, commands = binary_view(binary)
    sections = page_sections(page)
    problems = []

    def differ(what, page_has, binary_has):
        for x in sorted(set(binary_has) - set(page_has)):
            problems.append(f"{what}: {x} is accepted by the binary, missing from the page")
        for x in sorted(set(page_has) - set(binary_has)):
            problems.append(f"{what}: {x} is in the page, not accepted by the binary")

    def same_required(what, page_flags, options):
        for flag, optional in page_flags.items():
            if flag in options and optional == options[flag]["required"]:
                want = "required" if options[flag]["required"] else "optional"
                problems.append(f"{what}: {flag} is {want} in the binary, not in the page")

    helps = {"-h", "--help"}
    forms = synopsis_forms(sections.get("SYNOPSIS", []))
    by_command = {c: f for c, f in forms if c is not None}
    differ("SYNOPSIS commands", by_command, commands)
    for command, options in commands.items():
        if command in by_command:
            differ(f"SYNOPSIS {command}", by_command[command], set(options) - helps)
            same_required(f"SYNOPSIS {command}", by_command[command], options)
    general = {}
    for command, flags in forms:
        if command is None:
            general.update(flags)
    differ("SYNOPSIS without a command", general, top)

    items = command_items(sections.get("COMMANDS", []))
    differ("COMMANDS", items, commands)
    differ("EXIT STATUS", {m.group(1) for line in sections.get("EXIT STATUS", [])
                           for m in [re.match(r"\.It Cm (\S+)$", line)] if m}, commands)
    shared = described_flags(sections.get("DESCRIPTION", []))
    for command, options in commands.items():
        if command not in items:
            continue
        head, nested = items[command]
        differ(f"COMMANDS {command}", head, set(options) - helps)
        same_required(f"COMMANDS {command}", head, options)
        for flag, facts in options.items():
            if flag not in nested and flag not in shared:
                problems.append(f"{command} {flag}: no item describes it")
            if flag in nested and facts["default"] is not None and \
                    not re.search(rf"\bdefault {re.escape(facts['default'])}\b", nested[flag]):
                problems.append(f"{command} {flag}: the binary's default is {facts['default']}, "
                                f"the page says: {nested[flag]}")
    for flag in top:
        if flag not in shared:
            problems.append(f"{flag}: no item in DESCRIPTION describes it")

    accepted = set(top).union(*commands.values())
    lines = [line for body in sections.values() for line in body]
    for flag in sorted({f for line in lines if line.startswith(".") for f, _ in macro_flags(line)[0]}):
        if flag not in accepted:
            problems.append(f"{flag}: named in the page, accepted by no command")
    calls = literal_invocations(lines, "quorvalinctl")
    if not calls:
        problems.append("no example runs quorvalinctl")
    for command, flags in calls:
        known = commands.get(command, top if command is None else None)
        if known is None:
            problems.append(f"example runs the unknown command {command}")
            continue
        for flag in flags:
            if flag not in known:
                problems.append(f"example of {command}: {flag} is not an option of it")

    for p in problems:
        print(f"{page}: {p}")
    if not problems:
        print(f"{page} and {binary} agree: commands {', '.join(commands)}; "
              f"{sum(len(set(o) - helps) for o in commands.values())} command options, {len(calls)} examples")
    return bool(problems)


def read(path):
    return open(path, encoding="utf-8").read()


def source_names(src):
    """What the sources define that operators see, each a sorted list."""
    metrics = read(f"{src}/internal/overview/metrics.cpp")
    series = sorted(set(re.findall(r'Family \w+[({]"(quorvalin_\w+)"', metrics)))
    plan = read(f"{src}/internal/overview/plan.cpp")
    body = re.search(r"const char\* EntryOutcomeName\(.*?\n}\n", plan, re.S)
    results = sorted(set(re.findall(r'return "(\w+)";', body.group(0)))) if body else []
    drift = read(f"{src}/internal/agent/drift.cpp")
    tags = sorted(set(re.findall(r'\{kDrift\w+, "([a-z ]+)"\}', drift)))
    records = set()
    for path in sorted(glob.glob(f"{src}/internal/agent/*.cpp")):
        if not path.endswith("_test.cpp"):
            # Fixed messages only: a text built with + goes on after its literal.
            records |= set(re.findall(r'log_->(?:Info|Warn|Error)\("([^"]+)"\s*[,)]', read(path)))
    return series, results, tags, sorted(records)


def code(src):
    series, results, tags, records = source_names(src)
    problems = []
    if not series or not results or not tags or not records:
        problems.append(f"the sources gave nothing to check: {len(series)} series, {len(results)} results, "
                        f"{len(tags)} tags, {len(records)} records (did a pattern change?)")
    doc = read(f"{src}/docs/quorvalinctl.md")
    man1 = read(f"{src}/packaging/man/quorvalinctl.1")
    man8 = read(f"{src}/packaging/man/quorvalin.8")
    readme = read(f"{src}/README.md")
    rules = read(f"{src}/packaging/monitoring/quorvalin.rules.yml")

    def need(where, text, what, forms):
        if not any(f in text for f in forms):
            problems.append(f"{where} does not document {what}")

    for name in series:
        need("docs/quorvalinctl.md", doc, f"the series {name}", [f"| `{name}` |"])
        need("quorvalinctl.1", man1, f"the series {name}", [f".It Li {name}\n"])
    for r in results:
        need("docs/quorvalinctl.md", doc, f"plan's result {r}", [f'`"{r}"`'])
        need("quorvalinctl.1", man1, f"plan's result {r}", [f".Li {r}\n", f".Li {r} ,", f".Li {r} "])
    for t in tags:
        need("docs/quorvalinctl.md", doc, f"the drift tag {t}", [f"| `{t}` |"])
        need("quorvalinctl.1", man1, f"the drift tag {t}", [f".Li {t}\n", f".Li {t} ,"])
        need("quorvalin.8", man8, f"the drift tag {t}", [f".Li {t}\n", f".Li {t} ,"])
        need("README.md", readme, f"the drift tag {t}", [f"`{t}`"])
    for rec in records:
        need("quorvalin.8", man8, f'the log record "{rec}"', [f".It Dq {rec}\n"])
    used = set(re.findall(r"\b(quorvalin_\w+)", "\n".join(
        line for line in rules.splitlines() if line.strip().startswith("expr:"))))
    for name in sorted(used - set(series)):
        problems.append(f"quorvalin.rules.yml uses {name}, which metrics does not write")
    node_used = set(re.findall(r"\b(node_\w+)", "\n".join(
        line for line in rules.splitlines() if line.strip().startswith("expr:"))))
    for name in sorted(node_used - NODE_SERIES):
        problems.append(f"quorvalin.rules.yml uses {name}, which is no node_exporter series known here")
    for name in series:
        if name not in used and not name.endswith(("_info", "_timestamp_seconds", "_age_seconds")):
            problems.append(f"no alert rule uses {name}")

    for p in problems:
        print(p)
    if not problems:
        print(f"documented: {len(series)} series, plan results {results}, drift tags {tags}, "
              f"{len(records)} log records; the rules use {len(used)} of the series")
    return bool(problems)


# node_exporter's own series that the monitoring files may use.
NODE_SERIES = {"node_textfile_mtime_seconds", "node_systemd_unit_state"}


def dashboard(src):
    path = f"{src}/packaging/monitoring/quorvalin-dashboard.json"
    series = set(source_names(src)[0])
    problems = []
    try:
        dash = json.loads(read(path))
    except ValueError as e:
        print(f"{path}: not JSON: {e}")
        return True
    for key in ("title", "uid", "schemaVersion", "panels", "templating"):
        if key not in dash:
            problems.append(f"no {key!r}")
    variables = {v.get("name") for v in dash.get("templating", {}).get("list", [])}
    queries = []
    for v in dash.get("templating", {}).get("list", []):
        q = v.get("query")
        if isinstance(q, dict):
            queries.append((f"variable {v.get('name')}", q.get("query", "")))
        elif v.get("type") == "query":
            queries.append((f"variable {v.get('name')}", q or ""))
    ids = set()
    for panel in dash.get("panels", []):
        title = panel.get("title", "?")
        if panel.get("id") in ids:
            problems.append(f"panel {title!r}: id {panel.get('id')} used twice")
        ids.add(panel.get("id"))
        grid = panel.get("gridPos", {})
        if not all(isinstance(grid.get(k), int) for k in "xywh") or grid["x"] + grid["w"] > 24:
            problems.append(f"panel {title!r}: gridPos {grid} does not fit the 24 columns")
        targets = panel.get("targets", [])
        if not targets:
            problems.append(f"panel {title!r}: no query")
        refs = [t.get("refId") for t in targets]
        if len(set(refs)) != len(refs) or None in refs:
            problems.append(f"panel {title!r}: refIds {refs} are not distinct")
        queries += [(f"panel {title!r}", t.get("expr", "")) for t in targets]
        for text in (json.dumps(panel.get("datasource")), *(t.get("expr", "") for t in targets)):
            for var in re.findall(r"\$\{?(\w+)", text):
                if var not in variables and not var.startswith("__"):
                    problems.append(f"panel {title!r}: ${var} is not a dashboard variable")
    for where, expr in queries:
        names = set(re.findall(r"\b((?:quorvalin|node)_\w+)", expr))
        if not names:
            problems.append(f"{where}: the query names no series: {expr!r}")
        for name in sorted(names - series - NODE_SERIES):
            problems.append(f"{where}: {name} is not a series metrics writes")
    for p in problems:
        print(f"{path}: {p}")
    if not problems:
        print(f"{path}: {len(ids)} panels, {len(queries)} queries, all on existing series")
    return bool(problems)


def main(argv):
    if len(argv) >= 2 and argv[0] == "lint":
        return 1 if lint(argv[1:]) else 0
    if len(argv) == 3 and argv[0] == "keys":
        return 1 if keys(argv[1], argv[2]) else 0
    if len(argv) == 3 and argv[0] == "ctl":
        return 1 if ctl(argv[1], argv[2]) else 0
    if len(argv) == 2 and argv[0] == "code":
        return 1 if code(argv[1]) else 0
    if len(argv) == 2 and argv[0] == "dashboard":
        return 1 if dashboard(argv[1]) else 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
