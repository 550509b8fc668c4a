# HTTP peer of the download client tests (Python's http.server).
#
#   download_server.py ADDRESS [CERT KEY]
#
# Listens on ADDRESS with an ephemeral port and prints the port first; with
# CERT and KEY it speaks TLS, and a connection it ends is closed without a
# close_notify (as a cut connection looks). For
# every request it prints "req <method> <path> <client port>", then
# "hdr <line>" for each header line and "end"; after each body it sent it prints
# "sent <path> <sha256 of the body>". Bodies are reproducible: body(n, seed)
# is the SHA-256 counter stream of the seed, cut to n bytes.
#
# Paths (query parameters in brackets):
#   /len[n,seed]       200 with Content-Length
#   /chunked[sizes]    200 chunked, one chunk per comma-separated decimal size,
#                      all written at once
#   /bytewise[n,chunked]  head and body one byte per write (TCP_NODELAY)
#   /close[n]          200 without length, ended by closing the connection
#   /short             Content-Length 10, 5 bytes sent, then closed
#   /stall             Content-Length 10, 5 bytes sent, then held open until
#                      the client goes; prints "stalled" after the 5 bytes
#   /cutchunk[kind]    chunked answers that break: data, size, nozero, badhex,
#                      huge, nocrlf, longline
#   /endless           a status line, then header lines without end
#   /cookies[to]       two Set-Cookie lines and a 302 to "to" (default /echo)
#   /redirect[n]       302 to /redirect?n=n-1, 200 "done" at 0
#   /dir/sub/file      302 to "../x/target?q=1"
#   /goto[to]          302 to "to" as given
#   /auth              200 when Authorization is Basic of "us er:p@ss:w+rd", else 401
#   /notfound          404 with a body
#   /set-answer[path,status,location]  POST: every later request for "path"
#                      prints "body <hex of its body>" and is answered with
#                      "status" (default 200), a Location line when given, and
#                      this request's body as the answer's body
#   anything else      200 with the request line and headers as the body
import hashlib, socket, sys, urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def body(n, seed='x'):
    out = bytearray()
    i = 0
    while len(out) < n:
        out += hashlib.sha256(('%s:%d' % (seed, i)).encode()).digest()
        i += 1
    return bytes(out[:n])


def log(text):
    sys.stdout.write(text + '\n')
    sys.stdout.flush()


# Answers the test set with /set-answer, by path: (status, location, body).
answers = {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def raw(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def sent(self, data):
        log('sent %s %s' % (self.path, hashlib.sha256(data).hexdigest()))

    def reply(self, code, data=b'', headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        if self.command != 'HEAD':
            self.raw(data)
            self.sent(data)

    def do_HEAD(self):
        self.do_GET()

    def do_POST(self):
        self.do_GET()

    def do_GET(self):
        log('req %s %s %d' % (self.command, self.path, self.client_address[1]))
        for k, v in self.headers.items():
            log('hdr %s: %s' % (k, v))
        log('end')
        u = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(u.query))
        p = u.path
        if p == '/set-answer':
            n = int(self.headers.get('Content-Length', '0'))
            answers[q.get('path', '/')] = (int(q.get('status', '200')), q.get('location'), self.rfile.read(n))
            self.reply(200, b'set')
        elif p in answers:
            data = self.rfile.read(int(self.headers.get('Content-Length', '0')))
            log('body %s' % data.hex())
            status, location, answer = answers[p]
            self.reply(status, answer, [('Location', location)] if location else ())
        elif p == '/len':
            self.reply(200, body(int(q.get('n', '1000')), q.get('seed', 'x')))
        elif p == '/chunked':
            sizes = [int(s) for s in q.get('sizes', '100').split(',')]
            data = b''
            wire = b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n'
            for i, s in enumerate(sizes):
                piece = body(s, 'c%d' % i)
                data += piece
                wire += b'%x;ext=1\r\n' % s + piece + b'\r\n'
            wire += b'0\r\n\r\n'
            self.raw(wire)
            self.sent(data)
        elif p == '/bytewise':
            data = body(int(q.get('n', '300')))
            if q.get('chunked'):
                wire = (b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n' +
                        b'%X\r\n' % 100 + data[:100] + b'\r\n' +
                        b'%x\r\n' % (len(data) - 100) + data[100:] + b'\r\n0\r\n\r\n')
            else:
                wire = b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % len(data) + data
            for i in range(len(wire)):
                self.raw(wire[i:i + 1])
            self.sent(data)
        elif p == '/close':
            data = body(int(q.get('n', '5000')))
            self.raw(b'HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n' + data)
            self.sent(data)
            self.close_connection = True
        elif p == '/short':
            self.raw(b'HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345')
            self.close_connection = True
        elif p == '/stall':
            self.raw(b'HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345')
            log('stalled')
            self.rfile.read()  # until the client closes
            self.close_connection = True
        elif p == '/cutchunk':
            kind = q.get('kind', 'data')
            head = b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n'
            wire = {
                'data': b'64\r\n' + b'a' * 50,
                'size': b'64\r\n' + b'a' * 100 + b'\r\n3',
                'nozero': b'5\r\nhello\r\n',
                'badhex': b'5x\r\nhello\r\n0\r\n\r\n',
                'negative': b'-5\r\nhello\r\n0\r\n\r\n',
                'huge': b'1000000000000000\r\nhello\r\n0\r\n\r\n',
                'nocrlf': b'5\r\nhelloXX0\r\n\r\n',
                'longline': b'5;' + b'e' * 5000 + b'\r\nhello\r\n0\r\n\r\n',
            }[kind]
            self.raw(head + wire)
            self.close_connection = True
        elif p == '/endless':
            self.raw(b'HTTP/1.1 200 OK\r\n')
            try:
                while True:
                    self.raw(b'X-Filler: ' + b'f' * 100 + b'\r\n')
            except OSError:
                pass
            self.close_connection = True
        elif p == '/cookies':
            self.send_response(302)
            self.send_header('Set-Cookie', 'a=1')
            self.send_header('set-cookie', 'b=2; Path=/')
            self.send_header('Location', q.get('to', '/echo'))
            self.send_header('Content-Length', '0')
            self.end_headers()
        elif p == '/redirect':
            n = int(q.get('n', '0'))
            if n == 0:
                self.reply(200, b'done')
            else:
                self.reply(302, b'moved', [('Location', '/redirect?n=%d' % (n - 1))])
        elif p == '/dir/sub/file':
            self.reply(302, b'', [('Location', '../x/target?q=1')])
        elif p == '/goto':
            self.reply(302, b'', [('Location', q.get('to', '/'))])
        elif p == '/auth':
            import base64
            want = 'Basic ' + base64.b64encode(b'us er:p@ss:w+rd').decode()
            if self.headers.get_all('Authorization') == [want]:
                self.reply(200, b'welcome')
            else:
                self.reply(401, b'no')
        elif p == '/notfound':
            self.reply(404, b'missing')
        else:
            text = self.requestline + '\r\n' + ''.join(
                '%s: %s\r\n' % (k, v) for k, v in self.headers.items())
            n = int(self.headers.get('Content-Length', '0'))
            if n:
                text += 'body=' + self.rfile.read(n).decode('latin-1')
            self.reply(200, text.encode('latin-1'))


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def shutdown_request(self, request):
        try:
            request.shutdown(socket.SHUT_WR)  # FIN, but no TLS close_notify
        except OSError:
            pass
        self.close_request(request)


server = Server((sys.argv[1], 0), Handler)
if len(sys.argv) > 3:
    import ssl
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
log(str(server.server_address[1]))
server.serve_forever()
