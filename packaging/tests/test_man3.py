#!/usr/bin/env python3
"""Checks the section-3 manual pages made from velkar.h.

- Every name in the export table and every function the header declares
  has a page, and no page is left for a function that is gone.
- Each page's SYNOPSIS, read back from the roff, compiles after
  #include <velkar.h>: a prototype that differs from the header's is a
  conflicting declaration, so a page cannot show a wrong signature.
- libvelkar(3) lists every function, and every SEE ALSO names a page that
  exists; its STRUCTURES section shows every type the header defines
  (typedef) as the header declares it now, and the page of each function
  that takes such a type shows it too.
- The generator, run on altered copies of the header, picks up a new
  function and a new structure without being edited, and refuses an
  undocumented function or typedef, a comment that names another function,
  an export the header lacks and an ordinal that disagrees with the export
  table.
- Where groff is installed, every page renders without a warning.

Usage: test_man3.py --pages DIR --header velkar.h --exports exports.txt
                    --generator gen_man3.py --cc CC
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

FAILURES = []
CHECKS = 0


def check(ok, message):
    global CHECKS
    CHECKS += 1
    if not ok:
        FAILURES.append(message)
        print(f"FAIL: {message}")
    return ok


def declared_functions(header_text):
    """The functions a header declares, by a reading of its own: every name
    after VELKAR_CALL, outside comments."""
    code = re.sub(r"/\*.*?\*/", " ", header_text, flags=re.S)
    return re.findall(r"\bVELKAR_CALL\s+(\w+)\s*\(", code)


def declared_types(header_text):
    """{name: declaration with its whitespace folded} for every typedef of
    the header, by a reading of its own; a name defined once per compiler
    keeps its last definition."""
    types = {}
    for m in re.finditer(r"^typedef\b(?:[^;{]*\{[^}]*\})?[^;]*;", header_text, re.M):
        decl = m.group(0)
        code = re.sub(r"/\*.*?\*/", " ", decl, flags=re.S)
        named = (re.search(r"\*\s*(\w+)\s*\)\s*\(", code) or re.search(r"(\w+)\s*;\s*$", code))
        types[named.group(1)] = " ".join(decl.split())
    return types


def shown_declarations(lines):
    """The preformatted blocks of a section's roff, whitespace folded."""
    out, block = [], None
    for line in lines:
        if line == ".nf":
            block = []
        elif line == ".fi" and block is not None:
            out.append(" ".join(unescape(" ".join(block)).split()))
            block = None
        elif block is not None and not line.startswith("."):
            block.append(line)
    return out


def exported_names(exports_text):
    names = []
    for line in exports_text.splitlines():
        line = line.split("#", 1)[0].split()
        if line:
            names.append(line[1])
    return names


def roff_args(line):
    return [m.group(1) if m.group(1) is not None else m.group(2)
            for m in re.finditer(r'"([^"]*)"|(\S+)', line)]


def unescape(text):
    return text.replace("\\-", "-").replace("\\e", "\\").replace("\\&", "")


def sections(page_text):
    out, current = {}, None
    for line in page_text.splitlines():
        if line.startswith(".SH "):
            current = " ".join(roff_args(line[4:]))
            out[current] = []
        elif current:
            out[current].append(line)
    return out


def synopsis_c(lines):
    """The C text that a SYNOPSIS shows, from its .B and .BI lines."""
    text = []
    for line in lines:
        m = re.match(r"\.(B|BI|BR|I|IR|RI)\s+(.*)", line)
        if m:
            # .B and .I join their words with spaces; the alternating
            # macros join them without.
            joiner = " " if len(m.group(1)) == 1 else ""
            text.append(unescape(joiner.join(roff_args(m.group(2)))))
    return "\n".join(text)


def compile_ok(cc, include_dir, source, workdir, name):
    path = os.path.join(workdir, name + ".c")
    with open(path, "w") as f:
        f.write(source + "\n")
    r = subprocess.run([cc, "-std=c99", "-fsyntax-only", "-Werror", "-Wall", "-I", include_dir, path],
                       capture_output=True, text=True)
    return r.returncode == 0, r.stderr


