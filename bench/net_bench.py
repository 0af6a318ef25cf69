#!/usr/bin/python3
"""The status exchange through ser2net: the library against pyserial.

Starts one velkar-sim per accepter and one ser2net in front of them, on
127.0.0.1 and on ports picked free, with five accepters:

  rfc2217, chardelay off   telnet(rfc2217),tcp,...  options: chardelay: false
  rfc2217, chardelay on    the same with ser2net's default character delay
  socket, chardelay off    a raw tcp,... accepter
  socket, chardelay on
  rfc2217, chardelay off, tcp(nodelay)
                           the first with TCP_NODELAY on ser2net's side:
                           ser2net leaves Nagle's algorithm on, and so holds
                           back the end of a reply it sends in two parts
                           until the client acknowledges the first part

and on each of them times the same status exchange made two ways:

  library   rf_get_status through rfc2217://127.0.0.1:PORT (or socket://),
            the port opened with rf_open_device(url, 9600), called through
            ctypes on libvelkar.so (the call itself adds 1 to 2
            microseconds, counted against the library);
  pyserial  serial.serial_for_url(url, baudrate=9600, timeout=1), then per
            exchange reset_input_buffer() (the purge the library makes at the
            start of every command), write A7 01 11 B7, read the 19-byte
            answer. The rfc2217 URL carries ?ign_set_control: ser2net cannot
            set modem lines on a pty, and without it pyserial fails at open
            waiting for that answer.

In rounds: in each round every accepter gets a block of library exchanges
and a block of pyserial exchanges, each on a connection opened afresh
(ser2net takes one connection per accepter), the one that goes first
alternating, so that a change in the machine's load reaches all alike.
Every exchange checks its answer (the library's result, pyserial's frame
and its check byte), and every round that the two got the same 14 status
bytes. Prints min, median, p90 (nearest rank), mean, max and the count of
exchanges more than 20 ms over the median, per client and accepter; the
ratio; and whether the library's median through rfc2217 with the character
delay off is within 2 ms and at least 10 times below pyserial's.

ser2net and the simulators are stopped by their process ids when done.
Run it with Debian's python3 (/usr/bin/python3), which has python3-serial.

usage: net_bench.py --lib build/DIR/libvelkar.so --sim build/DIR/sim/velkar-sim
                    [--rounds R] [--lib-block N] [--py-block N]
"""

import argparse
import ctypes
import math
import os
import platform
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

try:
    import serial
except ImportError:
    sys.exit("net_bench.py: pyserial is missing (Debian: python3-serial; run with /usr/bin/python3)")

REQUEST = bytes([0xA7, 0x01, 0x11, 0xB7])
ANSWER = 19  # A7 L, status, code, 14 status bytes, check
BAUD = 9600
LIMIT_US = 2000.0
MIN_RATIO = 10.0

# (name, URL scheme, ser2net accepter kind, chardelay)
ACCEPTERS = [
    ("rfc2217, chardelay off", "rfc2217", "telnet(rfc2217),tcp", False),
    ("rfc2217, chardelay on", "rfc2217", "telnet(rfc2217),tcp", True),
    ("socket, chardelay off", "socket", "tcp", False),
    ("socket, chardelay on", "socket", "tcp", True),
    ("rfc2217, chardelay off, tcp(nodelay)", "rfc2217", "telnet(rfc2217),tcp(nodelay)", False),
]
# An exchange this much slower than the median waited for something other than
# the reader and ser2net's work.
STALL_US = 20000.0


class Failure(Exception):
    pass


def percentile(values, p):
    """The smallest sample that at least p percent of the samples do not exceed."""
    v = sorted(values)
    rank = min(max(math.ceil(p / 100.0 * len(v)), 1), len(v))
    return v[rank - 1]


def free_ports(n):
    socks = []
    try:
        for _ in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def listening_inodes(port):
    """Inodes of the sockets listening on 127.0.0.1:port."""
    want = "0100007F:%04X" % port
    inodes = set()
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[1] == want and fields[3] == "0A":
                inodes.add(fields[9])
    return inodes


def owns_listener(pid, port):
    """Whether process pid holds the socket listening on 127.0.0.1:port, so
    that a port another program took meanwhile is not mistaken for ours."""
    inodes = listening_inodes(port)
    fd_dir = "/proc/%d/fd" % pid
    try:
        for fd in os.listdir(fd_dir):
            try:
                link = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if link.startswith("socket:[") and link[8:-1] in inodes:
                return True
    except OSError:
        pass
    return False


def stop(proc):
    """Stops a process we started, by its id."""
    if proc is None or proc.poll() is not None:
        return
    os.kill(proc.pid, signal.SIGTERM)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()


