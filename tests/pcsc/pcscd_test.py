#!/usr/bin/python3
"""The PC/SC reader driver loaded by Debian's pcscd, used through pyscard
and pcsc_scan, with velkar-sim on a pseudo-terminal as the reader.

Each case runs in a private mount namespace with a tmpfs on /run/pcscd, so
the pcscd it starts has a socket of its own and a system pcscd is never
touched; the reader.conf folder is the case's own too.

    pcscd_test.py --sim VELKAR_SIM --driver LIBIFD --library LIBVELKAR CASE

Exit status 0 when the case passed, 77 when it cannot run here (no
permission for a mount namespace), 1 otherwise.
"""
import argparse
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
READY_BOUND_S = 30.0  # pcscd starting and the driver starting the reader
ATR_1K = bytes.fromhex("3B8F8001804F0CA000000306030001000000006A")
SERIAL = bytes.fromhex("78563412")  # the simulator's fresh card
KEY = "FF FF FF FF FF FF"


def die(message):
    print("FAIL:", message, flush=True)
    raise SystemExit(1)


def check(condition, message):
    if not condition:
        die(message)


class Sim:
    """velkar-sim on a pty, behind a link that outlives one run of it."""

    def __init__(self, path, link, trace, extra=()):
        self.path, self.link, self.trace, self.extra = path, link, trace, list(extra)
        self.proc = None
        self.start()

    def start(self):
        err = open(self.trace, "ab")
        self.proc = subprocess.Popen([self.path, "--link", self.link, "--trace"] + self.extra,
                                     stdout=subprocess.PIPE, stderr=err)
        err.close()
        line = self.proc.stdout.readline().decode().strip()
        check(line.startswith("/dev/"), "velkar-sim did not start: %r" % line)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


class World:
    """Simulated readers, a reader.conf folder and pcscd, in a scratch folder."""

    def __init__(self, args, readers=1, sim_extra=()):
        self.args = args
        self.dir = tempfile.mkdtemp(prefix="velkar-pcsc.")
        self.sims = []
        conf = os.path.join(self.dir, "reader.conf.d")
        os.mkdir(conf)
        with open(os.path.join(conf, "velkar"), "w") as f:
            for i in range(readers):
                link = os.path.join(self.dir, "reader%d" % i)
                self.sims.append(Sim(args.sim, link, os.path.join(self.dir, "sim%d.trace" % i),
                                     sim_extra))
                f.write('FRIENDLYNAME "velkar sim %d"\nDEVICENAME %s\nLIBPATH %s\nCHANNELID 0\n\n'
                        % (i, link, args.driver))
        self.log = os.path.join(self.dir, "pcscd.log")
        with open(self.log, "wb") as log:
            self.pcscd = subprocess.Popen(["pcscd", "--foreground", "--debug", "--apdu",
                                           "--config", conf], stdout=log, stderr=log)
        self.context = None
        self.readers = self.wait_for_readers(readers)

    def wait_for_readers(self, count):
        from smartcard import scard
        deadline = time.monotonic() + READY_BOUND_S
        while time.monotonic() < deadline:
            check(self.pcscd.poll() is None, "pcscd exited with %s" % self.pcscd.returncode)
            if self.context is None:
                hr, ctx = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
                if hr == scard.SCARD_S_SUCCESS:
                    self.context = ctx
            if self.context is not None:
                hr, readers = scard.SCardListReaders(self.context, [])
                if hr == scard.SCARD_S_SUCCESS and len(readers) >= count:
                    return readers
            time.sleep(0.05)
        die("pcscd listed no %d readers within %.0f s" % (count, READY_BOUND_S))

    def close(self, failed):
        from smartcard import scard
        if self.context is not None:
            scard.SCardReleaseContext(self.context)
        if self.pcscd.poll() is None:
            self.pcscd.terminate()
            try:
                self.pcscd.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.pcscd.kill()
                self.pcscd.wait()
        for s in self.sims:
            s.stop()
        if failed:
            with open(self.log, errors="replace") as f:
                print("---- pcscd log (last lines)\n" + "".join(f.readlines()[-60:]))
        shutil.rmtree(self.dir, ignore_errors=True)

    def trace(self, i=0):
        with open(self.sims[i].trace, errors="replace") as f:
            return f.read()


