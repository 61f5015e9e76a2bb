import http.server, socketserver, socket, struct, sys, time, os
FILES = os.path.join(os.environ.get('FB', '/tmp/tesselbox-hostile'), 'files')
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.0'
    def log_message(self, *a): pass
    def send_body_head(self, length=None, ctype='application/octet-stream'):
        self.send_response(200)
        self.send_header('Content-Type', ctype)
        if length is not None: self.send_header('Content-Length', str(length))
        self.end_headers()
    def do_GET(self):
        p = self.path.split('?')[0]
        try:
            if p.startswith('/f/'):
                data = open(os.path.join(FILES, p[3:]), 'rb').read()
                self.send_body_head(len(data)); self.wfile.write(data)
            elif p.startswith('/reset'):
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
                self.connection.close()
            elif p.startswith('/drip'):
                self.send_body_head(105000)
                for i in range(52500):
                    self.wfile.write(b'v '); self.wfile.flush(); time.sleep(1)
            elif p.startswith('/endless'):
                self.send_body_head(None, 'text/plain')
                block = b'lorem ipsum dolor sit amet\n' * 40000
                sent = 0
                while sent < (2 << 30):
                    self.wfile.write(block); sent += len(block)
            elif p.startswith('/bigobj'):
                block = b'v 0 0 0\n' * 131072
                n = (512 << 20) // len(block)
                self.send_body_head(n * len(block))
                for i in range(n): self.wfile.write(block)
            else:
                self.send_error(404)
        except (BrokenPipeError, ConnectionResetError):
            pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
S(('127.0.0.1', int(sys.argv[1])), H).serve_forever()
