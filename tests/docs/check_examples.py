#!/usr/bin/env python3
"""Runs the shell examples of README.md and docs/*.md, so that none goes stale.

An example is a fenced code block whose line before says what it is:

    <!-- example: run -->        run against velkar-sim, one command a `$ ` line
    <!-- example: hardware -->   needs a reader: only parsed, its options checked
    <!-- example: synopsis -->   a command's form, not a command: left alone

In a `run` example, each `$ ` line is a command, run by bash in a scratch
folder with the built velkar and velkar-sim first on PATH; the lines after it,
up to the next command, are what it must print on stdout (`...` inside a line
stands for any text, a line of only `...` for any number of lines). A command
must exit 0 unless it ends with `# exit N`. A command that ends with `&` runs
in the background for the rest of the example and is stopped after it; the
commands of one example share one shell.

In a `hardware` example, each `velkar` command is run with its device swapped
for one that does not exist: it must fail on the device, never on its options.

A fenced block that shows a `velkar` command and carries neither mark fails
the check, so a new example cannot go unchecked; so does a command in an
indented block, and a relative link to a file or heading that is not there.
"""

import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

MARK = re.compile(r"^<!--\s*example:\s*(run|hardware|synopsis)\s*-->\s*$")
FENCE = re.compile(r"^(```+|~~~+)")
EXIT = re.compile(r"\s+#\s*exit\s+(\d+)\s*$")
# What CLI11 says after every error in the options themselves.
OPTION_ERROR = "Run with --help for more information."
TOOL = re.compile(r"^(?:\$\s+)?(?:[A-Z_]+=\S+\s+)*(velkar|velkar-sim)(\s|$)")
# A command of the tool in an indented block, which nothing would check.
INDENTED_TOOL = re.compile(r"^ {4,}(?:\$\s+)?(?:[A-Z_]+=\S+\s+)*velkar(?:-sim)?\s")


class Example:
    def __init__(self, path, line, kind, body):
        self.path, self.line, self.kind, self.body = path, line, kind, body

    def where(self):
        return f"{self.path}:{self.line}"


def examples(path):
    """The fenced blocks of one document, each with its mark (or None), and
    the velkar commands shown outside them (indented blocks)."""
    lines = path.read_text(encoding="utf-8").splitlines()
    found = []
    loose = []
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            if INDENTED_TOOL.match(lines[i]):
                loose.append(i + 1)
            i += 1
            continue
        fence = m.group(1)
        j = i - 1
        while j >= 0 and lines[j].strip() == "":
            j -= 1
        mark = MARK.match(lines[j]) if j >= 0 else None
        body = []
        i += 1
        while i < len(lines) and not lines[i].startswith(fence):
            body.append(lines[i])
            i += 1
        found.append(Example(path, i - len(body), mark.group(1) if mark else None, body))
        i += 1
    return found, loose


def commands(body):
    """(command, expected output lines, exit status) of a run example."""
    out = []
    for line in body:
        if line.startswith("$ "):
            cmd = line[2:]
            status = 0
            m = EXIT.search(cmd)
            if m:
                status = int(m.group(1))
                cmd = cmd[: m.start()]
            out.append([cmd, [], status])
        elif out:
            out[-1][1].append(line)
    return out


def matches(expected, actual):
    """Whether the lines match, `...` standing for any text or lines."""
    if not expected:
        return not actual
    head = expected[0]
    if head.strip() == "...":
        return any(matches(expected[1:], actual[k:]) for k in range(len(actual) + 1))
    if not actual:
        return False
    pattern = ".*".join(re.escape(p) for p in head.split("..."))
    return re.fullmatch(pattern, actual[0].rstrip()) is not None and matches(expected[1:], actual[1:])


def run_example(ex, env):
    cmds = commands(ex.body)
    if not cmds:
        return [f"{ex.where()}: a run example without a `$ ` command"]
    failures = []
    with tempfile.TemporaryDirectory(prefix="velkar-example-") as scratch:
        script = ["set -u", "cd " + shlex.quote(scratch)]
        for n, (cmd, _, _) in enumerate(cmds):
            if cmd.rstrip().endswith("&"):
                script.append(f"{cmd.rstrip()[:-1]} >{n}.out 2>{n}.err &")
                # The background program is ready when it has said where it is.
                script.append(f"for _ in $(seq 100); do [ -s {n}.out ] && break; sleep 0.1; done")
                script.append(f"echo 0 >{n}.rc")
            else:
                # Both streams in one, as a terminal shows them; in this
                # shell, so that `kill %1` finds the example's own job.
                script.append(f"{{ {cmd}\n}} >{n}.out 2>&1 </dev/null; echo $? >{n}.rc")
        script.append("kill $(jobs -p) 2>/dev/null; wait")
        try:
            subprocess.run(["bash", "-c", "\n".join(script)], env=env, timeout=120, check=False)
        except subprocess.TimeoutExpired:
            return [f"{ex.where()}: the example did not end within 120 s"]
        for n, (cmd, expected, status) in enumerate(cmds):
            base = Path(scratch) / str(n)
            rc = int((base.with_suffix(".rc")).read_text().strip() or "-1")
            out = base.with_suffix(".out").read_text(errors="replace").splitlines()
            if rc != status:
                failures.append(f"{ex.where()}: `{cmd}` exited {rc}, not {status}\n" +
                                "\n".join(out))
            elif expected and not matches(expected, out):
                failures.append(
                    f"{ex.where()}: `{cmd}` printed\n" + "\n".join(out) +
                    "\ninstead of\n" + "\n".join(expected))
    return failures


