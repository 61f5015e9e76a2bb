#!/usr/bin/env bash
# Screenshots of the window as a person sees it: a virtual X display with a window manager,
# keys typed by xdotool, the screen grabbed by ImageMagick. Not part of the test suite: run it
# by hand after a build and look at the pictures.
#   bash tests/app/screens.sh [build dir] [output folder]
# Shows: the first start on an empty home; the local catalogue being built; an Environment
# export whose images partly fail (a loopback server answering 404 and 500); a queue of
# factions at work, and the desktop notification of its end.
set -euo pipefail
BUILD=$(realpath "${1:-build}")
ROOT=$(realpath "$(dirname "$0")/../..")
OUT=$(realpath -m "${2:-shots}")
mkdir -p "$OUT"
WORK=$(mktemp -d /tmp/tesselbox_screens_XXXXXX)
DISPLAY_NUM=:$((90 + RANDOM % 9))
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

Xvfb "$DISPLAY_NUM" -screen 0 1100x760x24 -nolisten tcp >/dev/null 2>&1 & pids+=($!)
export DISPLAY=$DISPLAY_NUM
sleep 1
openbox >/dev/null 2>&1 & pids+=($!)
sleep 1

export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config" XDG_DATA_HOME="$WORK/home/.local/share"
mkdir -p "$HOME"
unset TESSELBOX_DATA_DIR TESSELBOX_TTS_DIR
export QT_QPA_PLATFORM=xcb LC_ALL=C.UTF-8

shot() { sleep "${2:-1}"; import -window root "$OUT/$1.png"; }
window() { xdotool search --sync --onlyvisible --name '^Tesselbox$' | head -1; }

# 1. First start on an empty home.
"$BUILD/tesselbox" & app=$!; pids+=($app)
win=$(window)
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus "$win" || true
shot window-first-start 3

# 2. The catalogue, built from a mod file chosen in the dialog (the catalogue reads regular
# files only, so the mod is written first).
python3 - "$WORK/forceorg_mod.json" <<'PY'
import json, sys
models = [{"Nickname": f"Warrior {i}", "CustomMesh": {"MeshURL": f"http://127.0.0.1:1/m{i}.obj"}} for i in range(12)]
bags = [{"Name": "Bag", "Nickname": n, "ContainedObjects": models[k::3]} for k, n in enumerate(["Necrons", "Orks", "Aeldari"])]
open(sys.argv[1], "w").write(json.dumps({"SaveName": "ForceOrg", "ObjectStates": bags}))
PY
xdotool key --window "$win" alt+n
sleep 1
xdotool key Return                      # where the game keeps the mod is said: "Choisir un fichier…"
sleep 2
xdotool type --delay 20 "$WORK/forceorg_mod.json"
xdotool key Return
shot window-catalogue-built 2
kill $app; wait $app 2>/dev/null || true

# 3. An Environment export whose images partly fail (a loopback server with images, a 404
# and a 500) and whose saves include a damaged one and one too big to read.
mkdir -p "$WORK/www" "$HOME/.local/share/Tabletop Simulator/Saves/Club"
convert -size 64x32 gradient:skyblue-navy "$WORK/www/sky1.png"
convert -size 64x32 gradient:orange-purple "$WORK/www/sky2.jpg"
convert -size 64x64 xc:darkgreen "$WORK/www/mat1.png"
PORT=$((20000 + RANDOM % 20000))
python3 - "$WORK/www" "$PORT" <<'PY' & pids+=($!)
import http.server, sys, os
root, port = sys.argv[1], int(sys.argv[2])
class H(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k): super().__init__(*a, directory=root, **k)
    def do_GET(self):
        if self.path.startswith("/broken"): self.send_error(500); return
        super().do_GET()
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()
PY
sleep 1
S="$HOME/.local/share/Tabletop Simulator/Saves"
U="http://127.0.0.1:$PORT"
echo "{\"SaveName\": \"Nuit sur Mars\", \"SkyURL\": \"$U/sky1.png\", \"TableURL\": \"$U/mat1.png\"}" > "$S/TS_Save_1.json"
echo "{\"SaveName\": \"Crépuscule\", \"SkyURL\": \"$U/sky2.jpg\", \"TableURL\": \"$U/missing-mat.png\"}" > "$S/TS_Save_2.json"
echo "{\"SaveName\": \"Tournoi\", \"SkyURL\": \"$U/broken/sky.png\", \"TableURL\": \"$U/broken/mat.jpg\"}" > "$S/Club/TS_Save_3.json"
echo "{\"SaveName\": \"Vieux\", \"SkyURL\": \"file:///home/old/sky.png\"}" > "$S/Club/TS_Save_4.json"
echo "{\"SaveName\": \"Abîmé\", \"SkyURL\": " > "$S/Club/TS_Save_5.json"       # cut short: told in the log
truncate -s 300M "$S/Club/TS_Save_6.json"                                  # sparse, above the ceiling: told too
"$BUILD/tesselbox" & app=$!; pids+=($app)
win=$(window)
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus "$win" || true
sleep 2
xdotool key --window "$win" alt+t Down         # the mode selector: Environment
sleep 1
xdotool key --window "$win" Return             # the export, into the home folder
shot window-environment-failures 5
kill $app; wait $app 2>/dev/null || true

