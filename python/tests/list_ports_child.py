"""Run inside `umockdev-run -d FIXTURE... --` by test_finding: prints, as
JSON, the ports velkar.list_ports() gives and, where pyserial is
installed, the ports serial.tools.list_ports.comports() gives in the same
sandbox.

    list_ports_child.py LIBRARY
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import velkar  # noqa: E402

FIELDS = ("device", "name", "stable_path", "kind", "vid", "pid", "serial_number",
          "manufacturer", "product", "interface", "location", "description", "hwid")
PYSERIAL_FIELDS = ("device", "name", "vid", "pid", "serial_number", "manufacturer", "product",
                   "interface", "location", "description", "hwid")

ports = velkar.list_ports(sys.argv[1])
out = {"velkar": [{f: getattr(p, f) for f in FIELDS} for p in ports],
       "unpacked": [list(p) for p in ports], "pyserial": None}
try:
    import serial.tools.list_ports
except ImportError:
    pass
else:
    out["pyserial"] = [{f: getattr(p, f) for f in PYSERIAL_FIELDS}
                       for p in serial.tools.list_ports.comports()]
print(json.dumps(out))