def check_pages(pages_dir, header_path, exports_path, cc, workdir):
    with open(header_path) as f:
        header_text = f.read()
    with open(exports_path) as f:
        exports = exported_names(f.read())
    declared = declared_functions(header_text)
    types = declared_types(header_text)
    check(len(declared) >= len(exports), f"the header declares {len(declared)} functions, "
          f"fewer than the {len(exports)} exports")
    names = sorted(set(declared) | set(exports))
    present = sorted(p[:-2] for p in os.listdir(pages_dir) if p.endswith(".3"))
    for n in names:
        check(n in present, f"no page for {n}")
    for p in present:
        check(p in names or p == "libvelkar", f"a page for {p}, which the header does not declare")

    prototypes = []
    all_pages = set(present)
    for n in names:
        path = os.path.join(pages_dir, n + ".3")
        if not os.path.exists(path):
            continue
        with open(path) as f:
            text = f.read()
        check(re.search(rf'^\.TH {re.escape(n.upper())} 3 ', text, re.M), f"{n}.3: no .TH line for section 3")
        secs = sections(text)
        for s in ("NAME", "SYNOPSIS", "DESCRIPTION", "SEE ALSO"):
            check(s in secs, f"{n}.3: no {s} section")
        name_line = " ".join(secs.get("NAME", []))
        check(re.match(rf"{re.escape(n)} \\- \S", name_line), f"{n}.3: NAME is not '{n} \\- ...': {name_line!r}")
        c = synopsis_c(secs.get("SYNOPSIS", []))
        check("#include <velkar.h>" in c, f"{n}.3: SYNOPSIS does not include velkar.h")
        proto = c.replace("#include <velkar.h>", "").strip()
        check(re.search(rf"\b{re.escape(n)}\s*\(", proto) and proto.endswith(";"),
              f"{n}.3: SYNOPSIS does not declare {n}: {proto!r}")
        ok, err = compile_ok(cc, os.path.dirname(header_path), "#include <velkar.h>\n" + proto, workdir, n)
        check(ok, f"{n}.3: its prototype does not match the header's:\n{proto}\n{err}")
        prototypes.append(proto)
        shown = shown_declarations(secs.get("DESCRIPTION", []))
        used = re.findall(r"\w+", re.sub(r"\b%s\s*\(" % re.escape(n), "(", proto))
        for t, decl in types.items():
            if t in used:
                check(decl in shown, f"{n}.3: takes {t} but does not show its declaration")
        for ref in re.findall(r"^\.BR (\S+) \((\d)\)", "\n".join(secs.get("SEE ALSO", [])), re.M):
            check(ref[1] != "3" or ref[0] in all_pages, f"{n}.3: SEE ALSO names {ref[0]}(3), which has no page")

    # The prototypes taken together as well, as a program would see them.
    ok, err = compile_ok(cc, os.path.dirname(header_path),
                         "#include <velkar.h>\n" + "\n".join(prototypes), workdir, "all")
    check(ok, f"the prototypes together do not compile:\n{err}")

    overview = os.path.join(pages_dir, "libvelkar.3")
    if check(os.path.exists(overview), "no libvelkar.3"):
        with open(overview) as f:
            text = f.read()
        listed = set(re.findall(r"^\.BR (\S+) \(3\)", "\n".join(sections(text).get("FUNCTIONS", [])), re.M))
        for n in names:
            check(n in listed, f"libvelkar.3 does not list {n}")
        for code in re.findall(r"^#define\s+(RF_\w+)\s", header_text, re.M):
            check(re.search(rf"^\.BR {code} ", text, re.M), f"libvelkar.3 does not describe {code}")
        structures = sections(text).get("STRUCTURES", [])
        shown = shown_declarations(structures)
        check(len(types) >= 4, f"the header's typedefs were not read: {sorted(types)}")
        for t, decl in types.items():
            check(f".SS {t}" in structures, f"libvelkar.3 STRUCTURES has no entry for {t}")
            check(decl in shown, f"libvelkar.3 does not show {t} as the header declares it")
    return names


def run_generator(generator, header_text, exports_text, workdir, tag):
    d = os.path.join(workdir, tag)
    os.makedirs(d, exist_ok=True)
    h = os.path.join(d, "velkar.h")
    e = os.path.join(d, "exports.txt")
    with open(h, "w") as f:
        f.write(header_text)
    with open(e, "w") as f:
        f.write(exports_text)
    out = os.path.join(d, "man3")
    r = subprocess.run([sys.executable, generator, "--header", h, "--exports", e, "--out", out],
                       capture_output=True, text=True)
    return r, out, h


def add_function(header_text, decl):
    """The header with `decl` (comment and declaration) added at the end
    of the declarations."""
    marker = "#ifdef __cplusplus\n}"
    at = header_text.rindex(marker)
    return header_text[:at] + decl + "\n\n" + header_text[at:]


