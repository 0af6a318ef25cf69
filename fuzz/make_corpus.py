#!/usr/bin/env python3
"""Writes the seed corpora of the fuzzers: valid frames as the tests use
them, and their usual damages (noise before the start byte, a wrong check
byte, a failing status, length 0, a length above the body buffer); what
Telnet servers send; Windows device IDs, location paths and port names;
device strings of each form, well made and not; card images of each
format, complete and with gaps.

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

    telnet_seeds(outdir)
    port_text_seeds(outdir)
    device_name_seeds(outdir)
    card_image_seeds(outdir)


IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
COM_PORT = 44


def sb(option, *content):
    return bytes([IAC, SB, option]) + bytes(content).replace(b"\xff", b"\xff\xff") + bytes([IAC, SE])


def telnet_seeds(outdir):
    # Mode 0 (any bytes): what servers send, whole and broken; the second
    # byte sets how the stream is cut.
    rate = (9600).to_bytes(4, "big")
    streams = {
        "answer": bytes([IAC, DO, COM_PORT, IAC, WILL, 0, IAC, DO, 3]) + sb(COM_PORT, 101, *rate)
        + sb(COM_PORT, 112, 3) + b"\xa7\x12\x00\xff\xff\x10",
        "refuse": bytes([IAC, DONT, COM_PORT, IAC, DO, 24, IAC, WILL, 1, IAC, WONT, 5]),
        "notices": sb(COM_PORT, 106, 0x30) + sb(COM_PORT, 107, 0x11) + b"data",
        "nop-flood": bytes([IAC, 241]) * 40 + b"x",
        "open-sb": bytes([IAC, SB, COM_PORT]) + bytes(70) + b"after",
        "half": bytes([IAC, SB, COM_PORT, 112, IAC]),
        "ff-end": b"abc\xff",
        "stray": bytes([IAC, 7, IAC, SE, IAC, IAC]),
    }
    for name, data in streams.items():
        for cut in (0, 3, 255):
            write(outdir, "fuzz_telnet", "raw-%s-%d" % (name, cut), bytes([0, cut]) + data)
    # Mode 1: data to escape.
    write(outdir, "fuzz_telnet", "escape", bytes([1, 4]) + b"\xa7\xff\xff\x00\xff" + bytes(range(256)))
    # Mode 2: programs of well-formed streams (op % 7: 0-1 data, 2 negotiation,
    # 3 two-byte command, 4 sub-negotiation, 5 port command, 6 greeting).
    programs = {
        "session": [6, 2, 2, COM_PORT, 5, 1, 1, 4, 0, 0x41, 0, 0xFF, 5, 12, 1, 1, 3],
        "mixed": [0, 0xA7, 3, 0, 1, 0xFF, 2, 0, 24, 4, COM_PORT, 3, 112, 3, 0xFF, 0, 0x20],
        "refusals": [2, 0, 1, 2, 2, 5, 2, 1, 24, 2, 3, 31] * 4,
    }
    for name, program in programs.items():
        for cut in (0, 7):
            write(outdir, "fuzz_telnet", "well-%s-%d" % (name, cut), bytes([2, cut] + program))
            # The network port's fuzzer: the cut, the read sizes, the program.
            write(outdir, "fuzz_net_port", "%s-%d" % (name, cut), bytes([cut, 5] + program))


def port_text_seeds(outdir):
    ids = [
        b"USB\\VID_0403&PID_6001\\A1B2C3", b"USB\\VID_2341&PID_0043&MI_00\\6&2C1B8F1&0&0000",
        b"FTDIBUS\\VID_0403+PID_6001+A1B2C3A\\0000", b"usb\\vid_10c4&pid_ea60\\0001",
        b"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USB(2)", b"ACPI(_SB_)#ACPI(PCI0)#ACPI(LPCB)",
        b"ACPI\\PNP0501\\1", b"COM3", b"\\\\.\\COM12", b"com0",
    ]
    for i, text in enumerate(ids):
        write(outdir, "fuzz_port_text", "id-%d" % i, bytes([0]) + text)
    write(outdir, "fuzz_port_text", "identity", bytes([1]) + bytes(range(1, 40)))
    write(outdir, "fuzz_port_text", "order", bytes([2]) + b"ttyUSB2\0ttyUSB10\0ttyS0\0" + bytes(6))
    write(outdir, "fuzz_port_text", "order-zeros", bytes([2]) + b"a01\0a1\0a001b\0\x01\x02\x03\x04\x05\x06")
    utf8 = "Ger\u00e4t \u2013 \U0001F50C USB UART".encode()
    for size in (1, 5, 8, 12, 255):
        write(outdir, "fuzz_port_text", "copy-%d" % size, bytes([3, size]) + utf8 * 12)
    ports = b""
    for dev in (b"/dev/ttyUSB10", b"/dev/ttyUSB2", b"/dev/ttyS0", b"COM3"):
        ports += dev + b"\0" + b"\x00" + b"FT232R USB UART\0" + b"\x01" + utf8 + b"\0" + b"\x04"
    write(outdir, "fuzz_port_text", "listing", bytes([4, 4]) + ports + b"\x03")
    write(outdir, "fuzz_port_text", "listing-long", bytes([4, 2]) + b"/dev/ttyX\0\x02d\0\x00\x01" + b"/dev/ttyY\0\x01d\0\x00\x01" + b"\x05")


def device_name_seeds(outdir):
    names = [
        b"usb:0403:6001", b"usb:0403:6001:A1B2C3", b"usb:1a86:7523:with:colons", b"usb:12345:1",
        b"usb:0403:", b"usb:0403:6001:", b"usb::6001", b"usb:g403:6001",
        b"rfc2217://localhost:2000", b"rfc2217://192.168.1.20:4001?timeout=1500",
        b"socket://[::1]:4000", b"socket://[fe80::1%eth0]:4000?timeout=60000",
        b"socket://host:0", b"socket://host:65536", b"rfc2217://host:80?timeout=60001",
        b"rfc2217://host:80?timeout=", b"rfc2217://host:80?speed=9600", b"socket://::1:80",
        b"socket://[::1]80", b"socket://:80", b"rfc2217://host", b"/dev/ttyUSB0", b"auto", b"COM3",
    ]
    for i, name in enumerate(names):
        write(outdir, "fuzz_device_names", "name-%02d" % i, bytes([0]) + name)
    for mode, rest in ((1, b"0403:6001"), (2, b"h:1?timeout=5"), (3, b"[h]:65535")):
        write(outdir, "fuzz_device_names", "prefix-%d" % mode, bytes([mode]) + rest)


def card_image_seeds(outdir):
    import json

    def card(four_k):
        blocks = []
        sectors = 40 if four_k else 16
        for s in range(sectors):
            n = 4 if s < 32 else 16
            for i in range(n - 1):
                blocks.append(bytes([s, i]) * 8)
            blocks.append(b"\xff" * 6 + b"\xff\x07\x80\x69" + b"\xff" * 6)
        blocks[0] = bytes.fromhex("DEADBEEF22080400") + bytes(8)
        return blocks

    for four_k in (False, True):
        blocks = card(four_k)
        size = "4k" if four_k else "1k"
        raw = b"".join(blocks)
        write(outdir, "fuzz_card_image", "raw-" + size, bytes([0]) + raw)
        write(outdir, "fuzz_card_image", "eml-" + size,
              bytes([1]) + b"".join(b.hex().upper().encode() + b"\n" for b in blocks))
        doc = {
            "card": {"serial": "DEADBEEF", "answer_word": 4, "answer_byte": 8},
            "size": len(raw), "complete": True,
            "blocks": {str(i): b.hex().upper() for i, b in enumerate(blocks)},
            "sectors": {str(s): {"key_a": "FFFFFFFFFFFF", "key_b": "FFFFFFFFFFFF", "access": None}
                        for s in range(40 if four_k else 16)},
        }
        write(outdir, "fuzz_card_image", "json-" + size, bytes([2]) + json.dumps(doc).encode())
        # Gaps: blocks not read, keys unknown, no card answers.
        doc["card"] = None
        doc["blocks"]["5"] = None
        doc["blocks"]["7"] = None
        doc["sectors"]["1"]["key_b"] = None
        doc["sectors"]["2"]["key_a"] = None
        write(outdir, "fuzz_card_image", "json-gaps-" + size, bytes([2]) + json.dumps(doc, indent=2).encode())
    write(outdir, "fuzz_card_image", "padded", bytes([3]) + b"\xff" * 100)
    write(outdir, "fuzz_card_image", "eml-short", bytes([1]) + b"00" * 16 + b"\n\n" + b"11" * 16 + b"\n")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
