#!/usr/bin/env python3
"""Builds the binding's wheel offline, with the built library inside.

    build_wheel.py --out DIR [--library FILE] [--python PYTHON]

With --library (a built libvelkar.so.0, or a velkar.dll of the mingw
builds) the wheel carries that file in the velkar package, where the module
looks first after VELKAR_LIBRARY, and is tagged for the library's platform:
velkar-VERSION-py3-none-linux_x86_64.whl, -win_amd64.whl or -win32.whl.
Without it the wheel is pure Python (py3-none-any) and finds its library
elsewhere (see the module's docstring).

The wheel is built by PYTHON's pip (default: this interpreter if it can,
else /usr/bin/python3) with
--no-build-isolation --no-index, so nothing is downloaded: that
interpreter needs pip, setuptools 61 or later and, before setuptools 70.1,
the wheel package (Debian: python3-pip python3-setuptools python3-wheel). A
plain venv has no wheel package: run this with the system's python3. The
build works on a copy of the sources in a scratch folder; only the wheel is
written to DIR. Prints the wheel's path last.
"""

import argparse
import glob
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# ELF e_machine and PE Machine values of the platforms a wheel is tagged for.
# setuptools 61 reads [project] from pyproject.toml; before 70.1 its
# bdist_wheel lives in the separate `wheel` package.
CAN_BUILD = """
import setuptools, sys
version = tuple(int(p) for p in setuptools.__version__.split(".")[:2])
if version < (61, 0):
    sys.exit("setuptools %s is older than 61" % setuptools.__version__)
if version < (70, 1):
    import wheel
import pip
"""

ELF_PLATFORMS = {62: "linux_x86_64", 183: "linux_aarch64", 3: "linux_i686"}
PE_PLATFORMS = {0x8664: "win_amd64", 0x14C: "win32", 0xAA64: "win_arm64"}


def builder():
    """An interpreter that can build the wheel (this one first, then the
    system's), or None; and the reasons the others cannot."""
    reasons = []
    seen = set()
    for python in (sys.executable, "/usr/bin/python3", shutil.which("python3")):
        if not python or not os.path.exists(python) or os.path.realpath(python) in seen:
            continue
        seen.add(os.path.realpath(python))
        done = subprocess.run([python, "-c", CAN_BUILD], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=120)
        if done.returncode == 0:
            return python, reasons
        out = done.stdout.decode(errors="replace").strip()
        reasons.append("%s: %s" % (python, out.splitlines()[-1] if out else "cannot build"))
    return None, reasons


def library_kind(path):
    """(file name inside the package, wheel platform tag) for a library
    file, from its header; SystemExit for anything else."""
    with open(path, "rb") as f:
        head = f.read(4096)
    if head[:4] == b"\x7fELF":
        little = head[5] == 1
        (machine,) = struct.unpack_from("<H" if little else ">H", head, 18)
        if head[4] != 2 and machine == 62:
            machine = -1  # a 32-bit ELF file claiming x86_64 is not one
        if machine in ELF_PLATFORMS:
            return "libvelkar.so.0", ELF_PLATFORMS[machine]
        raise SystemExit("build_wheel: %s: an ELF library for machine %d, which no tag here names"
                         % (path, machine))
    if head[:2] == b"MZ" and len(head) >= 64:
        (pe,) = struct.unpack_from("<I", head, 60)
        if pe + 6 <= len(head) and head[pe:pe + 4] == b"PE\0\0":
            (machine,) = struct.unpack_from("<H", head, pe + 4)
            if machine in PE_PLATFORMS:
                return "velkar.dll", PE_PLATFORMS[machine]
            raise SystemExit("build_wheel: %s: a DLL for machine 0x%x, which no tag here names"
                             % (path, machine))
    raise SystemExit("build_wheel: %s is neither an ELF shared library nor a DLL" % path)


