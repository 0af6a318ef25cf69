"""Lists the umockdev fixtures with velkar and with pyserial, in the same
sandbox, and compares them field by field.

Run inside `umockdev-run -d FIXTURE... --`:

    compare_listing.py LIST_PROGRAM [VELKAR_TOOL] -- FIXTURE...

umockdev makes each S: line of a fixture a link to an absolute path of its
own sandbox; udev's links are relative (../../ttyUSB0). The links are made
again here as udev makes them, so the listing resolves them as on a real
system.
"""
import json
import os
import subprocess
import sys

import serial.tools.list_ports

args = sys.argv[1:]
split = args.index("--")
programs, fixtures = args[:split], args[split + 1:]
list_program = programs[0]
tool = programs[1] if len(programs) > 1 else None

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


# The fixtures' links, as udev would make them: {link: node}.
links = {}
for path in fixtures:
    node = None
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("P: "):
                node = None
            elif line.startswith("N: "):
                node = line[3:]
            elif line.startswith("S: "):
                links[line[3:]] = node
sandbox_dev = os.path.join(os.environ["UMOCKDEV_DIR"], "dev")
for link, node in links.items():
    where = os.path.join(sandbox_dev, link)
    if os.path.lexists(where):
        os.unlink(where)
    os.symlink("../" * link.count("/") + node, where)

listed = json.loads(subprocess.run([list_program], check=True, capture_output=True,
                                   text=True).stdout)
# The listing as the tool shows it: RF_PORT_* as words, a missing ID as
# null, pyserial's names for the interface string and the hardware ID.
KIND_WORDS = {0: "unknown", 1: "usb", 2: "pci", 3: "builtin", 4: "bluetooth", 5: "virtual"}
velkar = [{"device": p["device"], "stable_path": p["stable_path"],
           "kind": KIND_WORDS[p["kind"]],
           "vid": None if p["vid"] < 0 else p["vid"], "pid": None if p["pid"] < 0 else p["pid"],
           "serial_number": p["serial_number"], "manufacturer": p["manufacturer"],
           "product": p["product"], "interface": p["interface_name"],
           "location": p["location"], "description": p["description"],
           "hwid": p["hardware_id"]} for p in listed]
by_device = {p["device"]: p for p in velkar}
pyserial = {p.device: p for p in serial.tools.list_ports.comports()}

# Where the two differ on purpose, (device, field): (pyserial's, velkar's).
#  - A product-less device with an interface string: pyserial writes
#    "None - <interface>", velkar the interface alone.
#  - A built-in port on the serial-base bus (Linux 6.5 and later): pyserial
#    3.5 knows only the older layout and says "n/a"; velkar names the port
#    and gives the PNP ID of the hardware behind the serial-base devices.
#  - Where the system does not say, velkar gives "" where pyserial gives None.
DIFFERENCES = {
    ("/dev/ttyACM0", "description"): ("None - CDC Abstract Control Model (ACM)",
                                      "CDC Abstract Control Model (ACM)"),
    ("/dev/ttyS2", "description"): ("n/a", "ttyS2"),
    ("/dev/ttyS2", "hwid"): ("n/a", "PNP0501"),
}
# Listed by pyserial, left out by velkar: a serial-base port whose driver
# found no UART ("type" 0); pyserial 3.5 hides only the older layout's.
ONLY_PYSERIAL = {"/dev/ttyS3"}

check(set(pyserial) - ONLY_PYSERIAL == set(by_device),
      "devices: pyserial %s, velkar %s" % (sorted(pyserial), sorted(by_device)))
FIELDS = [("vid", "vid"), ("pid", "pid"), ("serial_number", "serial_number"),
          ("manufacturer", "manufacturer"), ("product", "product"),
          ("location", "location"), ("interface", "interface"),
          ("description", "description"), ("hwid", "hwid")]
compared = 0
for device, p in sorted(pyserial.items()):
    v = by_device.get(device)
    if v is None:
        continue
    for py_field, v_field in FIELDS:
        theirs = getattr(p, py_field)
        ours = v[v_field]
        if (device, v_field) in DIFFERENCES:
            expected_theirs, expected_ours = DIFFERENCES[(device, v_field)]
            check(theirs == expected_theirs and ours == expected_ours,
                  "%s %s: pyserial %r, velkar %r; the named difference is %r, %r"
                  % (device, v_field, theirs, ours, expected_theirs, expected_ours))
            continue
        if theirs is None and isinstance(ours, str):
            theirs = ""
        check(theirs == ours, "%s %s: pyserial %r, velkar %r" % (device, v_field, theirs, ours))
        compared += 1

# What velkar says that pyserial does not: the kind, the stable path, the
# order, and what is left out.
KINDS = {"/dev/ttyS0": "builtin", "/dev/ttyS2": "builtin", "/dev/ttyACM0": "usb"}
for device, v in by_device.items():
    want = KINDS.get(device, "usb" if "ttyUSB" in device else None)
    check(v["kind"] == want, "%s kind: %r, expected %r" % (device, v["kind"], want))
    linked = sorted(l for l, n in links.items() if "/dev/" + n == device)
    by_id = ["/dev/" + l for l in linked if l.startswith("serial/by-id/")]
    by_path = ["/dev/" + l for l in linked if l.startswith("serial/by-path/")]
    want = (by_id or by_path or [""])[0]
    check(v["stable_path"] == want,
          "%s stable path: %r, expected %r" % (device, v["stable_path"], want))
names = [p["device"] for p in velkar]
check(names == ["/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyS2", "/dev/ttyUSB0", "/dev/ttyUSB1",
                "/dev/ttyUSB2", "/dev/ttyUSB3", "/dev/ttyUSB4", "/dev/ttyUSB10"],
      "order: %s" % names)
check("/dev/ttyS1" not in pyserial, "pyserial lists ttyS1, the platform port without a UART")

if tool:
    out = subprocess.run([tool, "ports", "--json"], capture_output=True, text=True)
    check(out.returncode == 0, "velkar ports --json: exit %d, %s" % (out.returncode, out.stderr))
    if out.returncode == 0:
        check(json.loads(out.stdout) == velkar,
              "velkar ports --json differs from rf_list_ports:\n%s" % out.stdout)
    table = subprocess.run([tool, "ports"], capture_output=True, text=True)
    check(table.returncode == 0 and all(n in table.stdout for n in names)
          and "0403:6001" in table.stdout and "AB0002" in table.stdout,
          "velkar ports table:\n%s%s" % (table.stdout, table.stderr))

print("%d ports listed by velkar, %d by pyserial, %d fields compared"
      % (len(velkar), len(pyserial), compared))
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
