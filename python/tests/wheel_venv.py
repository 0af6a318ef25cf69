#!/usr/bin/env python3
"""Builds the binding's wheel, installs it into a fresh venv and runs the
binding's tests from there, twice: with the library named by
VELKAR_LIBRARY, and with the library found by the system loader through
LD_LIBRARY_PATH. Nothing is downloaded (pip runs with --no-index).

    wheel_venv.py --library FILE --sim PATH [--keep]

Exits 77 (with the reason printed) when no interpreter here can make a
venv with pip, or none has setuptools able to build a wheel; any other
failure is a failure.
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
SKIP = 77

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


def run(command, **kwargs):
    print("+ " + " ".join(command), flush=True)
    subprocess.run(command, check=True, timeout=600, **kwargs)


def quiet(command):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=120)
    return done.returncode == 0, done.stdout.decode(errors="replace").strip()


def builder():
    """An interpreter that can build the wheel (this one first, then the
    system's), or None with the reasons."""
    reasons = []
    seen = set()
    for python in (sys.executable, "/usr/bin/python3", shutil.which("python3")):
        if not python or not os.path.exists(python) or os.path.realpath(python) in seen:
            continue
        seen.add(os.path.realpath(python))
        ok, out = quiet([python, "-c", CAN_BUILD])
        if ok:
            return python, reasons
        reasons.append("%s: %s" % (python, out.splitlines()[-1] if out else "cannot build"))
    return None, reasons


def check_wheel(path):
    """The wheel holds the module's files, the licence's name and text, and
    no install record, tests or build files."""
    with zipfile.ZipFile(path) as wheel:
        names = wheel.namelist()
        metadata = [n for n in names if n.endswith(".dist-info/METADATA")]
        if len(metadata) != 1:
            raise SystemExit("wheel_venv: %s has %d METADATA files" % (path, len(metadata)))
        fields = wheel.read(metadata[0]).decode().splitlines()
        licences = [wheel.read(n) for n in names
                    if ".dist-info/" in n and os.path.basename(n) == "LICENSE"]
    with open(os.path.join(SOURCE, "LICENSE"), "rb") as f:
        if licences != [f.read()]:
            raise SystemExit("wheel_venv: the wheel does not carry the project's LICENSE")
    module = sorted(n for n in names if not n.split("/")[0].endswith(".dist-info"))
    expected = sorted("velkar/" + os.path.basename(p)
                      for p in glob.glob(os.path.join(SOURCE, "velkar", "*.py"))
                      if os.path.basename(p) != "_installed.py")
    if module != expected:
        raise SystemExit("wheel_venv: the wheel holds %s, expected %s" % (module, expected))
    if "License: MIT" not in fields:
        raise SystemExit("wheel_venv: the wheel's METADATA names no MIT licence")
    print("wheel: %s (%s)" % (os.path.basename(path), ", ".join(module)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", required=True, help="the built shared library")
    parser.add_argument("--sim", required=True, help="the velkar-sim program")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    args = parser.parse_args()
    library = os.path.realpath(args.library)
    sim = os.path.abspath(args.sim)

    ok, out = quiet([sys.executable, "-c", "import venv, ensurepip"])
    if not ok:
        print("wheel_venv: skipped: %s cannot make a venv with pip (Debian: python3-venv): %s"
              % (sys.executable, out.splitlines()[-1] if out else ""))
        return SKIP
    python, reasons = builder()
    if python is None:
        print("wheel_venv: skipped: no interpreter can build the wheel (Debian: "
              "python3-setuptools python3-wheel python3-pip): " + "; ".join(reasons))
        return SKIP

    scratch = tempfile.mkdtemp(prefix="velkar-wheel-")
    try:
        # The build works on a copy: setuptools writes build/ and
        # *.egg-info next to pyproject.toml.
        src = os.path.join(scratch, "src")
        os.mkdir(src)
        for name in ("pyproject.toml", "LICENSE"):  # LICENSE: a link to the root's
            shutil.copy(os.path.join(SOURCE, name), src)
        shutil.copytree(os.path.join(SOURCE, "velkar"), os.path.join(src, "velkar"),
                        ignore=shutil.ignore_patterns("__pycache__", "_installed.py"))
        dist = os.path.join(scratch, "dist")
        run([python, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation", "--no-index",
             "--quiet", src, "-w", dist])
        wheels = glob.glob(os.path.join(dist, "velkar-*.whl"))
        if len(wheels) != 1:
            raise SystemExit("wheel_venv: expected one wheel, found %s" % wheels)
        check_wheel(wheels[0])

        venv = os.path.join(scratch, "venv")
        run([sys.executable, "-m", "venv", venv])
        venv_python = os.path.join(venv, "bin", "python")
        run([venv_python, "-m", "pip", "install", "--no-index", "--no-deps", "--quiet",
             wheels[0]])

        base = {k: v for k, v in os.environ.items()
                if k not in ("VELKAR_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
        base["PYTHONDONTWRITEBYTECODE"] = "1"
        tests = [venv_python, os.path.join(HERE, "run.py"), "--sim", sim,
                 "--expect-module-under", venv, "--expect-library", library]
        runs = [
            ("VELKAR_LIBRARY", {"VELKAR_LIBRARY": library}),
            ("loader", {"LD_LIBRARY_PATH": os.path.dirname(library)}),
        ]
        for found_by, env in runs:
            print("\n==== from the venv, the library found by %s" % found_by, flush=True)
            run(tests + ["--expect-found-by", found_by], cwd=scratch, env=dict(base, **env))
    except subprocess.CalledProcessError as e:
        print("wheel_venv: %s exited with status %d" % (e.cmd[0], e.returncode))
        return 1
    finally:
        if args.keep:
            print("wheel_venv: kept " + scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    print("wheel_venv: the wheel installs and its tests pass both ways")
    return 0


if __name__ == "__main__":
    sys.exit(main())
