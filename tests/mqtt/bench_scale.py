#!/usr/bin/python3
"""By hand, not a test: N readers (velkar-sim) each watched by its own
velkar watch --mqtt against one mosquitto on loopback, the cards moved in
and out ROUNDS times on every reader at once; prints events per second at
the central side and the delay from the card-in signal to the central
side's receipt (median, p99).

    bench_scale.py --velkar PATH --sim PATH --readers 64 --rounds 20
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import mqtt_test as t  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--velkar", required=True)
    p.add_argument("--sim", required=True)
    p.add_argument("--readers", type=int, default=64)
    p.add_argument("--rounds", type=int, default=20)
    a = p.parse_args()
    work = tempfile.mkdtemp(prefix="velkar-mqtt-bench-")
    port = t.free_port()
    broker = t.Broker(work, port)
    broker.start()
    got = {}  # (reader, seq) -> receipt time
    lock = threading.Lock()
    central = t.Central(port, "bench/#")
    def on_message(client, userdata, msg):
        now = time.monotonic()
        if msg.topic.endswith("/events"):
            e = json.loads(msg.payload)
            with lock:
                got.setdefault((e["reader"], e["seq"]), (now, e["event"]))
    central.client.on_message = on_message
    sims, watches = [], []
    for i in range(a.readers):
        link = os.path.join(work, "r%d" % i)
        s = subprocess.Popen([a.sim, "--link", link], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        s.stdout.readline()
        sims.append(s)
    for i in range(a.readers):
        w = subprocess.Popen([a.velkar, "--device", os.path.join(work, "r%d" % i), "--json",
                              "watch", "--mqtt", "mqtt://127.0.0.1:%d/bench" % port,
                              "--spool", os.path.join(work, "spool%d" % i), "--mqtt-id", "h",
                              "--mqtt-reader", "r%d" % i],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        watches.append(w)
    # Every reader's first card_in.
    t.wait_for(lambda: len(got) >= a.readers, "the first events", bound=120)
    with lock:
        got.clear()
    sent = []  # (reader, time the card went in)
    start = time.monotonic()
    for r in range(a.rounds):
        for s in sims:
            s.send_signal(signal.SIGUSR2)
        time.sleep(1.0)
        now = time.monotonic()
        for i, s in enumerate(sims):
            s.send_signal(signal.SIGUSR1)
            sent.append(("r%d" % i, now))
        time.sleep(1.0)
    # Until nothing more comes for 3 s (a card out and in that the
    # reader's polling did not see apart is one event fewer, not a loss).
    last = -1
    while len(got) != last:
        last = len(got)
        time.sleep(3)
    end = max(v[0] for v in got.values())
    # A card_in answers the last card-in signal its reader got before it.
    signals = {}
    for reader, at in sent:
        signals.setdefault(reader, []).append(at)
    delays = []
    for (reader, seq), (at, kind) in got.items():
        if kind == "card_in":
            before = [x for x in signals.get(reader, []) if x <= at]
            if before:
                delays.append((at - before[-1]) * 1000)
    delays.sort()
    # Numbers a reader used that never arrived: events lost on the way.
    seqs = {}
    for (reader, seq) in got:
        seqs.setdefault(reader, []).append(seq)
    gaps = sum(max(v) - min(v) + 1 - len(v) for v in seqs.values())
    print("sequence numbers missing at the central side: %d" % gaps)
    print("readers %d, %d card moves, events %d in %.1f s: %.0f events/s; card-in to receipt: median %.1f ms, "
          "p99 %.1f ms (%d delays)" % (a.readers, 2 * a.rounds * a.readers, len(got), end - start, len(got) / (end - start),
                                       statistics.median(delays),
                                       delays[int(0.99 * (len(delays) - 1))], len(delays)))
    for w in watches:
        w.send_signal(signal.SIGTERM)
    for w in watches:
        w.wait()
    for s in sims:
        s.kill()
        s.wait()
    central.close()
    broker.stop()


if __name__ == "__main__":
    main()