class Card:
    """A shared connection to the card in one reader."""

    def __init__(self, world, reader=0):
        from smartcard import scard
        self.scard = scard
        hr, self.handle, self.protocol = scard.SCardConnect(
            world.context, world.readers[reader], scard.SCARD_SHARE_SHARED,
            scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1)
        check(hr == scard.SCARD_S_SUCCESS, "SCardConnect: %s" % scard.SCardGetErrorMessage(hr))

    def send(self, hex_apdu):
        hr, response = self.scard.SCardTransmit(self.handle, self.protocol,
                                                list(bytes.fromhex(hex_apdu)))
        check(hr == self.scard.SCARD_S_SUCCESS,
              "SCardTransmit %s: %s" % (hex_apdu, self.scard.SCardGetErrorMessage(hr)))
        return bytes(response)

    def expect(self, hex_apdu, hex_response):
        got = self.send(hex_apdu)
        want = bytes.fromhex(hex_response)
        check(got == want, "%s gave %s, not %s" % (hex_apdu, got.hex(" "), want.hex(" ")))

    def authenticate(self, block, slot=0, key=KEY):
        self.expect("FF 82 00 %02X 06 %s" % (slot, key), "90 00")
        self.expect("FF 86 00 00 05 01 00 %02X 60 %02X" % (block, slot), "90 00")

    def atr(self):
        hr, _, _, _, atr = self.scard.SCardStatus(self.handle)
        check(hr == self.scard.SCARD_S_SUCCESS, "SCardStatus")
        return bytes(atr)

    def close(self):
        self.scard.SCardDisconnect(self.handle, self.scard.SCARD_LEAVE_CARD)


def wait_state(world, reader, mask, bound_s):
    """Waits for the reader's state to have a bit of `mask`; the time it took."""
    from smartcard import scard
    start = time.monotonic()
    state = scard.SCARD_STATE_UNAWARE
    while time.monotonic() - start < bound_s:
        hr, states = scard.SCardGetStatusChange(world.context, 250,
                                                [(world.readers[reader], state)])
        if hr == scard.SCARD_S_SUCCESS:
            state = states[0][1] & ~scard.SCARD_STATE_CHANGED
            if state & mask:
                return time.monotonic() - start
        elif hr != scard.SCARD_E_TIMEOUT:
            time.sleep(0.05)
    die("reader state %#x never had %#x within %.0f s" % (state, mask, bound_s))


# ---- the cases

def case_readers(world):
    check(world.readers == ["velkar sim 0 00 00"], "readers: %r" % world.readers)
    from smartcard import scard
    wait_state(world, 0, scard.SCARD_STATE_PRESENT, 10)
    card = Card(world)
    check(card.atr() == ATR_1K, "ATR %s" % card.atr().hex(" "))
    card.close()


def case_commands(world):
    card = Card(world)
    card.expect("FF CA 00 00 00", SERIAL.hex() + "9000")
    card.expect("FF CA 01 00 00", "6A 81")
    card.expect("FF B0 00 04 10", "69 82")           # nothing authenticated yet
    card.authenticate(4)
    card.expect("FF B0 00 04 10", "00" * 16 + "90 00")
    data = "00112233445566778899AABBCCDDEEFF"
    card.expect("FF D6 00 04 10 " + data, "90 00")
    card.expect("FF B0 00 04 10", data + "9000")
    card.expect("FF B0 00 08 10", "69 82")           # sector 2 is not authenticated
    card.expect("FF D6 00 08 10 " + data, "69 82")
    card.expect("FF B0 00 40 10", "6A 82")           # a 1 KiB card ends at block 63
    card.expect("FF B0 00 04 08", "67 00")
    card.expect("FF CA 02 00 00", "6B 00")
    card.expect("FF 00 00 00 00", "6D 00")
    card.expect("00 A4 04 00 00", "6E 00")
    card.expect("FF 86 00 00 05 01 00 04 60 03", "69 86")  # an empty key slot
    # A wrong key, then the right one in the same session.
    card.expect("FF 82 00 01 06 00 00 00 00 00 00", "90 00")
    card.expect("FF 86 00 00 05 01 00 08 60 01", "63 00")
    card.expect("FF B0 00 04 10", "69 82")           # the failed key ended the authentication
    card.authenticate(8)
    card.expect("FF B0 00 08 10", "00" * 16 + "90 00")
    card.close()


def case_values(world):
    card = Card(world)
    card.authenticate(5)
    card.expect("FF D7 00 05 05 00 00 00 03 E8", "90 00")   # store 1000
    card.expect("FF D7 00 05 05 01 00 00 00 19", "90 00")   # + 25
    card.expect("FF D7 00 05 05 02 00 00 01 F4", "90 00")   # - 500
    card.expect("FF B1 00 05 04", "00 00 02 0D 90 00")      # 525
    card.expect("FF D7 00 05 02 03 06", "90 00")            # restored into block 6
    card.expect("FF B1 00 06 04", "00 00 02 0D 90 00")
    card.expect("FF D7 00 07 05 00 00 00 00 01", "69 86")   # never a trailer
    card.expect("FF B1 00 04 04", "63 00")                  # block 4 holds no value
    card.expect("FF D7 00 05 05 09 00 00 00 01", "6A 81")
    card.close()


