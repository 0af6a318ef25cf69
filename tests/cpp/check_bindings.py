#!/usr/bin/env python3
"""Checks that the C++ wrapper and the .NET binding cover the export table.

    check_bindings.py --exports api/exports.txt [--cpp api/velkar.hpp]
                      [--cs dotnet/Velkar] [--self-test]

C++: every exported function is called from velkar.hpp (as ::NAME(...),
the form the wrapper uses for every library call), and nothing else is
called that way.

C#: --cs names the binding's directory (every .cs file in it, read as one
text) or a single file. The P/Invoke declarations are exactly the exported functions, each
once, each through the library constant with CallingConvention.Winapi, and
each is used by the Reader (NativeMethods.NAME). A missing or
misspelt entry point is an error.

--self-test breaks the real files in memory in the ways the check must
catch (a call dropped, a name misspelt, a declaration dropped, another
calling convention, a declaration no method calls) and fails unless every
one is reported.

Exit status 0 when everything is covered, 1 otherwise.
"""

import argparse
import glob
import os
import re
import sys


def exported_names(path):
    names = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            ordinal, name = line.split()
            names.append(name)
    return names


def read_sources(path):
    """The text of a file, or of every .cs file of a directory in name order."""
    paths = sorted(glob.glob(os.path.join(path, "*.cs"))) if os.path.isdir(path) else [path]
    if not paths:
        raise SystemExit("%s: no .cs files" % path)
    texts = []
    for name in paths:
        with open(name) as f:
            texts.append(f.read())
    return "\n".join(texts)


def strip_comments(text):
    """C, C++ and C# comments removed; string literals kept as they are."""
    out = []
    i = 0
    n = len(text)
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            out.append(" ")
        elif text[i] == '"':
            j = i + 1
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


# Exports that the C++ wrapper reaches through a successor that does all
# they do and more: the opens that also say why they failed.
CPP_SUPERSEDED = {
    "rf_open_device": "rf_open_device_ex",
    "rf_init_device": "rf_init_device_ex",
}


def check_cpp(text, exports):
    code = strip_comments(text)
    # A call qualified with the global scope only: not std::find( and the like.
    calls = set(re.findall(r"(?<![\w:])::\s*([A-Za-z_]\w*)\s*\(", code))
    problems = []
    for name in exports:
        if name not in calls and CPP_SUPERSEDED.get(name) not in calls:
            problems.append("velkar.hpp: no wrapper calls %s" % name)
    for name in sorted(calls - set(exports)):
        problems.append("velkar.hpp: calls ::%s, which the library does not export" % name)
    return problems


DLLIMPORT = re.compile(
    r"\[\s*DllImport\s*\((?P<args>[^\]]*)\)\s*\]\s*"
    r"(?P<mods>(?:(?:internal|public|private|static|extern|unsafe)\s+)+)"
    r"(?P<ret>[\w.]+)\s+(?P<name>\w+)\s*\(")


def check_cs(text, exports):
    code = strip_comments(text)
    problems = []
    declared = {}
    for m in DLLIMPORT.finditer(code):
        args = m.group("args")
        method = m.group("name")
        entry = re.search(r'EntryPoint\s*=\s*"([^"]*)"', args)
        name = entry.group(1) if entry else method
        if "extern" not in m.group("mods").split():
            problems.append("C#: %s is not declared extern" % method)
        library = args.split(",")[0].strip()
        if library != "Lib":
            problems.append("C#: %s is imported from %s, not Lib" % (name, library))
        if not re.search(r"CallingConvention\s*=\s*CallingConvention\.Winapi\b", args):
            problems.append("C#: %s does not use CallingConvention.Winapi" % name)
        if name in declared:
            problems.append("C#: %s is declared twice" % name)
        declared[name] = method
    externs = len(re.findall(r"\bstatic\s+extern\b", code))
    if externs != len(declared):
        problems.append("C#: %d extern declarations, %d of them with DllImport"
                        % (externs, len(declared)))
    for name in exports:
        if name not in declared:
            problems.append("C#: no DllImport declaration of %s" % name)
    for name in sorted(set(declared) - set(exports)):
        problems.append("C#: declares %s, which the library does not export" % name)
    for name, method in sorted(declared.items()):
        if not re.search(r"\bNativeMethods\s*\.\s*%s\b" % re.escape(method), code):
            problems.append("C#: no method uses NativeMethods.%s" % method)
    return problems


