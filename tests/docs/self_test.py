#!/usr/bin/env python3
"""The examples checker finds each kind of stale example in tests/docs/stale
and passes the one that holds."""
import subprocess
import sys
from pathlib import Path

here = Path(__file__).resolve().parent
r = subprocess.run([sys.executable, str(here / "check_examples.py"), "--root", str(here / "stale")]
                   + sys.argv[1:], capture_output=True, text=True, timeout=300)
print(r.stdout + r.stderr)
expected = [
    "README.md:4: `velkar --sim card` printed",       # output that changed
    "README.md:10: `velkar --sim read 999` exited 2, not 0",
    "README.md:15: `velkar --device /dev/ttyUSB0 --keys keys.txt dump -o card.mfd`: the options are wrong",
    "README.md:19: a velkar example marked neither run nor hardware",
    "README.md:23: a velkar command in an indented block",
    "README.md:25: a link to docs/gone.md, which is not there",
    "README.md:25: a link to docs/fine.md#no-such-part, a heading that is not there",
]
missing = [e for e in expected if e not in r.stdout]
fails = [l for l in r.stdout.splitlines() if l.startswith("FAIL ")]
ok = r.returncode == 1 and not missing and len(fails) == len(expected) and "docs/fine.md:" not in r.stdout
for m in missing:
    print("not found: " + m)
sys.exit(0 if ok else 1)
