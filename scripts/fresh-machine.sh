#!/usr/bin/env bash
# Tries the README's commands on a bare Debian 12, as a new user would. A minimal root
# (mmdebstrap --variant=minbase bookworm, from the mirrors this machine's apt sources name) gets
# this machine's extra certificate authorities and git, clones the committed project (HEAD) and
# runs there, as root without LANG: `bash scripts/package.sh` (only what packaging needs), then
# `bash scripts/test.sh` (every test), then `bash scripts/start.sh` on a virtual display until the
# window shows. A second bare root installs the package built in the first with apt, as the
# README says, and runs both programs' --version, `tesselbox-cli sources` and an offline export.
# Each root is entered in a private mount and PID namespace: no mount and no process outlives it.
# Logs, step times and the window's screenshot go to build-fresh/. Needs root (or sudo).
set -euo pipefail

# Inside a private namespace: mounts what a system needs under ROOT, then runs the command there
# with a bare machine's environment. Mounts and processes end with the namespace.
if [ "${1:-}" = --enter ]; then
  root=$2 cache=$3; shift 3
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount --rbind /sys "$root/sys"
  mount -t tmpfs tmpfs "$root/tmp"
  mount --bind "$cache" "$root/var/cache/apt/archives"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  exec chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "$*"
fi

if [ "$(id -u)" -ne 0 ]; then exec sudo bash "$0" "$@"; fi
cd "$(dirname "$0")/.."
project=$PWD
out=$project/build-fresh
rm -rf "$out" && mkdir -p "$out"
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8

for tool in mmdebstrap unshare git; do
  if ! command -v $tool >/dev/null; then
    apt-get update -qq && apt-get install -y -qq --no-install-recommends mmdebstrap util-linux git >/dev/null
  fi
done

work=$(mktemp -d /var/tmp/tesselbox-fresh.XXXXXX)
cleanup() {
  # Nothing may be mounted under the roots any more; if something is, nothing is removed.
  if findmnt -rn -o TARGET | grep -q "^$work/"; then
    echo "fresh-machine: mounts left under $work, not removed" >&2
  else
    rm -rf --one-file-system "$work"
  fi
}
trap cleanup EXIT
mkdir -p "$work/apt/partial"  # the downloaded packages, shared by both roots

step_start=0
step() { step_name=$1; step_start=$SECONDS; echo "--- $step_name"; }
step_done() {
  local took=$((SECONDS - step_start))
  printf '%-40s %4d s\n' "$step_name" "$took" | tee -a "$out/times.txt"
}
# run NAME ROOT COMMAND: the command inside ROOT; its output in build-fresh/NAME.log.
run() {
  local name=$1 root=$2; shift 2
  if ! unshare --mount --pid --fork --mount-proc bash "$project/scripts/fresh-machine.sh" --enter \
    "$root" "$work/apt" "$*" >"$out/$name.log" 2>&1; then
    tail -n 60 "$out/$name.log" >&2
    echo "fresh-machine: $name failed (build-fresh/$name.log)" >&2
    exit 1
  fi
}

# The mirrors the machine's apt sources name, as one-line entries (deb822 files and the old form).
mirrors=()
while IFS= read -r line; do mirrors+=("$line"); done < <(
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -nE 's/^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?/deb /p' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && awk '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && enabled != "no")
          for (u in uris) for (s in suites) print "deb " uris[u] " " suites[s] " " components
        types = ""; enabled = ""; components = ""; split("", uris); split("", suites)
      }
      /^[[:space:]]*#/ { next }
      /^[[:space:]]*$/ { flush(); next }
      { key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "") }
      key == "types" { types = $0 } key == "enabled" { enabled = tolower($0) }
      key == "uris" { split($0, uris, " ") } key == "suites" { split($0, suites, " ") }
      key == "components" { components = $0 }
      END { flush() }' "$f"
  done | grep -E '[[:space:]]bookworm(-updates|-security|/updates)?[[:space:]]')
