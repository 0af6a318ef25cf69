"""Where the CMake install puts the module below its prefix (install_dir.py)."""

import importlib.util
import os
import subprocess
import sys
import sysconfig
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                      "install_dir.py")
_source = importlib.util.spec_from_file_location("install_dir", SCRIPT)
install_dir = importlib.util.module_from_spec(_source)
_source.loader.exec_module(install_dir)

VERSION = "python%d.%d" % sys.version_info[:2]

# Interpreter paths as they are on the systems named.
DEBIAN = ["", "/usr/lib/python311.zip", "/usr/lib/python3.11", "/usr/lib/python3.11/lib-dynload",
          "/usr/local/lib/python3.11/dist-packages", "/usr/lib/python3/dist-packages"]
BUILT = ["", "/opt/py/lib/python311.zip", "/opt/py/lib/python3.11",
         "/opt/py/lib/python3.11/site-packages"]
VENV = ["/usr/lib/python3.11", "/home/u/env/lib/python3.11/site-packages"]


class InstallDirTest(unittest.TestCase):
    def test_the_directory_on_the_path_nearest_the_prefix(self):
        cases = [
            ("/usr", DEBIAN, "lib/python3/dist-packages"),
            ("/usr/", DEBIAN, "lib/python3/dist-packages"),
            ("/usr/local", DEBIAN, "lib/python3.11/dist-packages"),
            ("/opt/velkar", DEBIAN, None),
            ("/us", DEBIAN, None),                    # a prefix of a name is not a parent
            ("/opt/py", BUILT, "lib/python3.11/site-packages"),
            ("/home/u/env", VENV, "lib/python3.11/site-packages"),
            ("/", ["/usr/lib/python3/dist-packages"], "usr/lib/python3/dist-packages"),
            ("/usr", ["lib/python3/dist-packages"], None),  # relative entries say nothing
        ]
        for prefix, path, expected in cases:
            with self.subTest(prefix=prefix, path=path):
                found = install_dir.on_path(prefix, path)
                self.assertEqual(found if found is None else found.replace(os.sep, "/"),
                                 expected)

    def test_the_layout_below_any_prefix(self):
        self.assertEqual(install_dir.layout("/opt/velkar").replace(os.sep, "/"),
                         "lib/%s/site-packages" % VERSION)

    def test_as_a_program_for_this_python(self):
        # This interpreter's own library directory is on its path.
        purelib = sysconfig.get_paths()["purelib"]
        prefix = os.path.dirname(os.path.dirname(os.path.dirname(purelib)))
        self.assertIn(purelib, sys.path)
        done = subprocess.run([sys.executable, SCRIPT, prefix], stdout=subprocess.PIPE,
                              timeout=60)
        self.assertEqual(done.returncode, 0)
        self.assertEqual(os.path.realpath(os.path.join(prefix, done.stdout.decode().strip())),
                         os.path.realpath(purelib))
        nowhere = subprocess.run([sys.executable, SCRIPT, "/nonexistent/prefix"],
                                 stdout=subprocess.PIPE, timeout=60)
        self.assertEqual((nowhere.returncode, nowhere.stdout), (1, b""))
        usage = subprocess.run([sys.executable, SCRIPT], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(usage.returncode, 2)


if __name__ == "__main__":
    unittest.main()