def check_generator(generator, header_path, exports_path, cc, workdir):
    with open(header_path) as f:
        header = f.read()
    with open(exports_path) as f:
        exports = f.read()
    documented = ("/* rf_probe_extra: ask the reader whether `handle` is alive; `reply` (out,\n"
                  " * 4 bytes) receives its answer. Returns RF_OK, RF_FAIL. */\n"
                  "VELKAR_API int VELKAR_CALL rf_probe_extra(int handle,\n"
                  "                                          unsigned char *reply);")

    # A new function: its page appears, with a prototype that matches.
    r, out, h = run_generator(generator, add_function(header, documented), exports, workdir, "added")
    if check(r.returncode == 0, f"the generator fails on a header with a new function: {r.stderr}"):
        page = os.path.join(out, "rf_probe_extra.3")
        if check(os.path.exists(page), "no page for a function added to the header"):
            with open(page) as f:
                secs = sections(f.read())
            proto = synopsis_c(secs.get("SYNOPSIS", [])).replace("#include <velkar.h>", "")
            ok, err = compile_ok(cc, os.path.dirname(h), "#include <velkar.h>\n" + proto, workdir, "added")
            check(ok, f"the added function's prototype does not compile: {err}")
            check("RF_FAIL" in "\n".join(secs.get("RETURN VALUE", [])),
                  "the added function's page has no RETURN VALUE from its comment")
        # Taken out again, its page goes too.
        r2 = subprocess.run([sys.executable, generator, "--header", header_path, "--exports", exports_path,
                             "--out", out], capture_output=True, text=True)
        check(r2.returncode == 0 and not os.path.exists(page),
              "the page of a function taken out of the header stays")

    # A new structure: it appears in STRUCTURES, and on the page of the
    # function that takes it.
    structure = ("/* A thing to count. */\n"
                 "typedef struct rf_extra_thing {\n  int count; /* how many */\n} rf_extra_thing;\n\n"
                 "/* rf_count_things: count into `thing` (out). Returns RF_OK. */\n"
                 "VELKAR_API int VELKAR_CALL rf_count_things(rf_extra_thing *thing);")
    r, out, h = run_generator(generator, add_function(header, structure), exports, workdir, "struct")
    if check(r.returncode == 0, f"the generator fails on a header with a new structure: {r.stderr}"):
        with open(os.path.join(out, "libvelkar.3")) as f:
            overview = sections(f.read())
        check(".SS rf_extra_thing" in overview.get("STRUCTURES", []) and
              "typedef struct rf_extra_thing { int count; /* how many */ } rf_extra_thing;"
              in shown_declarations(overview.get("STRUCTURES", [])),
              "a structure added to the header is not in libvelkar.3's STRUCTURES")
        with open(os.path.join(out, "rf_count_things.3")) as f:
            page = sections(f.read())
        check(any("rf_extra_thing" in d for d in shown_declarations(page.get("DESCRIPTION", []))),
              "the page of a function taking a new structure does not show it")

    refusals = [
        ("undocumented typedef",
         add_function(header, "typedef int rf_undocumented_type;"), exports, "rf_undocumented_type"),
        ("undocumented",
         add_function(header, "VELKAR_API int VELKAR_CALL rf_undocumented(int handle);"), exports,
         "rf_undocumented"),
        ("misnamed",
         add_function(header, documented.replace("VELKAR_CALL rf_probe_extra", "VELKAR_CALL rf_probe_other")),
         exports, "rf_probe_other"),
        ("unexported", header, exports + "99 rf_not_in_header\n", "rf_not_in_header"),
        ("ordinal", header, re.sub(r"^10 rf_read$", "11 rf_read", exports.replace("11 rf_write", "10 rf_write"),
                                   flags=re.M), "rf_read"),
    ]
    for tag, h_text, e_text, named in refusals:
        check(h_text != header or e_text != exports, f"fixture {tag} changes nothing")
        r, out, _ = run_generator(generator, h_text, e_text, workdir, tag)
        check(r.returncode != 0 and named in r.stderr,
              f"the generator accepts a header with {tag} function {named} "
              f"(exit {r.returncode}, {r.stderr.strip()!r})")


def check_rendering(pages_dir, names):
    groff = shutil.which("groff")
    if not groff:
        print("groff is not installed: rendering is checked by lintian in the package step")
        return
    for n in names + ["libvelkar"]:
        path = os.path.join(pages_dir, n + ".3")
        if not os.path.exists(path):
            continue
        r = subprocess.run([groff, "-man", "-Tutf8", "-ww", "-z", path], capture_output=True, text=True)
        check(r.returncode == 0 and not r.stderr.strip(), f"{n}.3 renders with warnings: {r.stderr.strip()}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pages", required=True)
    ap.add_argument("--header", required=True)
    ap.add_argument("--exports", required=True)
    ap.add_argument("--generator", required=True)
    ap.add_argument("--cc", default="cc")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as work:
        names = check_pages(args.pages, args.header, args.exports, args.cc, work)
        check_generator(args.generator, args.header, args.exports, args.cc, work)
        check_rendering(args.pages, names)
    print(f"{len(names)} functions; {CHECKS} checks")
    print(f"{CHECKS - len(FAILURES)} passed, {len(FAILURES)} failed")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
