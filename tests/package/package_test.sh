#!/usr/bin/env bash
# The Debian package made from a build tree, checked as a user gets it: lintian reports no error,
# the package holds exactly the installed files, its desktop entry and AppStream metadata
# validate, and the programs extracted into a scratch root answer --version (the window's without
# a display), list the sources and export a faction whose unit list is the installed one.
# Arguments: the build folder, the project folder, the version, the application id.
set -euo pipefail
build=$1 source=$2 version=$3 id=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in cpack dpkg-deb lintian desktop-file-validate appstreamcli; do
  command -v $tool >/dev/null || fail "$tool is missing (bash scripts/setup.sh installs it)"
done

cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 \
  || { cat "$scratch/cpack.log"; fail "cpack"; }
deb=$scratch/out/tesselbox_${version}_amd64.deb
[ -f "$deb" ] || { ls "$scratch/out"; fail "no $deb"; }

[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libqt6widgets6 libcurl4 libzip4 libisal2; do
  grep -q "\b$lib\b" <<<"$depends" || fail "$lib missing from Depends: $depends"
done
# Qt's French dialogs and software OpenGL come with the package where apt installs recommends.
recommends=$(dpkg-deb -f "$deb" Recommends)
for pkg in qt6-translations-l10n libgl1-mesa-dri; do
  grep -q "\b$pkg\b" <<<"$recommends" || fail "$pkg missing from Recommends: $recommends"
done

echo "--- lintian"
lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reports an error"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
expected="./usr/bin/tesselbox
./usr/bin/tesselbox-cli
./usr/share/applications/$id.desktop
./usr/share/bash-completion/completions/tesselbox-cli
./usr/share/doc/tesselbox/changelog.gz
./usr/share/doc/tesselbox/copyright"
for size in 16 24 32 48 64 128 256; do expected+=$'\n'"./usr/share/icons/hicolor/${size}x$size/apps/$id.png"; done
expected+="
./usr/share/icons/hicolor/scalable/apps/$id.svg
./usr/share/man/man1/tesselbox-cli.1.gz
./usr/share/man/man1/tesselbox.1.gz
./usr/share/metainfo/$id.metainfo.xml
./usr/share/tesselbox/rw_units.json"
files=$(cd "$root" && find . -type f -o -type l | LC_ALL=C sort)
[ "$files" = "$(LC_ALL=C sort <<<"$expected")" ] || { diff <(echo "$files") <(LC_ALL=C sort <<<"$expected") || true; fail "package contents"; }

echo "--- desktop-file-validate"
desktop-file-validate "$root/usr/share/applications/$id.desktop" || fail "desktop entry"
grep -qx "Exec=/usr/bin/tesselbox %f" "$root/usr/share/applications/$id.desktop" || fail "desktop entry's Exec"
grep -qx "Icon=$id" "$root/usr/share/applications/$id.desktop" || fail "desktop entry's Icon"
echo "--- appstreamcli validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/$id.metainfo.xml" || fail "AppStream metadata"
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/$id.metainfo.xml" || fail "metainfo release"

# The programs, with nothing of this build tree around them: no display, an empty home.
mkdir -p "$scratch/home" "$scratch/tmp"
run() { env -i HOME="$scratch/home" TMPDIR="$scratch/tmp" PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"; }
[ "$(run "$root/usr/bin/tesselbox-cli" --version)" = "tesselbox-cli $version" ] || fail "tesselbox-cli --version"
[ "$(run "$root/usr/bin/tesselbox" --version)" = "tesselbox $version" ] || fail "tesselbox --version"
run "$root/usr/bin/tesselbox-cli" sources | grep -q "^stormvault " || fail "tesselbox-cli sources"

# A Necrons export from the user's catalogue; its mesh comes from the game's cache, so no
# network is used. The unit list is the installed one, found beside the binary.
url=http://127.0.0.1:9/immortal.obj
mkdir -p "$scratch/home/.local/share/tesselbox" "$scratch/tts/Mods/Models"
cp "$source/tests/fixtures/obj/terrain_hill_gentle_large.obj" "$scratch/tts/Mods/Models/$(tr -cd '[:alnum:]' <<<"$url").obj"
printf '{"system": "wh40k-10e", "factions": {"Necrons": {"models": [{"nickname": "Immortal", "mesh": "%s"}]}}}' "$url" \
  >"$scratch/home/.local/share/tesselbox/forceorg_catalogue.json"
out=$(cd "$scratch" && run TESSELBOX_TTS_DIR="$scratch/tts" "$root/usr/bin/tesselbox-cli" models forceorg Necrons -o n.zip --cache-first 2>&1) \
  || { echo "$out"; fail "export"; }
grep -qx "Mapping: oui" <<<"$out" || { echo "$out"; fail "the installed rw_units.json was not found"; }
grep -qx "Modèles: 1" <<<"$out" || { echo "$out"; fail "export summary"; }
[ -s "$scratch/n.zip" ] || fail "no ZIP"
echo "package checked: $deb"
