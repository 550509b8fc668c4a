# Serves the files of a folder over https (or plain http) on 127.0.0.1 (404
# for others), printing its port first and then "GET <path>" for each request
# before answering it. Arguments: ROOT CERT KEY tls|plain.
import http.server, os, ssl, sys, threading
root, cert, key, mode = sys.argv[1:5]
# Ends with the test: its end closes our input.
threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_GET(self):
        print('GET', self.path, flush=True)
        p = os.path.join(root, self.path.lstrip('/'))
        if os.path.isfile(p):
            body = open(p, 'rb').read()
            self.send_response(200)
        else:
            body = b'not here'
            self.send_response(404)
        self.send_header('Content-Length', str(len(body)))
        self.send_header('Connection', 'close')
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True
    def log_message(self, *a):
        pass
srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
if mode == 'tls':
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