def start_sim(sim_path):
    proc = subprocess.Popen([sim_path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    pty = proc.stdout.readline().strip()
    if not pty.startswith("/dev/"):
        stop(proc)
        raise Failure("velkar-sim printed no terminal path: %r" % pty)
    return proc, pty


def start_ser2net(ser2net, tmp, ptys):
    """Starts ser2net with the accepters on free ports. Returns the process
    and the port of each accepter."""
    for _ in range(3):
        ports = free_ports(len(ACCEPTERS))
        config = os.path.join(tmp, "ser2net.yaml")
        with open(config, "w") as f:
            for i, ((_, _, kind, delay), port, pty) in enumerate(zip(ACCEPTERS, ports, ptys)):
                f.write("connection: &bench%d\n" % i)
                f.write("  accepter: %s,127.0.0.1,%d\n" % (kind, port))
                f.write("  connector: serialdev,%s,%dn81,local\n" % (pty, BAUD))
                f.write("  options:\n")
                f.write("    chardelay: %s\n" % ("true" if delay else "false"))
        log = open(os.path.join(tmp, "ser2net.log"), "w")
        proc = subprocess.Popen(
            [ser2net, "-n", "-c", config, "-P", os.path.join(tmp, "ser2net.pid")],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and proc.poll() is None:
            if all(owns_listener(proc.pid, p) for p in ports):
                return proc, ports
            time.sleep(0.02)
        stop(proc)  # a port taken meanwhile, or ser2net refused the configuration: try new ports
    with open(os.path.join(tmp, "ser2net.log")) as f:
        raise Failure("ser2net did not listen on its ports:\n" + f.read())


def load_library(path):
    lib = ctypes.CDLL(path)
    lib.rf_open_device.argtypes = [ctypes.c_char_p, ctypes.c_int]
    lib.rf_open_device.restype = ctypes.c_int
    lib.rf_get_status.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_ubyte)]
    lib.rf_get_status.restype = ctypes.c_int
    lib.rf_exit.argtypes = [ctypes.c_int]
    lib.rf_exit.restype = ctypes.c_int
    return lib


def library_block(lib, url, n, times):
    """n exchanges through the library on a fresh handle; returns the status
    bytes of the last."""
    h = lib.rf_open_device(url.encode(), BAUD)
    if h < 0:
        raise Failure("rf_open_device(%s) gave %d" % (url, h))
    status = (ctypes.c_ubyte * 14)()
    get, clock = lib.rf_get_status, time.perf_counter_ns
    try:
        for _ in range(n):
            t0 = clock()
            r = get(h, status)
            t1 = clock()
            if r != 0:
                raise Failure("rf_get_status through %s gave %d" % (url, r))
            times.append((t1 - t0) / 1000.0)
    finally:
        lib.rf_exit(h)
    return bytes(status)


def sound_answer(a):
    x = 0
    for b in a[:-1]:
        x ^= b
    return len(a) == ANSWER and a[0] == 0xA7 and a[1] == ANSWER - 3 and a[2] == 0 and a[3] == 0x11 \
        and x == a[-1]


def pyserial_block(url, n, times):
    """n exchanges through pyserial on a fresh connection; returns the status
    bytes of the last."""
    port = serial.serial_for_url(url, baudrate=BAUD, timeout=1)
    clock = time.perf_counter_ns
    try:
        for _ in range(n):
            t0 = clock()
            port.reset_input_buffer()
            port.write(REQUEST)
            a = port.read(ANSWER)
            t1 = clock()
            if not sound_answer(a):
                raise Failure("pyserial through %s got %s" % (url, a.hex(" ")))
            times.append((t1 - t0) / 1000.0)
    finally:
        port.close()
    return a[4:ANSWER - 1]


def url_of(scheme, port, pyserial):
    url = "%s://127.0.0.1:%d" % (scheme, port)
    if pyserial and scheme == "rfc2217":
        url += "?ign_set_control"
    return url


def measure(lib, ports, rounds, lib_n, py_n):
    results = {name: {"library": [], "pyserial": []} for name, _, _, _ in ACCEPTERS}
    for r in range(rounds):
        for i, (name, scheme, _, _) in enumerate(ACCEPTERS):
            order = ["library", "pyserial"]
            if (r + i) % 2 == 1:
                order.reverse()
            got = {}
            for who in order:
                if who == "library":
                    got[who] = library_block(lib, url_of(scheme, ports[i], False), lib_n,
                                             results[name][who])
                else:
                    got[who] = pyserial_block(url_of(scheme, ports[i], True), py_n,
                                              results[name][who])
                # Untimed: ser2net lets the device go before it takes the next connection.
                time.sleep(0.05)
            if got["library"] != got["pyserial"]:
                raise Failure("%s: the library read status %s, pyserial %s" %
                              (name, got["library"].hex(" "), got["pyserial"].hex(" ")))
        print("round %d of %d done" % (r + 1, rounds), file=sys.stderr)
    return results


def ser2net_version(ser2net):
    try:
        out = subprocess.run([ser2net, "-v"], capture_output=True, text=True, timeout=5)
        return out.stdout.strip().split()[-1]
    except (OSError, subprocess.SubprocessError, IndexError):
        return "?"


def report(results, rounds, lib_n, py_n, ser2net, load_before, load_after):
    print("\n## Status exchange through ser2net: library against pyserial\n")
    print("ser2net %s, pyserial %s, Python %s; %d rounds of %d library and %d pyserial exchanges "
          "per accepter; nproc %d; load average %.2f before, %.2f after.\n" %
          (ser2net_version(ser2net), serial.__version__, platform.python_version(), rounds, lib_n,
           py_n, os.cpu_count(), load_before, load_after))
    print("| accepter | client | exchanges | min (us) | median (us) | p90 (us) | mean (us) | "
          "max (us) | over median + %.0f ms |" % (STALL_US / 1000))
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for name, _, _, _ in ACCEPTERS:
        for who in ("library", "pyserial"):
            v = results[name][who]
            label = "library: rf_get_status" if who == "library" else \
                "pyserial: reset_input_buffer, write, read"
            print("| %s | %s | %d | %.1f | %.1f | %.1f | %.1f | %.1f | %d |" %
                  (name, label, len(v), min(v), statistics.median(v), percentile(v, 90),
                   statistics.mean(v), max(v),
                   sum(1 for x in v if x > statistics.median(v) + STALL_US)))
    print("\n| accepter | pyserial / library, median | pyserial / library, p90 |")
    print("|---|---:|---:|")
    for name, _, _, _ in ACCEPTERS:
        lib_v, py_v = results[name]["library"], results[name]["pyserial"]
        print("| %s | %.1f | %.1f |" % (name, statistics.median(py_v) / statistics.median(lib_v),
                                       percentile(py_v, 90) / percentile(lib_v, 90)))
    lib_v = results[ACCEPTERS[0][0]]["library"]
    py_v = results[ACCEPTERS[0][0]]["pyserial"]
    med, ratio = statistics.median(lib_v), statistics.median(py_v) / statistics.median(lib_v)
    print("\nThrough rfc2217 with the character delay off: the library's median %.1f us is %s "
          "%.0f us (mean %.1f us); pyserial's median is %.1f times the library's, %s %.0f." %
          (med, "within" if med <= LIMIT_US else "OVER", LIMIT_US, statistics.mean(lib_v), ratio,
           "at least" if ratio >= MIN_RATIO else "BELOW", MIN_RATIO))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--lib", required=True, help="libvelkar.so")
    ap.add_argument("--sim", required=True, help="velkar-sim")
    ap.add_argument("--ser2net", default=shutil.which("ser2net") or "/usr/sbin/ser2net")
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--lib-block", type=int, default=200, help="library exchanges per round")
    ap.add_argument("--py-block", type=int, default=20,
                    help="pyserial exchanges per round (each takes about 50 ms through rfc2217)")
    args = ap.parse_args()
    if min(args.rounds, args.lib_block, args.py_block) < 1:
        ap.error("--rounds, --lib-block and --py-block must be at least 1")
    if not os.path.exists(args.ser2net):
        sys.exit("net_bench.py: ser2net is not installed (Debian: ser2net)")

    # A signal ends the run through the finally below, which stops what we started.
    def on_signal(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    lib = load_library(args.lib)
    sims, ser2net = [], None
    tmp = tempfile.mkdtemp(prefix="velkar-netbench-")
    try:
        ptys = []
        for _ in ACCEPTERS:
            proc, pty = start_sim(args.sim)
            sims.append(proc)
            ptys.append(pty)
        ser2net, ports = start_ser2net(args.ser2net, tmp, ptys)
        load_before = os.getloadavg()[0]
        results = measure(lib, ports, args.rounds, args.lib_block, args.py_block)
        load_after = os.getloadavg()[0]
        report(results, args.rounds, args.lib_block, args.py_block, args.ser2net, load_before,
               load_after)
    except (Failure, serial.SerialException, OSError) as e:
        print("net_bench.py: %s" % e, file=sys.stderr)
        return 1
    finally:
        stop(ser2net)
        for proc in sims:
            stop(proc)
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
