# long_export.py PORT DIR: serves /m/N.obj (DIR/model.obj) and /t/N.jpg, /t/N.png (DIR/tex.jpg,
# DIR/tex.png) for any N, and writes DIR/data<N>/forceorg_catalogue.json for factions "Long" of
# 100, 300 and 600 models (even ones with the JPEG, odd ones with the PNG), every URL its own.
import http.server, json, os, socketserver, sys
port, folder = int(sys.argv[1]), sys.argv[2]
for n in (100, 300, 600):
    os.makedirs(f'{folder}/data{n}', exist_ok=True)
    models = [{"nickname": f"M{i}", "mesh": f"http://127.0.0.1:{port}/m/{i}.obj",
               "diffuse": f"http://127.0.0.1:{port}/t/{i}." + ("jpg" if i % 2 == 0 else "png")} for i in range(n)]
    json.dump({"system": "wh40k-10e", "factions": {"Long": {"models": models}}}, open(f'{folder}/data{n}/forceorg_catalogue.json', 'w'))
files = {ext: open(f'{folder}/{name}', 'rb').read() for ext, name in (('.obj', 'model.obj'), ('.jpg', 'tex.jpg'), ('.png', 'tex.png'))}
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_GET(self):
        body = files.get(self.path[self.path.rfind('.'):])
        if body is None:
            self.send_response(404); self.send_header('Content-Length', '0'); self.end_headers(); return
        self.send_response(200); self.send_header('Content-Length', str(len(body))); self.end_headers(); self.wfile.write(body)
    def log_message(self, *a): pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer): daemon_threads = True; request_queue_size = 128
S(('127.0.0.1', port), H).serve_forever()
