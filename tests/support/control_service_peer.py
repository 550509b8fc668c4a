#!/usr/bin/env python3
"""A control service for the console's remote command client, on loopback.

Arguments: ROOT KEY [compress]. ROOT holds the server's folders as
sub-folders named by their digit (ROOT/3/... for "3dom\\file"); KEY is the
cipher's key text. Frames: a 4-byte little-endian length (payload + 4), then
the payload, enciphered with Blowfish (mode 0 of blowfish_model, keyed with
the SHA-1 digest of KEY) and, with "compress", zlib-compressed first.

Commands: 4117 get file (status 2 and no bytes for a missing file), 4118 put
file (delete-if-empty honoured), 4131 service message (the block comes back
as sent), 4135 read account (error code, found byte and record of the
address as set by an "account" line; else all zero).

Prints its port first, then one line per request: "request " and a JSON
object of the fields read with struct. Lines on stdin steer it, each
answered "ok":
  fault NAME [ARG]   the next answer (one only) is made faulty:
    pieces           sent in pieces of 1 to 3 bytes with short pauses
    prefix           the length prefix alone, a pause, then the rest
    announce N       only a length prefix announcing N, then silence
    missing N        a prefix announcing N bytes after it, then silence
    exact N          a prefix announcing N bytes after it, a pause, then N
                     random bytes (not enciphered)
    bomb N           a compressed answer of a status and N zero bytes
    garble           random bytes instead of the enciphered answer
    silence          no answer; the connection stays open
    hangup           the connection is closed instead of an answer
    frame PATH       the bytes of PATH are sent as the whole frame
  account ADDRESS ERROR FOUND RECORDHEX   the answer to 4135 for ADDRESS
Ends when stdin closes.
"""
import json
import os
import socket
import struct
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blowfish_model  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, modes  # noqa: E402

root, key = sys.argv[1], sys.argv[2].encode('latin-1')
compress = len(sys.argv) > 3 and sys.argv[3] == 'compress'
faults = []
accounts = {}
frames = {}  # frame files, read once
lock = threading.Lock()


def decode(data):
    """Mode 0 deciphering: x = Dec(y) ^ F, then F = y ^ F."""
    import hashlib
    dec = Cipher(blowfish_model.Blowfish(hashlib.sha1(key).digest()), modes.ECB()).decryptor()
    enc = blowfish_model.block_function(key)
    F = bytearray(enc(b'\xff' * 8))
    out = bytearray()
    full = len(data) // 8 * 8
    for i in range(0, full, 8):
        y = data[i:i + 8]
        out += bytes(a ^ b for a, b in zip(dec.update(y), F))
        F = bytearray(a ^ b for a, b in zip(y, F))
    if len(data) > full:
        t = enc(F)
        out += bytes(a ^ b for a, b in zip(data[full:], t))
    return bytes(out)


def frame(payload):
    if compress:
        payload = zlib.compress(payload, 2)
    coded = blowfish_model.encode(0, key, payload)
    return struct.pack('<i', len(coded) + 4) + coded


def local_path(coded):
    rest = coded[1:].replace('\\', '/').lstrip('/')
    return os.path.join(root, coded[:1], rest)


def answer(request):
    command = struct.unpack_from('<i', request, 0)[0]
    info = {'command': command, 'size': len(request)}
    if command in (4117, 4118):
        n = request[4]
        path = request[5:5 + n].decode('latin-1')
        info.update(path=path, delete=request[258], reserved=request[259],
                    pad_zero=not any(request[5 + n:258]), data=request[260:].hex())
        target = local_path(path)
        if command == 4117:
            if os.path.isfile(target):
                body = struct.pack('<i', 0) + open(target, 'rb').read()
            else:
                body = struct.pack('<i', 2)
        else:
            content = request[260:]
            if request[258] and not content:
                if os.path.exists(target):
                    os.remove(target)
            else:
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, 'wb') as f:
                    f.write(content)
            body = struct.pack('<i', 0)
    elif command == 4131:
        kind = request[4]
        msg, wparam, lparam = struct.unpack_from('<iii', request, 8)
        info.update(kind=kind, msg=msg, wparam=wparam, lparam=lparam,
                    pad_zero=not any(request[5:8]))
        body = request
    elif command == 4135:
        n = request[5]
        address = request[6:6 + n].decode('latin-1')
        info.update(address=address, pad_zero=not any(request[4:5]) and not any(request[6 + n:]))
        err, found, record = accounts.get(address.lower(), (0, 0, b''))
        body = bytearray(3112)
        struct.pack_into('<iB', body, 0, err, found)
        body[5] = n
        body[6:6 + n] = request[6:6 + n]
        body[264:264 + len(record)] = record[:2848]
        body = bytes(body)
    else:
        body = struct.pack('<i', 1)
    return info, body


def recv_exact(conn, n):
    data = bytearray()
    while len(data) < n:
        part = conn.recv(min(n - len(data), 1 << 20))
        if not part:
            return None
        data += part
    return bytes(data)


def serve(conn):
    with conn:
        while True:
            head = recv_exact(conn, 4)
            if head is None:
                return
            length = struct.unpack('<i', head)[0]
            payload = recv_exact(conn, length - 4)
            if payload is None:
                return
            request = decode(payload)
            if compress:
                request = zlib.decompress(request)
            info, body = answer(request)
            print('request ' + json.dumps(info), flush=True)
            with lock:
                fault = faults.pop(0) if faults else None
            name = fault[0] if fault else None
            arg = fault[1] if fault and len(fault) > 1 else None
            if name == 'silence':
                while conn.recv(4096):
                    pass
                return
            if name == 'hangup':
                return
            if name == 'announce':
                conn.sendall(struct.pack('<i', int(arg)))
                continue
            if name == 'missing':
                conn.sendall(struct.pack('<i', int(arg) + 4))
                continue
            if name == 'exact':
                conn.sendall(struct.pack('<i', int(arg) + 4))
                time.sleep(0.3)
                conn.sendall(os.urandom(int(arg)))
                continue
            if name == 'bomb':
                packed = zlib.compress(struct.pack('<i', 0) + bytes(int(arg)), 9)
                coded = blowfish_model.encode(0, key, packed)
                conn.sendall(struct.pack('<i', len(coded) + 4) + coded)
                continue
            if name == 'garble':
                junk = os.urandom(64)
                conn.sendall(struct.pack('<i', len(junk) + 4) + junk)
                continue
            if name == 'frame':
                if arg not in frames:
                    frames[arg] = open(arg, 'rb').read()
                conn.sendall(frames[arg])
                continue
            data = frame(body)
            if name == 'pieces':
                i = 0
                while i < len(data):
                    step = 1 + i % 3
                    conn.sendall(data[i:i + step])
                    i += step
                    time.sleep(0.002)
            elif name == 'prefix':
                conn.sendall(data[:4])
                time.sleep(0.2)
                conn.sendall(data[4:])
            else:
                conn.sendall(data)


def control():
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        if parts[0] == 'fault':
            with lock:
                faults.append(parts[1:])
        elif parts[0] == 'account':
            accounts[parts[1].lower()] = (int(parts[2]), int(parts[3]), bytes.fromhex(parts[4]) if len(parts) > 4 else b'')
        print('ok', flush=True)
    os._exit(0)


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(('127.0.0.1', 0))
listener.listen(4)
print(listener.getsockname()[1], flush=True)
threading.Thread(target=control, daemon=True).start()
while True:
    c, _ = listener.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
