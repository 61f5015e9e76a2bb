# slow_host.py PORT: answers every GET after 3 s with a small OBJ (a host slow on every file).
import http.server, socketserver, sys, time, threading
count = 0; lock = threading.Lock()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_GET(self):
        global count
        with lock: count += 1
        time.sleep(3)
        body = b'v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n'
        self.send_response(200); self.send_header('Content-Length', str(len(body))); self.end_headers(); self.wfile.write(body)
    def log_message(self, *a): pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer): daemon_threads = True; request_queue_size = 128
s = S(('127.0.0.1', int(sys.argv[1])), H)
threading.Thread(target=lambda: [time.sleep(10) or print('requests', count, flush=True) for _ in iter(int, 1)], daemon=True).start()
s.serve_forever()