def case_control(world):
    from smartcard import scard
    hr, handle, _ = scard.SCardConnect(world.context, world.readers[0], scard.SCARD_SHARE_DIRECT, 0)
    check(hr == scard.SCARD_S_SUCCESS, "direct connect: %s" % scard.SCardGetErrorMessage(hr))

    def control(code, data):
        return scard.SCardControl(handle, scard.SCARD_CTL_CODE(code), list(data))

    hr, status = control(3502, b"")
    check(hr == 0 and len(status) == 14, "status: %#x %r" % (hr & 0xFFFFFFFF, status))
    beeps = status[12] | status[13] << 8
    hr, out = control(3500, b"\x00\xC8")                    # 200 ms
    check(hr == 0 and out == [], "beep: %#x" % (hr & 0xFFFFFFFF))
    hr, status = control(3502, b"")
    check(hr == 0 and (status[12] | status[13] << 8) == beeps + 1, "beep not counted: %r" % status)
    hr, _ = control(3501, b"12.5")
    check(hr == 0, "display: %#x" % (hr & 0xFFFFFFFF))
    check("A7 06 31 20 20 01 12 05 86" in world.trace(), "the display frame is not in the trace")
    hr, features = control(3400, b"")
    check(hr == 0 and features == [], "feature list: %#x %r" % (hr & 0xFFFFFFFF, features))
    hr, _ = control(3599, b"")
    check(hr == scard.SCARD_E_UNSUPPORTED_FEATURE, "an unknown control code: %#x" % (hr & 0xFFFFFFFF))
    hr, _ = control(3500, b"\x01")
    check(hr != 0, "a beep of one byte succeeded")
    scard.SCardDisconnect(handle, scard.SCARD_LEAVE_CARD)


def case_card_out_in(world):
    from smartcard import scard
    wait_state(world, 0, scard.SCARD_STATE_PRESENT, 10)
    world.sims[0].signal(signal.SIGUSR2)
    took = wait_state(world, 0, scard.SCARD_STATE_EMPTY, 5)
    print("card out seen after %.2f s" % took)
    world.sims[0].signal(signal.SIGUSR1)
    took = wait_state(world, 0, scard.SCARD_STATE_PRESENT, 5)
    print("card in seen after %.2f s" % took)
    card = Card(world)
    card.expect("FF CA 00 00 00", SERIAL.hex() + "9000")
    card.close()


def case_session_survives_polls(world):
    card = Card(world)
    card.authenticate(4)
    card.expect("FF D6 00 05 10 " + "5A" * 16, "90 00")
    polls_before = world.trace().count("<- A7 01 11 B7")
    time.sleep(3.0)  # the time the session must last, not a wait for an event
    polls = world.trace().count("<- A7 01 11 B7") - polls_before
    check(polls >= 3, "only %d presence polls in 3 s" % polls)
    card.expect("FF B0 00 05 10", "5A" * 16 + "9000")
    print("%d presence polls during the session" % polls)
    card.close()


def case_reader_gone_and_back(world):
    from smartcard import scard
    card = Card(world)
    card.authenticate(4)
    sim = world.sims[0]
    sim.stop()
    hr, response = scard.SCardTransmit(card.handle, card.protocol, list(bytes.fromhex("FF B0 00 04 10")))
    check(hr != scard.SCARD_S_SUCCESS, "a command to a reader that is gone succeeded: %r" % response)
    card.close()
    # pcscd no longer sees a card while the reader is gone.
    deadline = time.monotonic() + 10
    while True:
        hr, states = scard.SCardGetStatusChange(world.context, 0, [(world.readers[0], 0)])
        if hr == 0 and not states[0][1] & scard.SCARD_STATE_PRESENT:
            break
        check(time.monotonic() < deadline, "the card still shows while the reader is gone")
        time.sleep(0.1)
    sim.start()
    took = wait_state(world, 0, scard.SCARD_STATE_PRESENT, 15)
    print("reader back, card seen after %.2f s" % took)
    card = Card(world)
    card.expect("FF CA 00 00 00", SERIAL.hex() + "9000")
    card.close()


def case_two_readers(world):
    """Two readers at once, each with its own card session."""
    errors = []

    def work(i):
        try:
            card = Card(world, i)
            card.authenticate(4 * (i + 1))
            for n in range(10):
                data = ("%02X" % (16 * i + n)) * 16
                card.expect("FF D6 00 %02X 10 %s" % (4 * (i + 1), data), "90 00")
                card.expect("FF B0 00 %02X 10" % (4 * (i + 1)), data + "9000")
            card.close()
        except SystemExit:
            errors.append(i)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check(not errors, "readers %r failed" % errors)


