"""A loopback stand-in of the AVG scan daemon for the engine plug-in tests.

Line protocol over TCP on 127.0.0.1 (an ephemeral port, printed first):
a greeting of "220-" continuation lines and a final "220 " line, then
"PARM <text>" (answered 200, or 501 when --parm names other parameters)
and "SCAN \"<file>\"" answered by `clamscan -d <db>`: 200 clean,
"403 Virus found: <name>" infected, 501 when clamscan fails. Every request
line is printed as "got <line>". Behaviour on request (--mode):
  normal    as above
  silent    accepts and never sends anything
  close     accepts and closes at once
  refuse    greets "421 busy"
  trickle   sends a continuation line every --interval ms, without end
  flood     sends continuation lines as fast as it can, without end
  answer    answers SCAN with the --answer text instead of clamscan
--piece N cuts every reply into pieces of N bytes sent one by one.
"""
import argparse
import socket
import socketserver
import subprocess
import sys
import time

GREETING_LINES = ["220-AVG daemon stand-in", "220-for the engine plug-in tests"]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--db", default="")
    p.add_argument("--clamscan", default="clamscan")
    p.add_argument("--mode", default="normal")
    p.add_argument("--parm", default=None)
    p.add_argument("--answer", default="")
    p.add_argument("--piece", type=int, default=0)
    p.add_argument("--interval", type=int, default=20)
    p.add_argument("--info", default="220-Daemon\tversion 8.5.851\t270.14/2345 2024-03-01")
    a = p.parse_args()

    def send(sock, text):
        data = text.encode("latin-1")
        if a.piece <= 0:
            sock.sendall(data)
            return
        for i in range(0, len(data), a.piece):
            sock.sendall(data[i:i + a.piece])
            time.sleep(0.002)

    def scan(path):
        if a.mode == "answer":
            return a.answer + "\r\n"
        r = subprocess.run([a.clamscan, "--no-summary", "-d", a.db, path], capture_output=True, text=True)
        if r.returncode == 0:
            return "200 OK\r\n"
        if r.returncode == 1:
            for line in r.stdout.splitlines():
                if line.endswith(" FOUND"):
                    return "403 Virus found: " + line[:-6].rsplit(": ", 1)[1] + "\r\n"
            return "403 Virus found\r\n"
        return "501 Scan error\r\n"

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            s = self.request
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                if a.mode == "silent":
                    while s.recv(4096):
                        pass
                    return
                if a.mode == "close":
                    return
                if a.mode == "refuse":
                    send(s, "421 busy\r\n")
                    return
                if a.mode in ("trickle", "flood"):
                    n = 0
                    while True:
                        send(s, "220-line %d\r\n" % n)
                        n += 1
                        if a.mode == "trickle":
                            time.sleep(a.interval / 1000.0)
                send(s, "\r\n".join(GREETING_LINES + [a.info, "220 ready"]) + "\r\n")
                f = s.makefile("rb")
                for raw in f:
                    line = raw.decode("latin-1").rstrip("\r\n")
                    print("got " + line, flush=True)
                    if line.startswith("PARM "):
                        ok = a.parm is None or line[5:] == a.parm
                        send(s, "200 Parameters set\r\n" if ok else "501 Unknown parameters\r\n")
                    elif line.startswith('SCAN "') and line.endswith('"'):
                        send(s, scan(line[6:-1]))
                    else:
                        send(s, "500 Unknown command\r\n")
            except (BrokenPipeError, ConnectionResetError):
                pass

    class Server(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
