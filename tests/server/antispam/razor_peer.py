# Razor2 discovery and catalogue servers on loopback, answering as a test sets.
#
#   razor_peer.py CONFIG_JSON
#
# The discovery server listens on 127.0.0.1, catalogue server i on
# 127.0.0.(2+i), all on one port, which is printed first as "port N".
# CONFIG: {"discovery": SERVER, "catalogs": [SERVER, ...]}; a SERVER is null
# (nothing listens there) or an object:
#   "greeting": the line sent on connect (CR LF added); null: nothing is sent
#   "replies":  one answer per request to that server, over all its
#               connections, in order (the last one repeats):
#               {"data": text, "mode": M}; modes: "whole" (one write),
#               "bytes" (a byte per write), "step" (a byte for each "b" line
#               on stdin), "silent" (nothing), "drop" (the connection is
#               closed), "close" (one write, then closed), "endless" (data
#               repeated until the client goes)
# Output lines: "accept NAME", "req NAME HEX" for each whole request (ended
# by CR LF "." CR LF), "step NAME" when a stepped answer waits for "b" lines
# (each "b" goes to the newest), "byte NAME" after each stepped byte, "idle"
# for a "b" with no stepped answer waiting, "closed NAME". A stepped answer
# ends when the client has closed its side.
import json, queue, socket, sys, threading

lock = threading.Lock()
steps = []  # queues of stepped answers waiting for "b"


def log(text):
    with lock:
        sys.stdout.write(text + '\n')
        sys.stdout.flush()


def stdin_reader():
    for line in sys.stdin:
        if line.strip() != 'b':
            continue
        with lock:
            waiting = steps[-1] if steps else None
        if waiting is None:
            log('idle')
        else:
            waiting.put(1)


def client_gone(conn):
    try:
        return conn.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b''
    except BlockingIOError:
        return False


def serve(conn, name, cfg):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    log('accept ' + name)
    try:
        if cfg.get('greeting') is not None:
            conn.sendall(cfg['greeting'].encode('latin-1') + b'\r\n')
        buf = b''
        while True:
            data = conn.recv(65536)
            if not data:
                break
            buf += data
            while b'\r\n.\r\n' in buf:
                end = buf.index(b'\r\n.\r\n') + 5
                req, buf = buf[:end], buf[end:]
                log('req %s %s' % (name, req.hex()))
                replies = cfg.get('replies') or [{'data': '', 'mode': 'silent'}]
                with lock:
                    count = cfg.get('answered', 0)
                    cfg['answered'] = count + 1
                reply = replies[min(count, len(replies) - 1)]
                payload = reply.get('data', '').encode('latin-1')
                mode = reply.get('mode', 'whole')
                if mode == 'whole':
                    conn.sendall(payload)
                elif mode == 'bytes':
                    for i in range(len(payload)):
                        conn.sendall(payload[i:i + 1])
                elif mode == 'step':
                    q = queue.Queue()
                    with lock:
                        steps.append(q)
                    log('step ' + name)
                    try:
                        for i in range(len(payload)):
                            while True:
                                if client_gone(conn):
                                    return
                                try:
                                    q.get(timeout=0.01)
                                    break
                                except queue.Empty:
                                    pass
                            if client_gone(conn):
                                return
                            conn.sendall(payload[i:i + 1])
                            log('byte ' + name)
                    finally:
                        with lock:
                            steps.remove(q)
                elif mode == 'drop':
                    return
                elif mode == 'close':
                    conn.sendall(payload)
                    return
                elif mode == 'endless':
                    chunk = (payload or b'x') * 4096
                    while True:
                        conn.sendall(chunk)
    except OSError:
        pass
    finally:
        conn.close()
        log('closed ' + name)


def listen(address, port, name, cfg):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, port))
    s.listen(16)

    def loop():
        while True:
            conn, _ = s.accept()
            threading.Thread(target=serve, args=(conn, name, cfg), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return s


def main():
    cfg = json.loads(sys.argv[1])
    # A port free on 127.0.0.1 is taken for every address.
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.bind(('127.0.0.1', 0))
    port = probe.getsockname()[1]
    probe.close()
    sockets = []
    if cfg.get('discovery') is not None:
        sockets.append(listen('127.0.0.1', port, 'disc', cfg['discovery']))
    for i, cat in enumerate(cfg.get('catalogs', [])):
        if cat is not None:
            sockets.append(listen('127.0.0.%d' % (2 + i), port, 'cat%d' % i, cat))
    log('port %d' % port)
    stdin_reader()


main()
