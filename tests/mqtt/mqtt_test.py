#!/usr/bin/python3
"""velkar watch --mqtt against the real components: Debian's mosquitto on
127.0.0.1 and a free port (persistence on, so the central side's session
survives the broker's restart), paho's client as the central side, velkar-sim
on a pseudo-terminal as the reader (card in and out by SIGUSR1/SIGUSR2).

Every wait polls with a generous bound; nothing depends on a process being
scheduled within a given time.

    mqtt_test.py --velkar PATH --sim PATH CASE
"""

import argparse
import json
import os
import pwd
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

BOUND = 60.0  # seconds any one wait may take before the case fails


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


def wait_for(pred, what, bound=BOUND):
    until = time.monotonic() + bound
    while time.monotonic() < until:
        value = pred()
        if value:
            return value
        time.sleep(0.05)
    raise Failed("timed out waiting for " + what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_text(path):
    """The file's text, or "" while it does not exist yet."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def port_open(port):
    with socket.socket() as s:
        s.settimeout(1)
        try:
            s.connect(("127.0.0.1", port))
            return True
        except OSError:
            return False


class Broker:
    """mosquitto with its own configuration, data folder and port."""

    def __init__(self, work, port, extra=""):
        self.port = port
        self.dir = os.path.join(work, "broker")
        os.makedirs(self.dir, exist_ok=True)
        self.conf = os.path.join(self.dir, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write(
                "listener %d 127.0.0.1\n"
                "persistence true\n"
                "persistence_location %s/\n"
                "autosave_interval 1\n"
                "max_queued_messages 100000\n"
                # Started as root it would become user mosquitto, who may
                # not write this folder; it stays who the test is.
                "user %s\n"
                "%s" % (port, self.dir, pwd.getpwuid(os.getuid()).pw_name,
                        extra or "allow_anonymous true\n"))
        self.proc = None
        self.log = open(os.path.join(self.dir, "log"), "ab")

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=self.log,
                                     stderr=self.log)
        wait_for(lambda: self.proc.poll() is not None or port_open(self.port), "the broker")
        check(self.proc.poll() is None, "the broker ended at its start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            # SIGTERM: it saves its database (the central side's queued
            # messages) before it ends.
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=BOUND)
        self.proc = None


class Central:
    """The central side: a persistent session subscribed at QoS 1."""

    def __init__(self, port, topic, client_id="central", user=None, password=None):
        self.messages = []  # (topic, payload text)
        self.lock = threading.Lock()
        self.client = mqtt.Client(client_id=client_id, clean_session=False)
        if user:
            self.client.username_pw_set(user, password)
        self.client.reconnect_delay_set(min_delay=1, max_delay=2)
        self.topic = topic
        self.connected = threading.Event()
        self.client.on_connect = self._on_connect
        self.client.on_message = self._on_message
        self.client.connect("127.0.0.1", port, keepalive=10)
        self.client.loop_start()
        wait_for(self.connected.is_set, "the central side's subscription")

    def _on_connect(self, client, userdata, flags, rc):
        if rc == 0:
            client.subscribe(self.topic, qos=1)
            self.connected.set()

    def _on_message(self, client, userdata, msg):
        with self.lock:
            self.messages.append((msg.topic, msg.payload.decode()))

    def events(self):
        with self.lock:
            return [json.loads(p) for t, p in self.messages if t.endswith("/events")]

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def retained(port, topic, extra=()):
    out = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", topic,
                          "-C", "1", "-W", "20", *extra],
                         capture_output=True, text=True, timeout=BOUND)
    return out.stdout.strip()


class Reader:
    """velkar-sim on a pseudo-terminal with a stable link."""

    def __init__(self, sim, work):
        self.link = os.path.join(work, "reader")
        self.proc = subprocess.Popen([sim, "--link", self.link], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        # It prints its terminal once everything, the link included, is ready.
        check(self.proc.stdout.readline(), "velkar-sim said where it is")
        self.present = True  # it starts with a card in the field

    def card(self, present):
        self.proc.send_signal(signal.SIGUSR1 if present else signal.SIGUSR2)
        self.present = present

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Watch:
    """velkar --json watch --mqtt, its output in a file."""

    def __init__(self, velkar, work, reader, url, spool, extra=(), env=None, name="watch"):
        self.out = os.path.join(work, name + ".out")
        self.err = os.path.join(work, name + ".err")
        self.cmd = [velkar, "--device", reader.link, "--json", "watch", "--mqtt", url,
                    "--spool", spool, "--mqtt-id", "host1", "--mqtt-reader", "door", *extra]
        self.env = dict(os.environ, **(env or {}))
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(self.cmd, stdout=open(self.out, "ab"),
                                     stderr=open(self.err, "ab"), env=self.env)

    def lines(self):
        with open(self.out) as f:
            return [json.loads(line) for line in f if line.strip()]

    def stderr(self):
        with open(self.err) as f:
            return f.read()

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=BOUND)


def card_events(items):
    return [e for e in items if e["event"] in ("card_in", "card_out")]


def strip_routing(e):
    return {k: v for k, v in e.items() if k not in ("host", "reader", "device", "seq")}


def in_order_once(received):
    """The central side's events with duplicates dropped by sequence number;
    fails when a duplicate differs from the first copy or the numbers of
    first copies do not rise."""
    seen = {}
    first = []
    for e in received:
        if "seq" not in e:
            continue
        if e["seq"] in seen:
            check(seen[e["seq"]] == e, "a duplicate with number %d differs: %r / %r" %
                  (e["seq"], seen[e["seq"]], e))
            continue
        seen[e["seq"]] = e
        first.append(e)
    seqs = [e["seq"] for e in first]
    check(seqs == sorted(seqs), "events out of order: %r" % seqs)
    return first


class Case:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="velkar-mqtt-")
        self.port = free_port()
        self.url = "mqtt://127.0.0.1:%d/site" % self.port
        self.spool = os.path.join(self.work, "spool")
        self.cleanup = []

    def close(self):
        for f in reversed(self.cleanup):
            try:
                f()
            except Exception as e:  # noqa: BLE001 - the case's own result counts
                print("cleanup:", e, file=sys.stderr)
        shutil.rmtree(self.work, ignore_errors=True)

    def broker(self, extra=""):
        b = Broker(self.work, self.port, extra)
        b.start()
        self.cleanup.append(b.stop)
        return b

    def reader(self):
        r = Reader(self.args.sim, self.work)
        self.cleanup.append(r.stop)
        return r

    def watch(self, reader, extra=(), env=None, name="watch"):
        w = Watch(self.args.velkar, self.work, reader, self.url, self.spool, extra, env, name)
        w.start()
        self.cleanup.append(w.stop)
        return w

    def toggle(self, reader, watch, count):
        """Moves the card `count` times, each once the previous event was
        printed (and so is in the spool)."""
        for _ in range(count):
            before = len(card_events(watch.lines()))
            reader.card(not reader.present)
            wait_for(lambda: len(card_events(watch.lines())) > before, "watch's event")


def case_broker_restarts(c):
    """40 card events; the broker stopped and started three times and velkar
    killed and started again once while they flow: all 40 arrive, in order,
    and the retained status ends online."""
    broker = c.broker()
    central = Central(c.port, "site/#")
    c.cleanup.append(central.close)
    reader = c.reader()
    first = c.watch(reader, name="first")
    wait_for(lambda: len(card_events(first.lines())) == 1, "the first card_in")
    c.toggle(reader, first, 5)                            # 6 events
    for _ in range(2):                                    # two restarts
        broker.stop()
        c.toggle(reader, first, 4)
        broker.start()
        c.toggle(reader, first, 4)                        # 6 + 2 * 8 = 22
    # Killed with the card out, so the restart reports no card it already
    # reported; the last events may not have reached the broker yet.
    if reader.present:
        c.toggle(reader, first, 1)
    printed_first = card_events(first.lines())
    first.kill()
    c.cleanup.remove(first.stop)
    second = c.watch(reader, name="second")
    broker.stop()                                         # the third restart
    total = 40
    c.toggle(reader, second, 3)
    broker.start()
    c.toggle(reader, second, total - len(printed_first) - 3)
    printed = printed_first + card_events(second.lines())
    check(len(printed) == total, "velkar printed %d card events, not %d" % (len(printed), total))

    wait_for(lambda: len(card_events(in_order_once(central.events()))) >= total,
             "all %d events at the central side" % total)
    got = card_events(in_order_once(central.events()))
    check([strip_routing(e) for e in got] == printed,
          "the central side's events differ from those printed:\n%r\n%r" % (got, printed))
    for e in got:
        check(e["host"] == "host1" and e["reader"] == "door" and e["device"] == reader.link,
              "routing fields: %r" % e)
    topics = {t for t, _ in central.messages}
    check("site/host1/door/events" in topics, "topics: %r" % topics)
    check(retained(c.port, "site/host1/door/status") == "online", "the retained status")


def case_spool_until_acknowledged(c):
    """A broker that takes the connection and the events but never
    acknowledges them: nothing leaves the spool, and a velkar started again
    against a real broker sends every one."""
    fake = FakeBroker(c.port)
    c.cleanup.append(fake.close)
    reader = c.reader()
    w = c.watch(reader)
    wait_for(lambda: len(card_events(w.lines())) == 1, "the first card_in")
    c.toggle(reader, w, 5)
    wait_for(lambda: fake.published >= 6, "the events at the broker that never acknowledges")
    with open(os.path.join(c.spool, "events.log"), "rb") as f:
        check(f.read().count(b"VKE1") == 6, "six records in the spool")
    w.kill()
    c.cleanup.remove(w.stop)
    fake.close()
    state = os.path.join(c.spool, "state")
    check(read_text(state).strip() in ("", "acked 0"), "nothing marked as acknowledged")
    c.broker()
    central = Central(c.port, "site/#")
    c.cleanup.append(central.close)
    # The central side subscribes first, so it sees what the restart sends.
    w2 = c.watch(reader, name="second")
    wait_for(lambda: len(card_events(in_order_once(central.events()))) >= 6,
             "the six spooled events")
    got = [strip_routing(e) for e in card_events(in_order_once(central.events()))]
    check(got[:6] == card_events(w.lines()), "spooled events: %r" % got)
    wait_for(lambda: "acked 6" in read_text(state), "the acknowledgements on disk")
    w2.stop()


def case_spool_max(c):
    """Broker away and a spool of 3: three events wait, the rest are counted
    and reported with their numbers once the broker is back."""
    # The central side's session is made first, so it gets what velkar
    # sends as soon as the broker is back.
    broker = c.broker()
    central = Central(c.port, "site/#")
    c.cleanup.append(central.close)
    broker.stop()
    reader = c.reader()
    w = c.watch(reader, extra=("--spool-max", "3"))
    wait_for(lambda: len(card_events(w.lines())) == 1, "the first card_in")
    c.toggle(reader, w, 7)
    wait_for(lambda: "dropped 5 4 8" in read_text(os.path.join(c.spool, "state")),
             "the drop count on disk")
    check("events are dropped" in w.stderr(), "the full spool is said: " + w.stderr())
    broker.start()
    wait_for(lambda: len(central.events()) >= 4, "three events and the drop report")
    evs = central.events()
    report = [e for e in evs if e["event"] == "events_dropped"]
    check(len(report) >= 1 and report[0]["count"] == 5 and report[0]["first_seq"] == 4 and
          report[0]["last_seq"] == 8, "the drop report: %r" % evs)
    check([e["seq"] for e in in_order_once(evs)] == [1, 2, 3], "the events kept: %r" % evs)
    wait_for(lambda: "acked 3" in read_text(os.path.join(c.spool, "state")) and
             "dropped" not in read_text(os.path.join(c.spool, "state")),
             "the reported drops cleared")


def write_private(path, text, mode=0o600):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def password_broker(c, user, password):
    pwfile = os.path.join(c.work, "passwords")
    # The test's own password, given to the broker's own tool.
    subprocess.run(["mosquitto_passwd", "-c", "-b", pwfile, user, password], check=True,
                   capture_output=True)
    return c.broker("allow_anonymous false\npassword_file %s\n" % pwfile)


def case_credentials(c):
    """User name and password from an owner-only file: accepted by a broker
    that requires them, never on the command line; a file others may read is
    refused and the password never printed; a wrong password keeps the
    events in the spool."""
    user, password = "door-host", "s3cret pass"
    password_broker(c, user, password)
    central = Central(c.port, "site/#", user=user, password=password)
    c.cleanup.append(central.close)
    reader = c.reader()

    loose = os.path.join(c.work, "loose")
    write_private(loose, "username=%s\npassword=%s\n" % (user, password), 0o644)
    out = subprocess.run([c.args.velkar, "--device", reader.link, "watch", "--mqtt", c.url,
                          "--spool", c.spool, "--mqtt-credentials", loose],
                         capture_output=True, text=True, timeout=BOUND)
    check(out.returncode == 2, "a file others may read: exit %d" % out.returncode)
    check("chmod 600" in out.stderr and password not in out.stderr + out.stdout,
          "the refusal: " + out.stderr)

    wrong = os.path.join(c.work, "wrong")
    write_private(wrong, "username=%s\npassword=not it\n" % user)
    bad = c.watch(reader, extra=("--mqtt-credentials", wrong), name="bad")
    wait_for(lambda: len(card_events(bad.lines())) == 1, "the first card_in")
    wait_for(lambda: "refused" in bad.stderr(), "the refusal said")
    check(not central.events(), "nothing published with a wrong password")
    bad.stop()
    c.cleanup.remove(bad.stop)

    good = os.path.join(c.work, "good")
    write_private(good, "# the door's account\nusername = %s\npassword=%s\n" % (user, password))
    w = c.watch(reader, extra=("--mqtt-credentials", good), name="good")
    # The spooled card_in from the refused run comes first.
    wait_for(lambda: len(card_events(central.events())) >= 1, "the spooled event")
    with open("/proc/%d/cmdline" % w.proc.pid, "rb") as f:
        check(password.encode() not in f.read(), "the password on the command line")
    check(password not in w.stderr() + bad.stderr(), "the password printed")

    env_w = dict(VELKAR_MQTT_USERNAME=user, VELKAR_MQTT_PASSWORD=password)
    w.stop()
    c.cleanup.remove(w.stop)
    before = len(central.events())
    w3 = c.watch(reader, env=env_w, name="env")
    wait_for(lambda: len(card_events(w3.lines())) == 1, "the card_in of the third run")
    wait_for(lambda: len(central.events()) > before, "an event with credentials from the environment")


class FakeBroker:
    """Speaks just enough MQTT 3.1.1 to take a connection and its
    publications (CONNACK, PINGRESP) and never acknowledges one."""

    def __init__(self, port):
        self.published = 0
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(4)
        self.conns = []
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self._client, args=(conn,), daemon=True).start()

    def _client(self, conn):
        def read(n):
            data = b""
            while len(data) < n:
                got = conn.recv(n - len(data))
                if not got:
                    raise EOFError
                data += got
            return data
        try:
            while True:
                kind = read(1)[0] >> 4
                length, mult = 0, 1
                while True:
                    b = read(1)[0]
                    length += (b & 0x7F) * mult
                    mult *= 128
                    if not b & 0x80:
                        break
                body = read(length)
                if kind == 1:
                    conn.sendall(b"\x20\x02\x00\x00")
                elif kind == 3:
                    topic_len = int.from_bytes(body[:2], "big")
                    if body[2:2 + topic_len].endswith(b"/events"):
                        self.published += 1
                elif kind == 12:
                    conn.sendall(b"\xd0\x00")
        except (EOFError, OSError):
            pass

    def close(self):
        if not self.running:
            return
        self.running = False
        # A shutdown wakes the accept; a close alone would leave it
        # listening, and the real broker could not take the port.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(timeout=BOUND)
        for conn in self.conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()


CASES = {
    "broker_restarts": case_broker_restarts,
    "spool_until_acknowledged": case_spool_until_acknowledged,
    "spool_max": case_spool_max,
    "credentials": case_credentials,
}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--velkar", required=True)
    p.add_argument("--sim", required=True)
    p.add_argument("case", choices=sorted(CASES))
    args = p.parse_args()
    if not shutil.which("mosquitto"):
        print("skipped: no mosquitto (Debian: mosquitto)")
        return 77
    c = Case(args)
    try:
        CASES[args.case](c)
    except Failed as e:
        print("FAILED:", e)
        for name in sorted(os.listdir(c.work)) + ["broker/log"]:
            path = os.path.join(c.work, name)
            if name.endswith((".out", ".err", "/log")) and os.path.exists(path):
                print("--- %s\n%s" % (name, open(path, errors="replace").read()))
        return 1
    finally:
        c.close()
    print("passed:", args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
