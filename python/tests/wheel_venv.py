#!/usr/bin/env python3
"""Builds the binding's wheels, installs each into a fresh venv and runs
the binding's tests from there. Nothing is downloaded (pip runs with
--no-index).

The pure-Python wheel (py3-none-any) runs twice: with the library named
by VELKAR_LIBRARY, and found by the system loader through
LD_LIBRARY_PATH. The platform wheel (py3-none-linux_x86_64) carries the
library inside and runs with neither: the module must find the library
beside it. A type checker (mypy) then reads the installed wheel's hints.

    wheel_venv.py --library FILE --sim PATH [--out DIR] [--keep]

--out keeps a copy of both wheels there. Exits 77 (with the reason
printed) when no interpreter here can make a venv with pip, none has
setuptools able to build a wheel, or mypy is missing (after every other
check has run); any other failure is a failure.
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

sys.path.insert(0, SOURCE)
import build_wheel  # noqa: E402  (beside the package, not installed)

# A client as a user writes it, and the same with two mistakes a type
# checker must see through the installed wheel's hints.
TYPED_CLIENT = """
import velkar

def first_block(device: str) -> bytes:
    with velkar.Reader.init(device) as reader:
        reader.card(velkar.REQUEST_ALL)
        return reader.read(4)

version: str = velkar.lib_ver()
ports = [p.device for p in velkar.list_ports()]

def when(event: velkar.Event) -> str:
    wall = event.wall_time
    return event.iso_time or "" if wall is None else wall.isoformat()

def copy(reader: velkar.Reader, keys: str) -> int:
    def shown(sector: velkar.DumpSector) -> bool:
        return sector.opened is None and len(sector.unread) > 0
    try:
        image = reader.dump(keys=keys, progress=shown)
    except velkar.VelkarError as e:
        if e.image is None:
            raise
        image = e.image
    first: bytes = image.blocks[4] or bytes(16)
    done = reader.restore(image, [velkar.Key(first[:6], 1)], trailers=False, dry_run=True)
    return len([e for e in done if e.kind == velkar.RESTORE_WOULD])