# 4. A queue of three factions whose last one downloads slowly (a loopback server sending its
# meshes in small pieces): the queue, the models at work with their bytes, the time left and
# the title; then the window is minimised, and the job's end is a desktop notification (dunst
# on a session bus of its own).
mkdir -p "$WORK/slow" "$XDG_DATA_HOME/tesselbox"
python3 - "$WORK/slow/grid.obj" <<'PY'
import sys
n = 180
with open(sys.argv[1], "w") as f:
    for i in range(n):
        for j in range(n):
            f.write(f"v {i * 0.1:.3f} {((i * j) % 7) * 0.01:.3f} {j * 0.1:.3f}\n")
    for i in range(n - 1):
        for j in range(n - 1):
            a = i * n + j + 1
            f.write(f"f {a} {a + 1} {a + n}\nf {a + 1} {a + n + 1} {a + n}\n")
PY
SLOW_PORT=$((20000 + RANDOM % 20000))
python3 - "$WORK/slow" "$SLOW_PORT" "$ROOT/tests/fixtures/obj/terrain_hill_gentle_large.obj" <<'PY' & pids+=($!)
import http.server, sys, time
root, port, hill = sys.argv[1], int(sys.argv[2]), open(sys.argv[3], "rb").read()
grid = open(root + "/grid.obj", "rb").read()
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = grid if self.path.startswith("/slow") else hill
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        step = 48 * 1024 if self.path.startswith("/slow") else len(body)
        for k in range(0, len(body), step):
            self.wfile.write(body[k:k + step]); self.wfile.flush()
            if step < len(body): time.sleep(0.2)
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()
PY
sleep 1
python3 - "$XDG_DATA_HOME/tesselbox/forceorg_catalogue.json" "$SLOW_PORT" <<'PY'
import json, sys
u = f"http://127.0.0.1:{sys.argv[2]}"
fast = lambda n: [{"nickname": f"{n} {i}", "mesh": f"{u}/hill{n}{i}.obj"} for i in range(3)]
slow = [{"nickname": name, "mesh": f"{u}/slow/{k}.obj"} for k, name in enumerate(["Monolithe", "Arche du Néant", "Pylône"])]
json.dump({"system": "wh40k-10e", "factions": {"Aeldari": {"models": fast("Gardien")},
    "Necrons": {"models": slow}, "Orks": {"models": fast("Boy")}}}, open(sys.argv[1], "w"))
PY
rm -f "$XDG_CONFIG_HOME/tesselbox/settings.json"
BUS=$(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1)
export DBUS_SESSION_BUS_ADDRESS=$(echo "$BUS" | head -1)
pids+=($(echo "$BUS" | tail -1))
dunst >/dev/null 2>&1 & pids+=($!)
"$BUILD/tesselbox" & app=$!; pids+=($app)
win=$(window)
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus "$win" || true
sleep 2
xdotool key --window "$win" alt+h        # "Tout cocher": the three factions
sleep 0.5
xdotool key --window "$win" Return       # the queue starts
sleep 3
xdotool key --window "$win" alt+x        # its tab: the queue and the models at work
shot window-queue-running 4
xdotool windowminimize "$win"
# The notification's window, as soon as the job has ended (it goes away after a while).
for _ in $(seq 40); do
  sleep 0.5
  xdotool search --onlyvisible --classname dunst >/dev/null 2>&1 && break
done
shot window-notification 0.5
kill $app; wait $app 2>/dev/null || true
echo "screenshots in $OUT"
