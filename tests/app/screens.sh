#!/usr/bin/env bash
# Screenshots of the window as a person sees it: a virtual X display with a window manager,
# keys typed by xdotool, the screen grabbed by ImageMagick. Not part of the test suite: run it
# by hand after a build and look at the pictures.
#   bash tests/app/screens.sh [build dir] [output folder]
# Shows: the first start on an empty home; the local catalogue being built; an Environment
# export whose images partly fail (a loopback server answering 404 and 500).
set -euo pipefail
BUILD=$(realpath "${1:-build}")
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

Xvfb "$DISPLAY_NUM" -screen 0 900x640x24 -nolisten tcp >/dev/null 2>&1 & pids+=($!)
export DISPLAY=$DISPLAY_NUM
sleep 1
openbox >/dev/null 2>&1 & pids+=($!)
sleep 1

export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config" XDG_DATA_HOME="$WORK/home/.local/share"
mkdir -p "$HOME"
unset TESSELBOX_DATA_DIR TESSELBOX_TTS_DIR
export QT_QPA_PLATFORM=xcb LC_ALL=C.UTF-8

shot() { sleep "${2:-1}"; import -window root "$OUT/$1.png"; }
window() { xdotool search --sync --name '^Tesselbox$' | head -1; }

# 1. First start on an empty home.
"$BUILD/tesselbox" & app=$!; pids+=($app)
win=$(window)
xdotool windowactivate --sync "$win"
shot first-start 3

# 2. The catalogue: its mod is a pipe, so the job waits on it while the picture is taken.
mkfifo "$WORK/forceorg_mod.json"
xdotool key --window "$win" alt+n
sleep 2
xdotool type --delay 20 "$WORK/forceorg_mod.json"
xdotool key Return
shot catalogue-building 2
python3 - "$WORK/forceorg_mod.json" <<'PY'
import json, sys
models = [{"Nickname": f"Warrior {i}", "CustomMesh": {"MeshURL": f"http://127.0.0.1:1/m{i}.obj"}} for i in range(12)]
bags = [{"Name": "Bag", "Nickname": n, "ContainedObjects": models[k::3]} for k, n in enumerate(["Necrons", "Orks", "Aeldari"])]
open(sys.argv[1], "w").write(json.dumps({"SaveName": "ForceOrg", "ObjectStates": bags}))
PY
shot catalogue-built 2
kill $app; wait $app 2>/dev/null || true

# 3. An Environment export whose images partly fail: a loopback server with images, a 404
# and a 500.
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
"$BUILD/tesselbox" & app=$!; pids+=($app)
win=$(window)
xdotool windowactivate --sync "$win"
sleep 2
xdotool key --window "$win" alt+t Down Return  # the mode selector: Environment
sleep 1
xdotool key --window "$win" Return             # the export, into the home folder
shot environment-failures 5
kill $app; wait $app 2>/dev/null || true
echo "screenshots in $OUT"