"""
TYPED_MISTAKES = """
import velkar
count: int = velkar.lib_ver()
velkar.probe(42)
"""


def run(command, **kwargs):
    print("+ " + " ".join(command), flush=True)
    subprocess.run(command, check=True, timeout=600, **kwargs)


def quiet(command):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=120)
    return done.returncode == 0, done.stdout.decode(errors="replace").strip()


def check_wheel(path, library_name=None):
    """The wheel holds the module's files (and `library_name` in the
    package, where given), the licence's name and text, and no install
    record, tests or build files."""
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
    expected = sorted(["velkar/py.typed"] + ["velkar/" + os.path.basename(p)
                      for p in glob.glob(os.path.join(SOURCE, "velkar", "*.py"))
                      if os.path.basename(p) != "_installed.py"]
                      + (["velkar/" + library_name] if library_name else []))
    if module != expected:
        raise SystemExit("wheel_venv: the wheel holds %s, expected %s" % (module, expected))
    if "License: MIT" not in fields:
        raise SystemExit("wheel_venv: the wheel's METADATA names no MIT licence")
    print("wheel: %s (%s)" % (os.path.basename(path), ", ".join(module)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", required=True, help="the built shared library")
    parser.add_argument("--sim", required=True, help="the velkar-sim program")
    parser.add_argument("--out", help="where to keep a copy of the wheels")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    args = parser.parse_args()
    library = os.path.realpath(args.library)
    sim = os.path.abspath(args.sim)

    ok, out = quiet([sys.executable, "-c", "import venv, ensurepip"])
    if not ok:
        print("wheel_venv: skipped: %s cannot make a venv with pip (Debian: python3-venv): %s"
              % (sys.executable, out.splitlines()[-1] if out else ""))
        return SKIP
    python, reasons = build_wheel.builder()
    if python is None:
        print("wheel_venv: skipped: no interpreter can build the wheel (Debian: "
              "python3-setuptools python3-wheel python3-pip): " + "; ".join(reasons))
        return SKIP

    scratch = tempfile.mkdtemp(prefix="velkar-wheel-")
    try:
        dist = os.path.join(scratch, "dist")
        builder = [sys.executable, os.path.join(SOURCE, "build_wheel.py"), "--python", python,
                   "--out", dist]
        run(builder)
        run(builder + ["--library", library])
        pure = glob.glob(os.path.join(dist, "velkar-*-py3-none-any.whl"))
        platform = [w for w in glob.glob(os.path.join(dist, "velkar-*.whl")) if w not in pure]
        if len(pure) != 1 or len(platform) != 1:
            raise SystemExit("wheel_venv: expected one wheel of each kind, found %s"
                             % os.listdir(dist))
        check_wheel(pure[0])
        check_wheel(platform[0], "libvelkar.so.0")
        if args.out:
            os.makedirs(args.out, exist_ok=True)
            for wheel in pure + platform:
                shutil.copy(wheel, args.out)

        base = {k: v for k, v in os.environ.items()
                if k not in ("VELKAR_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
        base["PYTHONDONTWRITEBYTECODE"] = "1"

        def venv_with(wheel, name):
            venv = os.path.join(scratch, name)
            run([sys.executable, "-m", "venv", venv])
            venv_python = os.path.join(venv, "bin", "python")
            run([venv_python, "-m", "pip", "install", "--no-index", "--no-deps", "--quiet",
                 wheel])
            return venv, venv_python

        venv, venv_python = venv_with(pure[0], "venv")
        tests = [venv_python, os.path.join(HERE, "run.py"), "--sim", sim,
                 "--expect-module-under", venv]
        runs = [
            ("pure wheel, the library found by VELKAR_LIBRARY",
             tests + ["--expect-found-by", "VELKAR_LIBRARY", "--expect-library", library],
             {"VELKAR_LIBRARY": library}),
            ("pure wheel, the library found by the loader",
             tests + ["--expect-found-by", "loader", "--expect-library", library],
             {"LD_LIBRARY_PATH": os.path.dirname(library)}),
        ]
        # No VELKAR_LIBRARY, no LD_LIBRARY_PATH: the library inside the wheel.
        venv, venv_python = venv_with(platform[0], "venv-platform")
        ok, purelib = quiet([venv_python, "-c",
                             "import sysconfig; print(sysconfig.get_paths()['purelib'])"])
        inside = os.path.join(purelib, "velkar", "libvelkar.so.0")
        runs.append(("%s, the library inside it" % os.path.basename(platform[0]),
                     [venv_python, os.path.join(HERE, "run.py"), "--sim", sim,
                      "--expect-module-under", venv, "--expect-found-by", "bundled",
                      "--expect-library", inside], {}))
        # Side by side: each run starts its own simulators on ptys of its own,
        # and most of the suite waits on the line.
        started = []
        for i, (what, command, env) in enumerate(runs):
            log = open(os.path.join(scratch, "run%d.log" % i), "w+")
            print("+ " + " ".join(command), flush=True)
            started.append((what, log, subprocess.Popen(
                command, cwd=scratch, env=dict(base, **env), stdout=log,
                stderr=subprocess.STDOUT)))
        failed = []
        for what, log, process in started:
            try:
                status = process.wait(timeout=600)
            except subprocess.TimeoutExpired:
                process.kill()
                status = process.wait()
            log.seek(0)
            print("\n==== %s (exit %d)\n%s" % (what, status, log.read()), flush=True)
            log.close()
            if status != 0:
                failed.append(what)
        if failed:
            print("wheel_venv: failed: " + "; ".join(failed))
            return 1

        print("\n==== the installed wheel's type hints", flush=True)
        if not quiet([python, "-c", "import mypy"])[0]:
            print("wheel_venv: skipped: the wheels pass, but there is no mypy to read their "
                  "hints (Debian: mypy)")
            return SKIP
        for name, text in (("client.py", TYPED_CLIENT), ("mistakes.py", TYPED_MISTAKES)):
            with open(os.path.join(scratch, name), "w") as f:
                f.write(text)
        mypy = [python, "-m", "mypy", "--python-executable", venv_python, "--no-incremental",
                "--cache-dir", os.devnull, "--disallow-any-unimported", "--strict"]
        ok, out = quiet(mypy + [os.path.join(scratch, "client.py")])
        print(out)
        if not ok:
            raise SystemExit("wheel_venv: mypy finds faults in a correct client of the wheel")
        ok, out = quiet(mypy + [os.path.join(scratch, "mistakes.py")])
        print(out)
        wanted = ('Incompatible types in assignment (expression has type "str", variable has '
                  'type "int")', 'Argument 1 to "probe" has incompatible type "int"')
        missing = [w for w in wanted if w not in out]
        if ok or missing:
            raise SystemExit("wheel_venv: mypy does not see the mistakes through the wheel's "
                             "hints: missing %s" % missing)
    except subprocess.CalledProcessError as e:
        print("wheel_venv: %s exited with status %d" % (e.cmd[0], e.returncode))
        return 1
    finally:
        if args.keep:
            print("wheel_venv: kept " + scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    print("wheel_venv: both wheels install and their tests pass; the hints are read")
    return 0


if __name__ == "__main__":
    sys.exit(main())