def needs(path):
    """What the library needs of the system's C and C++ runtimes, as text:
    the newest GLIBC_ and GLIBCXX_ symbol versions it refers to; None
    where objdump cannot tell."""
    objdump = shutil.which("objdump")
    if objdump is None:
        return None
    done = subprocess.run([objdump, "-T", path], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, timeout=60)
    newest = {}
    for word in done.stdout.decode(errors="replace").split():
        prefix, _, version = word.strip("()").partition("_")
        if prefix in ("GLIBC", "GLIBCXX") and version.replace(".", "").isdigit():
            key = tuple(int(p) for p in version.split("."))
            newest[prefix] = max(newest.get(prefix, key), key)
    if "GLIBC" not in newest:
        return None
    text = "glibc %s" % ".".join(map(str, newest["GLIBC"]))
    if "GLIBCXX" in newest:
        text += " and libstdc++ with GLIBCXX_%s" % ".".join(map(str, newest["GLIBCXX"]))
    return text


def stage(src, library):
    """Copies what the wheel is built from into `src`; returns the
    platform tag, or None for a pure-Python wheel."""
    os.makedirs(src)
    for name in ("pyproject.toml", "LICENSE"):  # LICENSE: a link to the root's
        shutil.copy(os.path.join(HERE, name), src)
    shutil.copytree(os.path.join(HERE, "velkar"), os.path.join(src, "velkar"),
                    ignore=shutil.ignore_patterns("__pycache__", "_installed.py",
                                                  "libvelkar.so*", "*.dll"))
    if library is None:
        return None
    name, platform = library_kind(library)
    inside = os.path.join(src, "velkar", name)
    shutil.copyfile(library, inside)  # the file, not a link
    # Without its symbols and debugging sections (the exports stay), where
    # the platform's strip is here: the build folder keeps the full file.
    strip = {"win_amd64": "x86_64-w64-mingw32-strip", "win32": "i686-w64-mingw32-strip"}.get(
        platform, "strip")
    if shutil.which(strip):
        subprocess.run([strip, "--strip-unneeded", inside], check=True, timeout=60)
    # A package of Python files and one library that it loads with ctypes:
    # any Python 3 and no ABI of Python's, on that one platform.
    with open(os.path.join(src, "setup.cfg"), "w") as f:
        f.write("[bdist_wheel]\npython_tag = py3\nplat_name = %s\n" % platform)
    return platform


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True, help="the folder the wheel is written to")
    parser.add_argument("--library", help="the built library to carry inside")
    parser.add_argument("--python", help="the interpreter whose pip builds the wheel "
                        "(default: this one if it can, else the system's python3)")
    args = parser.parse_args()
    if args.python is None:
        args.python, reasons = builder()
        if args.python is None:
            raise SystemExit("build_wheel: no interpreter here can build the wheel (Debian: "
                             "python3-pip python3-setuptools python3-wheel): " + "; ".join(reasons))
    library = os.path.realpath(args.library) if args.library else None
    if library is not None and not os.path.isfile(library):
        raise SystemExit("build_wheel: no library at %s" % args.library)
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="velkar-build-wheel-")
    try:
        src = os.path.join(scratch, "src")
        platform = stage(src, library)
        dist = os.path.join(scratch, "dist")
        command = [args.python, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation",
                   "--no-index", "--quiet", src, "-w", dist]
        print("+ " + " ".join(command), flush=True)
        subprocess.run(command, check=True, timeout=600)
        wheels = glob.glob(os.path.join(dist, "velkar-*.whl"))
        if len(wheels) != 1:
            raise SystemExit("build_wheel: expected one wheel, found %s" % wheels)
        tag = wheels[0][:-len(".whl")].rsplit("-", 1)[1]
        if tag != (platform or "any"):
            raise SystemExit("build_wheel: %s is tagged %s, not %s"
                             % (os.path.basename(wheels[0]), tag, platform or "any"))
        target = os.path.join(out, os.path.basename(wheels[0]))
        shutil.copyfile(wheels[0], target)
    except subprocess.CalledProcessError as e:
        raise SystemExit("build_wheel: pip exited with status %d (it needs pip, setuptools and "
                         "wheel: run this with the system's python3)" % e.returncode)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if library is not None and platform.startswith("linux"):
        print("build_wheel: the library needs %s or later" % (needs(library) or "(no objdump here to tell)"))
    print(target)
    return 0


if __name__ == "__main__":
    sys.exit(main())
