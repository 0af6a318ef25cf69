#!/usr/bin/env python3
"""Writes the seed corpora of the fuzzers: valid frames as the tests use
them, and their usual damages (noise before the start byte, a wrong check
byte, a failing status, length 0, a length above the body buffer).

usage: make_corpus.py OUTDIR   (creates OUTDIR/<fuzzer>/seed-*)
"""
import os
import sys

START = 0xA7


def frame(body):
    out = bytes([START, len(body)]) + bytes(body)
    x = 0
    for b in out:
        x ^= b
    return out + bytes([x])


def ok(payload=b""):
    return frame(b"\x00\x00" + bytes(payload))


PAYLOAD = bytes(range(0x10, 0x10 + 20))
REPLIES = {
    "ok": ok(PAYLOAD),
    "ok-short": ok(),
    "status": frame(b"\x01\x00" + PAYLOAD),
    "badcheck": ok(PAYLOAD)[:-1] + bytes([ok(PAYLOAD)[-1] ^ 0x01]),
    "noise": b"\x00\x55\xff\x13" + ok(PAYLOAD),
    "noise5": b"\x00\x55\xff\x13\x01" + ok(PAYLOAD),
    "len0": bytes([START, 0x00, 0x00]),
    "len-over": bytes([START, 0xFF]) + bytes(40),
    "surplus": ok(PAYLOAD) + b"\xa7\x01\x00",
    "cut": ok(PAYLOAD)[:10],
    "silent": b"",
}

COMMANDS = 46  # entries of kCalls in fuzz_commands.cpp
INIT_CALLS = (0, 1)  # rf_init, rf_init_device: five requests


def write(outdir, fuzzer, name, data):
    d = os.path.join(outdir, fuzzer)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


def chunk(data):
    return bytes([len(data)]) + data


def main(outdir):
    for i in range(COMMANDS):
        for argname, args in (("zero", bytes(64)), ("hex", b"\x01\x04" + b"Ff" * 31)):
            for rname, reply in REPLIES.items():
                n = 5 if i in INIT_CALLS else 1
                data = bytes([i]) + args + chunk(reply) * n
                write(outdir, "fuzz_commands", "%02d-%s-%s" % (i, argname, rname), data)

    for rname, reply in REPLIES.items():
        for flags in (0x00, 0x03, 0x07, 0x0B, 0x10, 0x28, 0x20):
            data = bytes([0x06, flags, 0x00, 0]) + reply
            write(outdir, "fuzz_transaction", "%s-%02x" % (rname, flags), data)
        data = bytes([0x13, 0x03, 0x20, 2, 0x30, 0x30]) + reply
        write(outdir, "fuzz_transaction", "probe-" + rname, data)

    for name, text in (("digits", b"0123456789abcdefABCDEF00"), ("key", b"FFFFFFFFFFFF"),
                       ("odd", b"A7g0zZ:@`G"), ("high", bytes(range(0x80, 0x100)))):
        write(outdir, "fuzz_hex", name, text)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
