#!/usr/bin/env python3
"""Builds the .NET binding with Mono's compiler and runs its tests against
velkar-sim.

    run.py --library LIBVELKAR --sim VELKAR_SIM --out DIR [--require-mono]

1. The P/Invoke declarations against api/exports.txt (a missing, misspelt
   or extra entry point stops the build here).
2. mcs builds DIR/Velkar.dll from every .cs file of dotnet/Velkar, warnings
   as errors, and DIR/VelkarTests.exe from those of dotnet/tests.
3. mono runs the tests against a fresh velkar-sim --announce, with the
   directory of LIBVELKAR first on the loader's path; the tests check that
   that library is the one loaded.

Without mcs or mono the run is skipped with exit status 77 (ctest's skip),
saying why, unless --require-mono makes that a failure.
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
# The simulator helper is imported from the source tree, which stays clean.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "python", "tests"))

from simulator import Simulator  # noqa: E402

SKIP = 77


def timed(what, command, **kwargs):
    start = time.monotonic()
    done = subprocess.run(command, **kwargs)
    print("== %s: exit %d in %.1f s" % (what, done.returncode, time.monotonic() - start),
          flush=True)
    return done.returncode


def linked(library, prefix):
    """The path of the shared library named prefix* that `library` links, or None."""
    try:
        out = subprocess.run(["ldd", library], stdout=subprocess.PIPE, text=True).stdout
    except OSError:
        return None
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[0].startswith(prefix) and parts[1] == "=>":
            return parts[2]
    return None


def main():
    parser = argparse.ArgumentParser(description="Build and test the .NET binding.")
    parser.add_argument("--library", required=True, help="the libvelkar.so to test")
    parser.add_argument("--sim", required=True, help="the velkar-sim program")
    parser.add_argument("--out", required=True, help="where the assemblies go")
    parser.add_argument("--require-mono", action="store_true",
                        help="a missing mcs or mono is a failure, not a skip")
    args = parser.parse_args()

    exports = os.path.join(ROOT, "api", "exports.txt")
    binding = os.path.join(ROOT, "dotnet", "Velkar")
    sources = sorted(glob.glob(os.path.join(binding, "*.cs")))
    tests = sorted(glob.glob(os.path.join(HERE, "*.cs")))

    rc = timed("entry points against the export table",
               [sys.executable, os.path.join(ROOT, "tests", "cpp", "check_bindings.py"),
                "--exports", exports, "--cs", binding])
    if rc != 0:
        return 1

    missing = [tool for tool in ("mcs", "mono") if shutil.which(tool) is None]
    if missing:
        print("%s: %s not installed (Debian: mono-mcs, which brings mono-runtime)"
              % ("failed" if args.require_mono else "skipped", " and ".join(missing)))
        return 1 if args.require_mono else SKIP

    os.makedirs(args.out, exist_ok=True)
    dll = os.path.join(args.out, "Velkar.dll")
    exe = os.path.join(args.out, "VelkarTests.exe")
    if timed("mcs Velkar.dll", ["mcs", "-target:library", "-warnaserror+", "-warn:4",
                                "-out:" + dll] + sources) != 0:
        return 1
    if timed("mcs VelkarTests.exe", ["mcs", "-target:exe", "-warnaserror+", "-debug",
                                     "-r:" + dll, "-out:" + exe] + tests) != 0:
        return 1

    env = dict(os.environ)
    libdir = os.path.dirname(os.path.abspath(args.library))
    env["LD_LIBRARY_PATH"] = libdir + (":" + env["LD_LIBRARY_PATH"]
                                       if env.get("LD_LIBRARY_PATH") else "")
    # A native crash prints its stacks without starting gdb, which would
    # outlive the test holding its output open.
    env["MONO_DEBUG"] = ",".join(filter(None, [env.get("MONO_DEBUG"), "no-gdb-backtrace"]))
    asan = linked(args.library, "libasan.so")
    if asan and "libasan" not in env.get("LD_PRELOAD", ""):
        # An instrumented library in an uninstrumented runtime needs the
        # sanitizer's run time loaded first, and the C++ run time with it:
        # else the sanitizer finds no __cxa_throw to forward to and aborts
        # at the first exception the library throws and catches itself. The
        # runtime's own allocations at exit are not the library's, so leak
        # detection is off.
        cxx = linked(args.library, "libstdc++.so")
        env["LD_PRELOAD"] = " ".join(filter(None, [asan, cxx, env.get("LD_PRELOAD")]))
        env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1"
        print("== the library is built with AddressSanitizer: %s preloaded" % asan)
    with Simulator(args.sim, "--announce") as sim:
        rc = timed("mono VelkarTests.exe",
                   ["mono", "--debug", exe, sim.device, exports, args.library,
                    str(sim.process.pid), os.path.abspath(args.sim)],
                   env=env, stdin=subprocess.DEVNULL, timeout=240)
    return 0 if rc == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
