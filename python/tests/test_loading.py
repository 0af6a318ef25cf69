"""Which library the module loads when several places offer one.

Each case runs a fresh interpreter (the loader reads LD_LIBRARY_PATH only
when a process starts) on a copy of the module under test, with or without
an install record, with or without a library beside the module (as a
platform wheel carries it), and two copies of the library, a/ and b/, so
the file that was loaded tells which place won.

Run by run.py, which sets LIBRARY as for test_velkar.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import velkar

LIBRARY = None

SONAME = "libvelkar.so.0"

PROBE = r"""
import ctypes, ctypes.util, json, os, sys
sys.path.insert(0, sys.argv[1])
import velkar
out = {"module": os.path.realpath(velkar.__file__)}
try:
    lib = velkar.load_library(sys.argv[2] if len(sys.argv) > 2 else None)
    out.update(found_by=lib.found_by, path=os.path.realpath(lib.path),
               version=velkar.lib_ver(lib))
except OSError as e:
    out["error"] = str(e)
# What the system loader finds by itself in this environment.
try:
    ctypes.CDLL("libvelkar.so.0")
    out["loader_has_one"] = True
except OSError:
    out["loader_has_one"] = bool(ctypes.util.find_library("velkar"))
print(json.dumps(out))
"""


@unittest.skipIf(os.name == "nt", "the cases name the library by its ELF soname")
class SearchOrderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="velkar-loading-")
        source = os.path.realpath(velkar.load_library(LIBRARY).path)
        for where in ("a", "b"):
            os.mkdir(os.path.join(cls.scratch, where))
            shutil.copyfile(source, os.path.join(cls.scratch, where, SONAME))
        # The module under test, without any install record it may have.
        here = os.path.dirname(os.path.abspath(velkar.__file__))
        cls.package = os.path.join(cls.scratch, "site", "velkar")
        os.makedirs(cls.package)
        for name in os.listdir(here):
            if name.endswith(".py") and name != "_installed.py":
                shutil.copyfile(os.path.join(here, name), os.path.join(cls.package, name))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def path(self, *parts):
        return os.path.realpath(os.path.join(self.scratch, *parts))

    def run_probe(self, installed=None, argument=None, env=None, bundled=None):
        record = os.path.join(self.package, "_installed.py")
        if os.path.exists(record):
            os.remove(record)
        # A platform wheel's library: a file beside the module.
        inside = os.path.join(self.package, SONAME)
        if os.path.exists(inside):
            os.remove(inside)
        if bundled is not None:
            shutil.copyfile(bundled, inside)
        if installed is not None:
            with open(record, "w") as f:
                f.write("LIBRARY = %r\n" % os.path.relpath(installed, self.package))
        environment = {k: v for k, v in os.environ.items()
                       if k not in ("VELKAR_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
        environment.update(env or {})
        command = [sys.executable, "-c", PROBE, os.path.dirname(self.package)]
        if argument is not None:
            command.append(argument)
        done = subprocess.run(command, cwd=self.scratch, env=environment, timeout=60,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        out = json.loads(done.stdout.decode())
        self.assertEqual(out["module"], os.path.join(self.package, "__init__.py"))
        return out

    def test_the_first_place_that_names_a_library_wins(self):
        a, b = self.path("a", SONAME), self.path("b", SONAME)
        on_b = {"LD_LIBRARY_PATH": self.path("b")}
        cases = [
            ("argument over all", dict(argument=a, installed=b,
                                       env=dict(on_b, VELKAR_LIBRARY=b)), "argument", a),
            ("environment over record and loader",
             dict(installed=b, env=dict(on_b, VELKAR_LIBRARY=a)), "VELKAR_LIBRARY", a),
            ("environment, relative to the current directory",
             dict(env=dict(on_b, VELKAR_LIBRARY=os.path.join("a", SONAME))),
             "VELKAR_LIBRARY", a),
            ("record over loader", dict(installed=a, env=on_b), "installed", a),
            ("environment over the library beside the module",
             dict(bundled=b, env=dict(on_b, VELKAR_LIBRARY=a)), "VELKAR_LIBRARY", a),
            ("the library beside the module over the loader", dict(bundled=a, env=on_b),
             "bundled", "beside"),
            ("the library beside the module over a record",
             dict(bundled=a, installed=b, env=on_b), "bundled", "beside"),
            ("loader", dict(env=on_b), "loader", b),
            ("an empty variable is unset", dict(env=dict(on_b, VELKAR_LIBRARY="")),
             "loader", b),
        ]
        for what, kwargs, found_by, path in cases:
            with self.subTest(what):
                if path == "beside":
                    path = os.path.join(self.package, SONAME)
                out = self.run_probe(**kwargs)
                self.assertEqual((out.get("found_by"), out.get("path")), (found_by, path), out)
                self.assertEqual(out["version"], "ZAV_K8LIB_V3.00")

    def test_a_path_that_names_nothing_does_not_fall_through(self):
        missing = self.path("missing", SONAME)
        on_b = {"LD_LIBRARY_PATH": self.path("b")}
        cases = [
            ("argument", dict(argument=missing, env=on_b), "no velkar library at " + missing),
            ("environment", dict(env=dict(on_b, VELKAR_LIBRARY=missing)), "VELKAR_LIBRARY"),
            ("install record", dict(installed=missing, env=on_b),
             "installed with is missing: " + missing),
            # A bare name passed by the caller is a file here, not a search.
            ("a bare name", dict(argument=SONAME, env=on_b), "no velkar library at"),
        ]
        for what, kwargs, message in cases:
            with self.subTest(what):
                out = self.run_probe(**kwargs)
                self.assertNotIn("found_by", out)
                self.assertIn(message, out["error"])

    def test_nothing_anywhere(self):
        out = self.run_probe()
        if out["loader_has_one"]:
            # This machine has a velkar library where the loader looks.
            self.assertEqual(out.get("found_by"), "loader", out)
        else:
            for hint in ("library=PATH", "VELKAR_LIBRARY=PATH", SONAME):
                self.assertIn(hint, out["error"])


if __name__ == "__main__":
    unittest.main()
