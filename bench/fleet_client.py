#!/usr/bin/env python3
"""Journal uploads to the fleet's collector, as systemd-journal-upload
sends them (chunked POSTs of export-format entries to /upload), and the
connections an attacker holds: the one client of the fleet's bench
(bench/fleet_collector.sh) and of its checks (the systemd lane's fleet
guests, the desk's terminator test).

usage: fleet_client.py [--ca CA] [--port PORT] MODE ARGS...

  steady CERTS N RATE SECONDS  boards board1..N (CERTS/boards/boardI.pem,
      one key CERTS/board.key) each send RATE entries a second, a POST each
      half second with the entries due, for SECONDS; each from a loopback
      address of its own
  burst CERTS N ENTRIES  each of those boards sends ENTRIES entries in one
      POST, as fast as the collector takes them
  write CERTS N ENTRIES DIR  writes each board's ENTRIES entries to
      DIR/boardI, for curl to send
  idle SOURCE COUNT SECONDS [CERT KEY]  COUNT connections from SOURCE, each
      opened again as soon as the terminator closes it, for SECONDS; prints
      the most of them open at once and how many had been open 10 s or
      longer at the end
  send CERT KEY MIB SIZE SECONDS  MIB MiB of unique entries of SIZE bytes,
      as uploads of 16 MiB, until all went, 20 uploads failed or SECONDS
      went by; prints the entries, the uploads failed and the MiB taken
  huge CERT KEY MIB  one entry of one field of MIB MiB
  slow CERT KEY NAME FLAG  one upload that stays open, an entry "slow NAME
      N" each 50 ms, until the file FLAG is there; FLAG.NAME.started is
      made once 10 entries went; prints "202 N" when the collector took the
      upload whole, else "cut N"
  socket PATH  prints whether a local socket is reached or refused

The steady and burst modes print one line of JSON: the entries each board
sent (acknowledged by 202), the uploads that failed, and the seconds from
first to last byte. The collector is 127.0.0.1:PORT (default 19532), its
certificate checked against CA (default /etc/journal-fleet/ca.pem) but not
its name."""

import argparse
import asyncio
import base64
import json
import os
import selectors
import socket
import ssl
import sys
import time

HEAD = (b"POST /upload HTTP/1.1\r\nHost: collector\r\nContent-Type: application/vnd.fdo.journal\r\n"
        b"Accept: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n")

# The fields of one of voltprobe's lines as a board's journal holds them.
BOOT = os.urandom(16).hex()
MACHINE = os.urandom(16).hex()


def context(ca, cert, key):
    ctx = ssl.create_default_context(cafile=ca)
    ctx.check_hostname = False
    ctx.load_cert_chain(cert, key)
    return ctx