[ ${#mirrors[@]} -gt 0 ] || { echo "fresh-machine: no Debian 12 (bookworm) mirror in the apt sources" >&2; exit 1; }
printf '%s\n' "${mirrors[@]}" >"$out/mirrors.txt"

# A bare root: minbase, and the machine's extra certificate authorities where the system's
# ca-certificates will take them in once a package brings it.
bare_root() {
  local root=$1
  mmdebstrap --variant=minbase --skip=download/empty --skip=essential/unlink \
    --setup-hook="mkdir -p \"\$1/var/cache/apt/archives\" && find '$work/apt' -name '*.deb' -exec cp -t \"\$1/var/cache/apt/archives\" {} +" \
    --customize-hook="find \"\$1/var/cache/apt/archives\" -name '*.deb' -exec cp -n -t '$work/apt' {} +" \
    bookworm "$root" "${mirrors[@]}" >"$out/$(basename "$root")-mmdebstrap.log" 2>&1 ||
    { tail -n 30 "$out/$(basename "$root")-mmdebstrap.log" >&2; echo "fresh-machine: mmdebstrap failed" >&2; exit 1; }
  mkdir -p "$root/usr/local/share/ca-certificates"
  if compgen -G "/usr/local/share/ca-certificates/*" >/dev/null; then
    cp -r /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
  fi
}

step "first bare root (mmdebstrap)"
first=$work/first
bare_root "$first"
step_done

step "git, clone of HEAD"
git -C "$project" bundle create "$work/tesselbox.bundle" HEAD 2>/dev/null
cp "$work/tesselbox.bundle" "$first/root/"
run clone "$first" 'apt-get update -qq && apt-get install -y -qq --no-install-recommends git >/dev/null &&
  git clone -q -c advice.detachedHead=false /root/tesselbox.bundle /root/tesselbox && rm /root/tesselbox.bundle &&
  git -C /root/tesselbox log -1 --format=%H'
tail -n 1 "$out/clone.log"
step_done

step "bash scripts/package.sh"
run package "$first" 'cd /root/tesselbox && bash scripts/package.sh'
deb=$(cd "$first/root/tesselbox" && ls tesselbox_*_amd64.deb)
step_done

step "bash scripts/test.sh"
run test "$first" 'cd /root/tesselbox && bash scripts/test.sh'
grep -E 'tests passed|tests failed' "$out/test.log"
step_done

step "bash scripts/start.sh (window on Xvfb)"
run start "$first" 'cd /root/tesselbox && scripts/on-display.sh bash -c "
  bash scripts/start.sh >/tmp/start.log 2>&1 & window=\$!
  for _ in \$(seq 600); do xdotool search --onlyvisible --name ^Tesselbox\$ >/dev/null 2>&1 && break; sleep 0.5; done
  xdotool search --onlyvisible --name ^Tesselbox\$ >/dev/null || { cat /tmp/start.log; exit 1; }
  sleep 3
  import -window root /root/window.png
  kill \$window"'
cp "$first/root/window.png" "$out/window.png"
step_done

step "second bare root (mmdebstrap)"
second=$work/second
bare_root "$second"
cp "$first/root/tesselbox/$deb" "$second/root/"
mkdir -p "$second/root/tts/Mods/Models" "$second/root/.local/share/tesselbox"
# An offline export: the one model of the user's catalogue comes from the game's own cache.
url=http://127.0.0.1:9/immortal.obj
cp "$first/root/tesselbox/tests/fixtures/obj/terrain_hill_gentle_large.obj" \
  "$second/root/tts/Mods/Models/$(tr -cd '[:alnum:]' <<<"$url").obj"
printf '{"system": "wh40k-10e", "factions": {"Necrons": {"models": [{"nickname": "Immortal", "mesh": "%s"}]}}}' "$url" \
  >"$second/root/.local/share/tesselbox/forceorg_catalogue.json"
rm -rf "$first"
step_done

step "apt-get install ./$deb"
run install "$second" "cd /root && apt-get update -qq && apt-get install -y -qq ./$deb >/dev/null"
step_done

step "the installed programs"
run installed "$second" 'set -e; cd /root
  tesselbox --version; tesselbox-cli --version
  tesselbox-cli sources
  TESSELBOX_TTS_DIR=/root/tts tesselbox-cli models forceorg Necrons -o necrons.zip --cache-first
  test -s necrons.zip'
cat "$out/installed.log"
grep -qx "tesselbox-cli $(sed -n 's/^tesselbox_\(.*\)_amd64.deb$/\1/p' <<<"$deb")" "$out/installed.log" ||
  { echo "fresh-machine: tesselbox-cli --version" >&2; exit 1; }
grep -q '^stormvault ' "$out/installed.log" || { echo "fresh-machine: tesselbox-cli sources" >&2; exit 1; }
grep -qx 'Modèles: 1' "$out/installed.log" || { echo "fresh-machine: the export" >&2; exit 1; }
step_done

echo "fresh-machine: every step passed"
cat "$out/times.txt"