def self_test(cpp_text, cs_text, exports):
    """Each change must be reported; returns the changes that were not."""
    def replaced(text, old, new, count=1):
        if old not in text:
            raise SystemExit("self-test: %r is not in the file; update the self-test" % old)
        return text.replace(old, new, count)

    cpp_cases = [
        ("a wrapper call dropped",
         replaced(cpp_text, "::rf_beep1(live(), value)", "::rf_beep(live(), value)")),
        ("a wrapper call misspelt",
         replaced(cpp_text, "::rf_HL_readhex(", "::rf_HL_read_hex(")),
        ("an open's successor replaced by the open it supersedes",
         replaced(cpp_text, "::rf_init_device_ex(", "::rf_init_device(")),
    ]
    cs_cases = [
        ("an entry point misspelt",
         replaced(cs_text, "extern int rf_check_writehex(", "extern int rf_check_write_hex(")),
        ("a declaration dropped",
         re.sub(r"\[DllImport\(Lib, CallingConvention = CallingConvention\.Winapi\)\]\s*"
                r"internal static extern int rf_halt\(int handle\);", "", cs_text)),
        ("another calling convention",
         replaced(cs_text,
                  "CallingConvention.Winapi)]\n        internal static extern int rf_exit(",
                  "CallingConvention.Cdecl)]\n        internal static extern int rf_exit(")),
        ("a declaration no method calls",
         replaced(cs_text, "NativeMethods.rf_restore(", "NativeMethods.rf_transfer(")),
        ("a declaration without DllImport",
         replaced(cs_text, "internal const string Lib = \"velkar\";",
                  "internal const string Lib = \"velkar\";\n"
                  "        internal static extern int rf_extra(int handle);")),
    ]
    missed = []
    if check_cpp(cpp_text, exports) or check_cs(cs_text, exports):
        missed.append("the unchanged files already fail")
    for what, text in cpp_cases:
        if not check_cpp(text, exports):
            missed.append("C++: " + what)
    for what, text in cs_cases:
        if text == cs_text or not check_cs(text, exports):
            missed.append("C#: " + what)
    return missed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exports", required=True)
    parser.add_argument("--cpp")
    parser.add_argument("--cs")
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    exports = exported_names(args.exports)
    if len(exports) != len(set(exports)) or not exports:
        print("%s: names must be unique and present" % args.exports)
        return 1

    texts = {}
    for key in ("cpp", "cs"):
        path = getattr(args, key)
        if path:
            texts[key] = read_sources(path)

    if args.self_test:
        if set(texts) != {"cpp", "cs"}:
            parser.error("--self-test needs --cpp and --cs")
        missed = self_test(texts["cpp"], texts["cs"], exports)
        for m in missed:
            print("not caught: " + m)
        print("self-test: %s" % ("failed" if missed else "every broken binding was caught"))
        return 1 if missed else 0

    if not texts:
        parser.error("nothing to check: give --cpp, --cs or both")
    problems = []
    if "cpp" in texts:
        problems += check_cpp(texts["cpp"], exports)
    if "cs" in texts:
        problems += check_cs(texts["cs"], exports)
    for p in problems:
        print(p)
    checked = " and ".join(k for k in ("cpp", "cs") if k in texts)
    if problems:
        print("%d problem(s) in the %s binding" % (len(problems), checked))
        return 1
    print("all %d exports covered by the %s binding" % (len(exports), checked))
    return 0


if __name__ == "__main__":
    sys.exit(main())
