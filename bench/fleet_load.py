#!/usr/bin/env python3
"""Simulated boards for bench/fleet_collector.sh: each board a TLS client
with its own certificate, uploading export-format journal entries to the
collector's terminator as systemd-journal-upload does (chunked POSTs to
/upload over one kept-alive connection), each from a loopback address of
its own so that the terminator's cap per address holds as in a fleet.

  steady N RATE SECONDS: every board sends RATE entries a second, a POST
      each half second with the entries due, for SECONDS
  burst N ENTRIES: every board sends ENTRIES entries in one POST, as fast
      as the collector takes them
  write N ENTRIES DIR: writes each board's ENTRIES entries to DIR/boardI,
      for curl to send

Prints, as one line of JSON: the entries each board sent (acknowledged by
202), the uploads that failed, and the seconds from first to last byte."""

import asyncio
import json
import os
import ssl
import sys
import time

CERTS = sys.argv[1]
PORT = int(sys.argv[2])
MODE = sys.argv[3]


def board_context(i):
    ctx = ssl.create_default_context(cafile=os.path.join(CERTS, "ca.pem"))
    ctx.check_hostname = False
    ctx.load_cert_chain(os.path.join(CERTS, "boards", f"board{i}.pem"), os.path.join(CERTS, "board.key"))
    return ctx


def source(i):
    return f"127.1.{i // 250}.{i % 250 + 1}"


# The fields of one of voltprobe's lines as a board's journal holds them.
BOOT = os.urandom(16).hex()
MACHINE = os.urandom(16).hex()


def entry(i, n):
    now = time.time_ns() // 1000
    return (f"__CURSOR=s=0;i={n}\n__REALTIME_TIMESTAMP={now}\n__MONOTONIC_TIMESTAMP={n * 454545}\n"
            f"_BOOT_ID={BOOT}\n_MACHINE_ID={MACHINE}\n_HOSTNAME=board{i}\nPRIORITY=6\n"
            f"SYSLOG_FACILITY=3\nSYSLOG_IDENTIFIER=voltprobe\n_PID=412\n_UID=61872\n_GID=61872\n"
            f"_COMM=voltprobe\n_EXE=/usr/bin/voltprobe\n_CMDLINE=/usr/bin/voltprobe\n"
            f"_CAP_EFFECTIVE=0\n_SELINUX_CONTEXT=unconfined\n_SYSTEMD_CGROUP=/system.slice/voltprobe.service\n"
            f"_SYSTEMD_UNIT=voltprobe.service\n_SYSTEMD_SLICE=system.slice\n_TRANSPORT=stdout\n"
            f"_STREAM_ID={BOOT}\nMESSAGE=board{i} {n} {1.0 + (n % 1000) / 1000:.3f} V\n\n").encode()


HEAD = (b"POST /upload HTTP/1.1\r\nHost: collector\r\nContent-Type: application/vnd.fdo.journal\r\n"
        b"Accept: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n")


async def reply(reader):
    status = await reader.readline()
    length = 0
    while True:
        line = await reader.readline()
        if not line:
            raise ConnectionError("closed")
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
        if line in (b"\r\n", b"\n"):
            break
    await reader.readexactly(length)
    return status.startswith(b"HTTP/1.1 202")


class Board:
    def __init__(self, i):
        self.i = i
        self.sent = 0
        self.failed = 0
        self.conn = None

    async def connection(self):
        if self.conn is None:
            self.conn = await asyncio.open_connection(
                "127.0.0.1", PORT, ssl=board_context(self.i), server_hostname="collector",
                local_addr=(source(self.i), 0))
        return self.conn

    async def post(self, first, count):
        try:
            reader, writer = await self.connection()
            writer.write(HEAD)
            for n in range(first, first + count):
                body = entry(self.i, n)
                writer.write(b"%x\r\n%s\r\n" % (len(body), body))
                if writer.transport.get_write_buffer_size() > 1 << 20:
                    await writer.drain()
            writer.write(b"0\r\n\r\n")
            await writer.drain()
            if await reply(reader):
                self.sent += count
                return True
        except (OSError, ssl.SSLError, ConnectionError, asyncio.IncompleteReadError):
            pass
        self.failed += 1
        if self.conn:
            self.conn[1].close()
        self.conn = None
        return False

    async def steady(self, rate, seconds, start):
        n = 0
        # Boards spread over the first half second, as a fleet's are.
        await asyncio.sleep((self.i % 50) / 100)
        while time.monotonic() < start + seconds:
            due = int((time.monotonic() - start) * rate) + 1
            if due > n:
                if await self.post(n, due - n):
                    n = due
            await asyncio.sleep(0.5)
        due = int(seconds * rate)
        while n < due and self.failed < 100:
            if await self.post(n, due - n):
                n = due

    async def burst(self, entries):
        while self.sent < entries and self.failed < 100:
            await self.post(self.sent, entries - self.sent)


def write(boards, entries, folder):
    os.makedirs(folder, exist_ok=True)
    for i in range(1, boards + 1):
        with open(os.path.join(folder, f"board{i}"), "wb") as f:
            f.write(b"".join(entry(i, n) for n in range(entries)))


async def main():
    boards = [Board(i) for i in range(1, int(sys.argv[4]) + 1)]
    start = time.monotonic()
    if MODE == "steady":
        rate, seconds = float(sys.argv[5]), float(sys.argv[6])
        await asyncio.gather(*(b.steady(rate, seconds, start) for b in boards))
    else:
        await asyncio.gather(*(b.burst(int(sys.argv[5])) for b in boards))
    elapsed = time.monotonic() - start
    for b in boards:
        if b.conn:
            b.conn[1].close()
    print(json.dumps({"sent": {f"board{b.i}": b.sent for b in boards},
                      "failed": sum(b.failed for b in boards), "seconds": round(elapsed, 2)}))


if MODE == "write":
    write(int(sys.argv[4]), int(sys.argv[5]), sys.argv[6])
else:
    asyncio.run(main())