def tool_lines(body):
    """The velkar commands of a block, with `\\` continuations joined."""
    joined, cur = [], ""
    for line in body:
        cur += line.rstrip("\\").rstrip() + " " if line.rstrip().endswith("\\") else line
        if not line.rstrip().endswith("\\"):
            joined.append(cur.strip())
            cur = ""
    return [re.sub(r"^\$\s+", "", l).split(" #")[0] for l in joined
            if (m := TOOL.match(l)) and m.group(1) == "velkar"]


def parse_example(ex, velkar, env):
    failures = []
    lines = tool_lines(ex.body)
    if not lines:
        return [f"{ex.where()}: a hardware example without a velkar command"]
    for line in lines:
        args = shlex.split(line)[1:]
        swapped = []
        it = iter(args)
        for a in it:
            if a == "--device":
                swapped += [a, "/nonexistent/velkar-example-device"]
                next(it, None)
            elif a.startswith("--device="):
                swapped.append("--device=/nonexistent/velkar-example-device")
            else:
                swapped.append(a)
        with tempfile.TemporaryDirectory(prefix="velkar-example-") as scratch:
            r = subprocess.run([str(Path(velkar).resolve())] + swapped, cwd=scratch, env=env, capture_output=True,
                               text=True, timeout=60, stdin=subprocess.DEVNULL)
        if OPTION_ERROR in r.stderr or OPTION_ERROR in r.stdout:
            failures.append(f"{ex.where()}: `{line}`: the options are wrong\n{r.stderr}")
    return failures


def slug(heading):
    """The anchor a heading gets where the documents are read (GitHub's rule)."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def broken_links(doc):
    """Relative links of a document that lead to no file, or to no heading."""
    out = []
    text = doc.read_text(encoding="utf-8")
    for m in re.finditer(r"\]\(([^)\s]+)\)", text):
        target = m.group(1)
        if re.match(r"^[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        dest = (doc.parent / path) if path else doc
        line = text.count("\n", 0, m.start()) + 1
        if not dest.exists():
            out.append(f"{doc}:{line}: a link to {target}, which is not there")
        elif anchor and dest.suffix == ".md":
            heads = [slug(h) for h in re.findall(r"^#+ (.*)$", dest.read_text(encoding="utf-8"), re.M)]
            if anchor not in heads:
                out.append(f"{doc}:{line}: a link to {target}, a heading that is not there")
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", required=True, type=Path)
    ap.add_argument("--velkar", required=True)
    ap.add_argument("--velkar-sim", required=True)
    opts = ap.parse_args()

    env = dict(os.environ)
    dirs = [str(Path(opts.velkar).resolve().parent), str(Path(opts.velkar_sim).resolve().parent)]
    env["PATH"] = os.pathsep.join(dirs + [env.get("PATH", "")])
    env.pop("VELKAR_TRACE", None)

    docs = [opts.root / "README.md"] + sorted((opts.root / "docs").glob("*.md"))
    failures, ran, parsed = [], 0, 0
    for doc in docs:
        failures += broken_links(doc)
        found, loose = examples(doc)
        for line in loose:
            failures.append(f"{doc}:{line}: a velkar command in an indented block; "
                            "show it in a fenced block marked run or hardware")
        for ex in found:
            shown = ex.kind or any(TOOL.match(l) for l in ex.body)
            if ex.kind == "run":
                failures += run_example(ex, env)
                ran += 1
            elif ex.kind == "hardware":
                failures += parse_example(ex, opts.velkar, env)
                parsed += 1
            elif ex.kind is None and shown:
                failures.append(f"{ex.where()}: a velkar example marked neither run nor hardware")
    print(f"{ran} examples run, {parsed} parsed, from {len(docs)} documents")
    for f in failures:
        print("FAIL " + f)
    if ran == 0:
        print("FAIL no example was run: the marks are not being found")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
