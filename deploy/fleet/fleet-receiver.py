#!/usr/bin/python3
"""One board's receiver of the fleet's journal: takes the uploads that the
terminator sends on, as systemd-journal-remote takes them (chunked POSTs of
the journal's export format to /upload, answered 202), and hands each entry
to a systemd-journal-remote of its own, reading the export format on its
standard input, which writes the board's journal file. An entry the board's
journal holds already is dropped: the uploader sends again the whole of an
upload that was cut (a restart of the terminator, of this receiver or of
the board), and systemd-journal-remote stores whatever it is given.

Each entry carries its place in the board's journal, its cursor: the
journal's sequence number id (s=), the entry's sequence number (i=) and
the board's boot (b=). The receiver stores it with the entry, as the field
FLEET_SEQNUM=S-B-I, and drops an entry whose sequence number is not beyond
the last one stored for its journal and boot. At start it reads the last
entries of the board's folder for those numbers, so that what its
systemd-journal-remote never wrote (ended with it) is taken when sent again.

usage: fleet-receiver.py [--listen-fd N | --listen PATH] --output FILE [--recent N] [--largest BYTES]

  --listen-fd N  the listening socket systemd passes (default 3)
  --listen PATH  a socket of its own at PATH instead
  --output FILE  the journal file systemd-journal-remote writes
  --recent N     how many of the folder's last entries it reads at start
                 (default 100000)
  --largest BYTES  the largest entry it takes (default 16 MiB); a larger
                 one ends its upload with 413, before it is held whole

Ends when systemd-journal-remote ends, or at SIGTERM."""

import argparse
import os
import signal
import socket
import subprocess
import sys
import threading

REMOTE = "/lib/systemd/systemd-journal-remote"
FIELD = b"FLEET_SEQNUM="


class Store:
    """The board's journal as this receiver writes it: the last sequence
    number stored for each journal and boot, and the pipe to its writer."""

    def __init__(self, output, recent):
        self.last = {}
        self.lock = threading.Lock()
        folder = os.path.dirname(output)
        found = subprocess.run(["journalctl", "-q", f"--directory={folder}", "-n", str(recent), "-o", "cat",
                                "--output-fields=FLEET_SEQNUM"], capture_output=True).stdout
        for line in found.splitlines():
            self.note(line.strip())
        self.writer = subprocess.Popen([REMOTE, f"--output={output}", "--split-mode=none", "-"],
                                       stdin=subprocess.PIPE)
        self.dropped = 0

    def note(self, seqnum):
        journal, _, rest = seqnum.partition(b"-")
        boot, _, number = rest.partition(b"-")
        try:
            n = int(number, 16)
        except ValueError:
            return
        key = (journal, boot)
        if n > self.last.get(key, -1):
            self.last[key] = n

    def put(self, entry):
        """Writes one whole entry unless it is held already."""
        cursor = None
        for line in entry.split(b"\n"):
            if line.startswith(b"__CURSOR="):
                cursor = dict(part.split(b"=", 1) for part in line[9:].split(b";") if b"=" in part)
                break
        with self.lock:
            if cursor and b"s" in cursor and b"i" in cursor and b"b" in cursor:
                seqnum = b"%s-%s-%s" % (cursor[b"s"], cursor[b"b"], cursor[b"i"])
                key, n = (cursor[b"s"], cursor[b"b"]), int(cursor[b"i"], 16)
                if n <= self.last.get(key, -1):
                    self.dropped += 1
                    return
                self.last[key] = n
                entry = entry + FIELD + seqnum + b"\n"
            self.writer.stdin.write(entry + b"\n")

    def flush(self):
        with self.lock:
            self.writer.stdin.flush()


class Closed(Exception):
    pass


class Reader:
    def __init__(self, conn):
        self.conn, self.buffer = conn, b""

    def fill(self):
        data = self.conn.recv(1 << 16)
        if not data:
            raise Closed()
        self.buffer += data

    def line(self):
        while b"\n" not in self.buffer:
            if len(self.buffer) > 1 << 16:
                raise Closed()
            self.fill()
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.rstrip(b"\r")

    def exactly(self, n):
        while len(self.buffer) < n:
            self.fill()
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data