def chunk(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


def voltage_entry(i, n):
    now = time.time_ns() // 1000
    return (f"__CURSOR=s={MACHINE};i={n:x};b={BOOT};m={n * 454545:x};t={now:x};x=0\n"
            f"__REALTIME_TIMESTAMP={now}\n__MONOTONIC_TIMESTAMP={n * 454545}\n"
            f"_BOOT_ID={BOOT}\n_MACHINE_ID={MACHINE}\n_HOSTNAME=board{i}\nPRIORITY=6\n"
            f"SYSLOG_FACILITY=3\nSYSLOG_IDENTIFIER=voltprobe\n_PID=412\n_UID=61872\n_GID=61872\n"
            f"_COMM=voltprobe\n_EXE=/usr/bin/voltprobe\n_CMDLINE=/usr/bin/voltprobe\n"
            f"_CAP_EFFECTIVE=0\n_SELINUX_CONTEXT=unconfined\n_SYSTEMD_CGROUP=/system.slice/voltprobe.service\n"
            f"_SYSTEMD_UNIT=voltprobe.service\n_SYSTEMD_SLICE=system.slice\n_TRANSPORT=stdout\n"
            f"_STREAM_ID={BOOT}\nMESSAGE=board{i} {n} {1.0 + (n % 1000) / 1000:.3f} V\n\n").encode()


class Collector:
    def __init__(self, ca, port):
        self.ca, self.port = ca, port

    def connect(self, source, ctx=None, blocking=False, timeout=5):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((source, 0))
        s.settimeout(timeout)
        s.connect(("127.0.0.1", self.port))
        if ctx:
            s = ctx.wrap_socket(s, server_hostname="collector")
        s.setblocking(blocking)
        return s


# Simulated boards, each a TLS client with a certificate of its own from a
# loopback address of its own, so that the terminator's cap per address
# holds as in a fleet.
def board_source(i):
    return f"127.1.{i // 250}.{i % 250 + 1}"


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
    def __init__(self, collector, certs, i):
        self.collector, self.certs, self.i = collector, certs, i
        self.sent = 0
        self.failed = 0
        self.conn = None

    async def connection(self):
        if self.conn is None:
            ctx = context(self.collector.ca, os.path.join(self.certs, "boards", f"board{self.i}.pem"),
                          os.path.join(self.certs, "board.key"))
            self.conn = await asyncio.open_connection("127.0.0.1", self.collector.port, ssl=ctx,
                                                      server_hostname="collector",
                                                      local_addr=(board_source(self.i), 0))
        return self.conn

    async def post(self, first, count):
        try:
            reader, writer = await self.connection()
            writer.write(HEAD)
            for n in range(first, first + count):
                writer.write(chunk(voltage_entry(self.i, n)))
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


async def boards(collector, mode, certs, count, *numbers):
    fleet = [Board(collector, certs, i) for i in range(1, int(count) + 1)]
    start = time.monotonic()
    if mode == "steady":
        rate, seconds = float(numbers[0]), float(numbers[1])
        await asyncio.gather(*(b.steady(rate, seconds, start) for b in fleet))
    else:
        await asyncio.gather(*(b.burst(int(numbers[0])) for b in fleet))
    elapsed = time.monotonic() - start
    for b in fleet:
        if b.conn:
            b.conn[1].close()
    print(json.dumps({"sent": {f"board{b.i}": b.sent for b in fleet},
                      "failed": sum(b.failed for b in fleet), "seconds": round(elapsed, 2)}))


def write(collector, certs, count, entries, folder):
    os.makedirs(folder, exist_ok=True)
    for i in range(1, int(count) + 1):
        with open(os.path.join(folder, f"board{i}"), "wb") as f:
            f.write(b"".join(voltage_entry(i, n) for n in range(int(entries))))


# Whether the terminator still holds the connection: all it sent read, the
# TLS layer's buffer too (a refusal and the end of the connection may come
# in one read, and select() sees no more of it).
def alive(s):
    while True:
        try:
            data = s.recv(4096)
        except (ssl.SSLWantReadError, BlockingIOError):
            return True
        except OSError:
            return False
        if not data:
            return False


def idle(collector, source, count, seconds, cert=None, key=None):
    ctx = context(collector.ca, cert, key) if cert else None
    sel = selectors.DefaultSelector()
    opened = {}
    end = time.time() + int(seconds)
    most = 0
    while time.time() < end:
        while len(opened) < int(count) and time.time() < end:
            try:
                s = collector.connect(source, ctx)
            except (OSError, ssl.SSLError):
                time.sleep(0.01)
                break
            opened[s] = time.time()
            sel.register(s, selectors.EVENT_READ)
        most = max(most, len(opened))
        for k, _ in sel.select(timeout=0.2):
            if not alive(k.fileobj):
                sel.unregister(k.fileobj)
                k.fileobj.close()
                del opened[k.fileobj]
    now = time.time()
    print(most, sum(1 for t in opened.values() if now - t >= 10))


def send(collector, cert, key, mib, size, seconds):
    ctx = context(collector.ca, cert, key)
    left, failures, n, total = int(mib) << 20, 0, 0, 0
    end = time.time() + float(seconds)
    # Each entry a slice of one random block, at an offset of its own, after
    # its number: unique, and cheap to make on an emulated CPU.
    block = base64.b64encode(os.urandom(3 << 20))
    size = int(size)
    while left > 0 and failures < 20 and time.time() < end:
        try:
            s = collector.connect("127.0.0.3", ctx, blocking=True, timeout=60)
            s.sendall(HEAD)
            part = min(left, 16 << 20)
            sent = 0
            while sent < part:
                entries = []
                for _ in range(64):
                    offset = (n * 4099) % (len(block) - size)
                    entries.append(b"__REALTIME_TIMESTAMP=%d\n_HOSTNAME=board2\nMESSAGE=flood %d %s\n\n"
                                   % (time.time_ns() // 1000, n, block[offset:offset + size]))
                    n += 1
                data = b"".join(entries)
                s.sendall(chunk(data))
                sent += len(data)
            s.sendall(b"0\r\n\r\n")
            answer = s.recv(64)
            s.close()
            if not answer.startswith(b"HTTP/1.1 202"):
                failures += 1
            left -= sent
            total += sent
        except (OSError, ssl.SSLError):
            failures += 1
            time.sleep(1)
    print(n, failures, total >> 20)


def huge(collector, cert, key, mib):
    s = collector.connect("127.0.0.3", context(collector.ca, cert, key), blocking=True, timeout=60)
    s.sendall(HEAD)
    piece = b"a" * (1 << 20)
    try:
        # The export format's binary field: its name, its size, its bytes.
        s.sendall(chunk(b"__REALTIME_TIMESTAMP=%d\nMESSAGE\n%s" % (time.time_ns() // 1000,
                                                                   (int(mib) << 20).to_bytes(8, "little"))))
        for _ in range(int(mib)):
            s.sendall(chunk(piece))
        s.sendall(b"2\r\n\n\n\r\n0\r\n\r\n")
        print("sent", s.recv(64))
    except (OSError, ssl.SSLError) as e:
        print("ended", e)


def slow(collector, cert, key, name, flag):
    s = collector.connect("127.0.0.1", context(collector.ca, cert, key), blocking=True, timeout=30)
    n = 0
    try:
        s.sendall(HEAD)
        while not os.path.exists(flag):
            s.sendall(chunk(b"__REALTIME_TIMESTAMP=%d\n_HOSTNAME=%s\nMESSAGE=slow %s %d\n\n"
                            % (time.time_ns() // 1000, name.encode(), name.encode(), n)))
            n += 1
            if n == 10:
                open(f"{flag}.{name}.started", "w").close()
            time.sleep(0.05)
        s.sendall(b"0\r\n\r\n")
        answer = s.recv(64)
        print("202" if answer.startswith(b"HTTP/1.1 202") else "cut", n)
    except (OSError, ssl.SSLError):
        print("cut", n)


def reach(collector, path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
        print("reached")
    except OSError:
        print("refused")


MODES = {"steady": lambda c, *a: asyncio.run(boards(c, "steady", *a)),
         "burst": lambda c, *a: asyncio.run(boards(c, "burst", *a)),
         "write": write, "idle": idle, "send": send, "huge": huge, "slow": slow, "socket": reach}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     usage="fleet_client.py [--ca CA] [--port PORT] MODE ARGS...",
                                     epilog=__doc__.split("\n\n", 1)[1])
    parser.add_argument("--ca", default="/etc/journal-fleet/ca.pem")
    parser.add_argument("--port", type=int, default=19532)
    parser.add_argument("mode", choices=sorted(MODES))
    parser.add_argument("args", nargs="*")
    options = parser.parse_args()
    try:
        MODES[options.mode](Collector(options.ca, options.port), *options.args)
    except TypeError as e:
        parser.error(f"{options.mode}: {e}")


if __name__ == "__main__":
    sys.exit(main())
