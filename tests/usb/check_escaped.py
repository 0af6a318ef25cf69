"""The tool's port listing of a USB adapter whose strings hold terminal
escapes (hostile/escape-strings.umockdev: ESC ] 0 ; ... BEL, ESC [ 2 J, a
C1 CSI, a byte that is not UTF-8, DEL and a C0 control, beside a printable
"café"). Run inside `umockdev-run -d FIXTURE --` (run-listing.sh --escaped):

    check_escaped.py VELKAR_TOOL

The table must show every control as \\xHH and keep the printable text;
--json must carry the same strings, escaped as JSON escapes them.
"""
import json
import subprocess
import sys

tool = sys.argv[1]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


table = subprocess.run([tool, "ports"], capture_output=True)
check(table.returncode == 0, "velkar ports: exit %d, %r" % (table.returncode, table.stderr))
out = table.stdout
# Nothing a terminal would obey: no C0 control but the line ends, no DEL,
# no C1 control, nothing that is not UTF-8.
text = out.decode("utf-8", errors="replace")
check("\ufffd" not in text, "the table is not UTF-8: %r" % out)
bad = [c for c in text if (ord(c) < 0x20 and c != "\n") or 0x7F <= ord(c) <= 0x9F]
check(not bad, "the table holds controls %r: %r" % (bad, out))
for shown in ["Evil\\x1B]0;owned\\x07\\x1B[2J\\xC2\\x9B\\xFF caf\u00e9", "S\\x1B[31m"]:
    check(shown in text, "the table does not show %r:\n%s" % (shown, text))

listed = subprocess.run([tool, "ports", "--json"], capture_output=True)
check(listed.returncode == 0, "velkar ports --json: exit %d" % listed.returncode)
check(all(b < 0x80 for b in listed.stdout), "--json is not ASCII: %r" % listed.stdout)
check(not any(b < 0x20 and b != 0x0A for b in listed.stdout),
      "--json holds a raw control: %r" % listed.stdout)
ports = json.loads(listed.stdout)
check(len(ports) == 1, "one port expected: %r" % ports)
if ports:
    p = ports[0]
    # The byte that is not UTF-8 is replaced; every control stays as sent.
    check(p["product"] == "Evil\x1b]0;owned\x07\x1b[2J\x9b\ufffd caf\u00e9",
          "product: %r" % p["product"])
    check(p["manufacturer"] == "M\x7f\x01", "manufacturer: %r" % p["manufacturer"])
    check(p["serial_number"] == "S\x1b[31m", "serial: %r" % p["serial_number"])

for f in failures:
    print("FAIL:", f)
if not failures:
    print("the listing's device strings reach the terminal escaped")
sys.exit(1 if failures else 0)
