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


def request(code, data):
    return frame(bytes([code]) + bytes(data))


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

    # Requests as the library sends them, one session of the usual commands,
    # and every command code with zero data of its length.
    key = b"\xff" * 6
    block = bytes(range(16))
    session = [
        (0x01, b"\x00"), (0x02, b"\x01"), (0x03, b"\x00"), (0x04, b"\x78\x56\x34\x12"),
        (0x05, b"\x00\x01" + key), (0x09, b"\x00\x01"), (0x07, b"\x04"), (0x08, b"\x04" + block),
        (0x16, b"\x05\x10\x00\x00\x00"), (0x17, b"\x05\x01\x00\x00\x00"), (0x19, b"\x05"),
        (0x1A, b"\x05"), (0x1B, b"\x06"), (0x0C, b"\x00\x78\x56\x34\x12\x00\x01"),
        (0x0D, b"\x00\x04\x78\x56\x34\x12"), (0x11, b""), (0x14, b"\x10\x00"),
        (0x31, b"12345"), (0x13, b"\x30\x30"), (0x15, b"\x01"), (0x06, b""),
    ]
    lengths = {0x01: 2, 0x02: 2, 0x03: 2, 0x04: 5, 0x05: 9, 0x06: 1, 0x07: 2, 0x08: 18, 0x09: 3,
               0x0A: 19, 0x0B: 23, 0x0C: 8, 0x0D: 7, 0x0E: 23, 0x0F: 4, 0x11: 1, 0x12: 3, 0x13: 3,
               0x14: 3, 0x15: 2, 0x16: 6, 0x17: 6, 0x18: 6, 0x19: 2, 0x1A: 2, 0x1B: 2, 0x1C: 11,
               0x1D: 11, 0x1E: 11, 0x1F: 3, 0x20: 3, 0x21: 4, 0x22: 20, 0x31: 6}
    stream = b"".join(request(c, d) for c, d in session)
    every = b"".join(request(c, bytes(n - 1)) for c, n in lengths.items()) + request(0x20, b"")
    for fault in range(9):
        write(outdir, "fuzz_simulator", "session-%d" % fault, bytes([0x30, fault, 0]) + stream)
        write(outdir, "fuzz_simulator", "every-%d" % fault, bytes([0x00, fault, 0]) + every)
    write(outdir, "fuzz_simulator", "noisy", bytes([0x21, 0, 0]) + b"\x00\xa7\xff" + stream)

    for name, text in (("digits", b"0123456789abcdefABCDEF00"), ("key", b"FFFFFFFFFFFF"),
                       ("odd", b"A7g0zZ:@`G"), ("high", bytes(range(0x80, 0x100)))):
        write(outdir, "fuzz_hex", name, text)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
