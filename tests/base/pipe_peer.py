"""A service's end of its command pipe, written from the wire layout alone.

Usage: pipe_peer.py SOCKET MODE...

Listens on the Unix socket SOCKET, prints "ready", then serves one
connection per MODE, in order. For each it decodes the request with struct
and base64 and prints one line:
  cmd <code> <fields> <semicolons> <length-ok> <hex of each decoded field, comma-joined>
  msg <code> <message> <wparam> <lparam> <reserved> <bytes after the 20>
and answers as MODE says:
  text:HEX   length + the bytes
  split:HEX  the same, one byte per send
  zero       length 0
  negative   length -5 and some bytes that must be ignored
  truncated  length 100, 10 bytes, then the end
  huge       length 0x7FFFFFFF, 10 bytes, then the end
  over       length 16 MiB + 1, 10 bytes, then the end
  pattern:N  length N + N bytes of (i mod 251)
  none       no answer (window messages)
"""
import base64
import socket
import struct
import sys


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        part = conn.recv(n - len(data))
        if not part:
            raise EOFError("request cut after %d of %d bytes" % (len(data), n))
        data += part
    return data


def read_rest(conn):
    rest = b""
    while True:
        part = conn.recv(65536)
        if not part:
            return rest
        rest += part


def serve(conn, mode):
    (code,) = struct.unpack("<i", read_exact(conn, 4))
    if code == 4096:
        msg, wparam, lparam, reserved = struct.unpack("<IIiI", read_exact(conn, 16))
        extra = read_rest(conn)
        print("msg %d %d %d %d %d %d" % (code, msg, wparam, lparam, reserved, len(extra)), flush=True)
        return
    (length,) = struct.unpack("<i", read_exact(conn, 4))
    body = read_exact(conn, length - 4)
    total = 8 + len(body)
    text = body.decode("ascii")
    fields = text.split(";")
    decoded = [base64.b64decode(f, validate=True) for f in fields]
    print("cmd %d %d %d %s %s" % (code, len(fields), text.count(";"), "ok" if length == total - 4 else "bad",
                                 ",".join(d.hex() for d in decoded)), flush=True)
    kind, _, arg = mode.partition(":")
    if kind == "text":
        payload = bytes.fromhex(arg)
        conn.sendall(struct.pack("<i", len(payload)) + payload)
    elif kind == "split":
        payload = bytes.fromhex(arg)
        for b in struct.pack("<i", len(payload)) + payload:
            conn.sendall(bytes([b]))
    elif kind == "pattern":
        payload = bytes(i % 251 for i in range(int(arg)))
        conn.sendall(struct.pack("<i", len(payload)) + payload)
    elif kind == "zero":
        conn.sendall(struct.pack("<i", 0))
    elif kind == "negative":
        conn.sendall(struct.pack("<i", -5) + b"ignored")
    elif kind == "truncated":
        conn.sendall(struct.pack("<i", 100) + b"0123456789")
    elif kind == "huge":
        conn.sendall(struct.pack("<i", 0x7FFFFFFF) + b"0123456789")
    elif kind == "over":
        conn.sendall(struct.pack("<i", 16 * 1024 * 1024 + 1) + b"0123456789")


def main():
    path, modes = sys.argv[1], sys.argv[2:]
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(8)
    listener.settimeout(15)
    print("ready", flush=True)
    for mode in modes:
        conn, _ = listener.accept()
        conn.settimeout(15)
        with conn:
            serve(conn, mode)
    listener.close()


if __name__ == "__main__":
    main()