class TooLarge(Exception):
    pass


class Entries:
    """The entries of one upload as its bytes come: each whole entry to the
    store. An entry ends at an empty line; a binary field (a name without
    "=", then 8 bytes of size and the data) may hold any bytes. An entry
    larger than LARGEST bytes is refused before it is held whole."""

    def __init__(self, store, largest):
        self.store, self.largest = store, largest
        self.buf, self.at = bytearray(), 0

    def feed(self, data):
        buf = self.buf
        buf += data
        at, start = self.at, 0
        while True:
            end = buf.find(b"\n", at)
            if end < 0:
                break
            if end == at:
                self.store.put(bytes(buf[start:at]))
                at = start = end + 1
                continue
            if buf.find(b"=", at, end) < 0:
                if end + 9 > len(buf):
                    break
                size = int.from_bytes(buf[end + 1:end + 9], "little")
                if size > self.largest:
                    raise TooLarge()
                if end + 9 + size + 1 > len(buf):
                    break
                at = end + 9 + size + 1
                continue
            at = end + 1
        del buf[:start]
        self.at = at - start
        if len(buf) > self.largest:
            raise TooLarge()

    def close(self):
        if bytes(self.buf).strip():
            self.store.put(bytes(self.buf).rstrip(b"\n"))


def answer(conn, status, text):
    body = text.encode()
    conn.sendall(b"HTTP/1.1 %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s" % (status, len(body), body))


def serve(conn, store, largest):
    reader = Reader(conn)
    try:
        while True:
            request = reader.line()
            if not request:
                continue
            headers = {}
            while True:
                line = reader.line()
                if not line:
                    break
                name, _, value = line.partition(b":")
                headers[name.strip().lower()] = value.strip()
            method, path = (request.split(b" ") + [b"", b""])[:2]
            if method != b"POST" or path != b"/upload":
                answer(conn, b"404 Not Found", "Not found.\n")
                continue
            if headers.get(b"expect", b"").lower() == b"100-continue":
                conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            upload = Entries(store, largest)
            try:
                if headers.get(b"transfer-encoding", b"").lower() == b"chunked":
                    while True:
                        size = int(reader.line().split(b";")[0], 16)
                        if size == 0:
                            while reader.line():
                                pass
                            break
                        upload.feed(reader.exactly(size))
                        reader.exactly(2)
                else:
                    length = int(headers.get(b"content-length", b"0"))
                    while length > 0:
                        part = reader.exactly(min(length, 1 << 20))
                        length -= len(part)
                        upload.feed(part)
            except TooLarge:
                store.flush()
                answer(conn, b"413 Payload Too Large", f"An entry is larger than {largest} bytes.\n")
                sys.stderr.write(f"refused an entry larger than {largest} bytes; the upload is ended\n")
                return
            upload.close()
            store.flush()
            answer(conn, b"202 Accepted", "OK.\n")
    except (Closed, OSError, ValueError):
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser(usage=__doc__.split("usage: ")[1].split("\n")[0])
    parser.add_argument("--listen-fd", type=int, default=3)
    parser.add_argument("--listen")
    parser.add_argument("--output", required=True)
    parser.add_argument("--recent", type=int, default=100000)
    parser.add_argument("--largest", type=int, default=16 << 20)
    options = parser.parse_args()
    if options.listen:
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        if os.path.exists(options.listen):
            os.unlink(options.listen)
        listener.bind(options.listen)
        listener.listen(64)
    else:
        listener = socket.socket(fileno=options.listen_fd)
    store = Store(options.output, options.recent)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    # The receiver lives as long as its writer: ended with it, so that it
    # starts again reading what the writer had stored.
    def watch():
        store.writer.wait()
        os._exit(1)

    threading.Thread(target=watch, daemon=True).start()
    try:
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve, args=(conn, store, options.largest), daemon=True).start()
    finally:
        store.writer.stdin.close()
        store.writer.wait()
        if options.listen:
            os.unlink(options.listen)


if __name__ == "__main__":
    main()