def case_pcsc_scan(world):
    out = subprocess.run(["pcsc_scan", "-r"], capture_output=True, text=True, timeout=30).stdout
    check("velkar sim 0 00 00" in out, "pcsc_scan -r: %s" % out)
    # pcsc_scan runs until stopped: it is given the time to show the card.
    proc = subprocess.Popen(["pcsc_scan", "-n"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    want = ATR_1K.hex(" ").upper()
    seen = []
    done = threading.Event()

    def read():
        for line in proc.stdout:
            seen.append(line)
            if want in line:
                done.set()
                return

    threading.Thread(target=read, daemon=True).start()
    found = done.wait(20)
    proc.terminate()
    proc.wait(timeout=10)
    check(found, "pcsc_scan did not show the card's ATR:\n" + "".join(seen))


def case_bench(world, args):
    """READ BINARY through pcscd against rf_read on the same reader."""
    n = args.count
    lib = ctypes.CDLL(args.library)
    sim = world.sims[0]
    card = Card(world)
    card.authenticate(4)
    t = time.perf_counter()
    for _ in range(n):
        card.send("FF B0 00 04 10")
    through_pcscd = (time.perf_counter() - t) / n
    card.close()
    # The same reader directly: pcscd lets go of it first.
    world.pcscd.terminate()
    world.pcscd.wait(timeout=10)
    h = lib.rf_init_device(sim.link.encode(), 19200)
    check(h >= 0, "rf_init_device: %d" % h)
    serial = ctypes.c_uint()
    key = (ctypes.c_ubyte * 6)(*([0xFF] * 6))
    check(lib.rf_card(h, 1, ctypes.byref(serial)) == 0, "rf_card")
    check(lib.rf_load_key(h, 0, 1, key) == 0 and lib.rf_authentication(h, 0, 1) == 0, "auth")
    buf = (ctypes.c_ubyte * 16)()
    t = time.perf_counter()
    for _ in range(n):
        check(lib.rf_read(h, 4, buf) == 0, "rf_read")
    direct = (time.perf_counter() - t) / n
    lib.rf_exit(h)
    print("READ BINARY through pcscd: %.3f ms; rf_read: %.3f ms; ratio %.3f (%d reads, %s)"
          % (through_pcscd * 1e3, direct * 1e3, through_pcscd / direct, n,
             "wire time" if args.wire_time else "no wire time"))


CASES = {
    "readers": (1, case_readers),
    "commands": (1, case_commands),
    "values": (1, case_values),
    "control": (1, case_control),
    "card_out_in": (1, case_card_out_in),
    "session_survives_polls": (1, case_session_survives_polls),
    "reader_gone_and_back": (1, case_reader_gone_and_back),
    "two_readers": (2, case_two_readers),
    "pcsc_scan": (1, case_pcsc_scan),
    "bench": (1, None),
}


def in_namespace(args):
    # A tmpfs of this namespace's own on pcscd's fixed socket folder.
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run/pcscd"], check=True)
    readers, run = CASES[args.case]
    extra = ["--wire-time"] if args.wire_time else []
    world = World(args, readers, extra)
    failed = True
    try:
        if args.case == "bench":
            case_bench(world, args)
        else:
            run(world)
        failed = False
    finally:
        world.close(failed)
    print("PASS:", args.case)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sim", required=True)
    p.add_argument("--driver", required=True)
    p.add_argument("--library", default="")
    p.add_argument("--count", type=int, default=500)
    p.add_argument("--wire-time", action="store_true")
    p.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("case", choices=sorted(CASES))
    args = p.parse_args()
    if args.inside:
        in_namespace(args)
        return
    for tool in ("pcscd", "unshare", "mount"):
        check(shutil.which(tool), "%s is not installed (Debian: pcscd, util-linux, mount)" % tool)
    try:
        import smartcard.scard  # noqa: F401
    except ImportError:
        die("pyscard is not installed for %s (Debian: python3-pyscard)" % sys.executable)
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        print("SKIP: no mount namespace here (unshare -m: %s)" % probe.stderr.strip())
        raise SystemExit(SKIP)
    if not os.path.isdir("/run/pcscd"):
        os.makedirs("/run/pcscd", exist_ok=True)  # the mount point; left empty
    cmd = ["unshare", "-m", "--propagation", "private", sys.executable, os.path.abspath(__file__),
           "--inside"] + sys.argv[1:]
    raise SystemExit(subprocess.run(cmd).returncode)


if __name__ == "__main__":
    main()
