#!/usr/bin/python3
"""N status exchanges through pyserial, for bench_external.

Opens PATH at 9600 baud (8N1, timeout 1 s) and per exchange does what the
library does at the start of every command and then the exchange itself:
reset_input_buffer(), write A7 01 11 B7, read the 19-byte answer. Prints
each exchange's time in microseconds, one a line, then "status" and the 14
status bytes of the last answer in hex, and "cpu" and the processor time
the exchanges took, per exchange. Exits 1 on a short or damaged
answer.

usage: pyserial_status.py PATH N
"""

import sys
import time

import serial

REQUEST = bytes([0xA7, 0x01, 0x11, 0xB7])
ANSWER = 19


def main():
    path, n = sys.argv[1], int(sys.argv[2])
    port = serial.Serial(path, baudrate=9600, timeout=1)
    times = []
    frame = b""
    cpu0 = time.thread_time_ns()
    for _ in range(n):
        t0 = time.perf_counter_ns()
        port.reset_input_buffer()
        port.write(REQUEST)
        frame = port.read(ANSWER)
        times.append((time.perf_counter_ns() - t0) / 1000.0)
        check = 0
        for b in frame[:-1]:
            check ^= b
        if len(frame) != ANSWER or frame[0] != 0xA7 or frame[2] != 0 or frame[3] != 0x11 or check != frame[-1]:
            sys.exit("pyserial_status.py: a short or damaged answer: " + frame.hex())
    cpu = (time.thread_time_ns() - cpu0) / 1000.0 / n
    port.close()
    print("\n".join("%.1f" % t for t in times))
    print("cpu %.2f" % cpu)
    print("status " + frame[4:18].hex())


if __name__ == "__main__":
    main()
