#!/usr/bin/env bash
# Fails when the build or the tests use a file that no package installed by scripts/setup.sh
# brings, so a machine that has it only by hand cannot hide a missing install step. What CMake
# found is read from a configured build tree: every pkg-config module asked for (and the modules
# it requires), every program, library and package configuration in the cache, the header of each
# find_path of the project. Each file's owner (dpkg -S) must be one of setup.sh's packages or one
# they depend on, recursively, through the dependencies apt would choose (the first installed
# alternative of each). Checked: the given build tree and the programs the test scripts check
# for, against every package setup.sh installs; then a tree configured as scripts/package.sh
# configures it, against the packages `setup.sh package` installs.
# Arguments: the build folder, the project folder.
set -euo pipefail
build=$1 source=$2
export LC_ALL=C
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# --- Every installed package: what it provides and depends on.
declare -A installed provider depends
sep=$'\x1f'  # not white space, so empty fields are kept
while IFS=$sep read -r status name provides deps predeps; do
  [ "$status" = "ii " ] || continue
  installed[$name]=1
  depends[$name]="$predeps, $deps"
  IFS=, read -ra list <<<"$provides"
  for p in "${list[@]}"; do
    p=${p%%(*}; p=${p// /}
    [ -n "$p" ] && provider[$p]+="$name "
  done
done < <(dpkg-query -W -f "\${db:Status-Abbrev}$sep\${Package}$sep\${Provides}$sep\${Depends}$sep\${Pre-Depends}\n")

# closure LIST...: fills `closure` with the installed packages given and all they depend on.
declare -A closure
close_over() {
  closure=()
  local queue=() name group alternative found f
  for name in "$@"; do
    # One that is not installed (Debian's npm beside another vendor's Node) brings nothing here.
    if [ -n "${installed[$name]:-}" ]; then queue+=("$name"); else echo "not installed here: $name"; fi
  done
  while [ ${#queue[@]} -gt 0 ]; do
    name=${queue[-1]}; unset 'queue[-1]'
    [ -z "${closure[$name]:-}" ] || continue
    closure[$name]=1
    IFS=, read -ra groups <<<"${depends[$name]}"
    for group in "${groups[@]}"; do
      IFS='|' read -ra alternatives <<<"$group"
      for alternative in "${alternatives[@]}"; do
        alternative=${alternative%%(*}; alternative=${alternative// /}; alternative=${alternative%%:*}
        [ -n "$alternative" ] || continue
        if [ -n "${installed[$alternative]:-}" ]; then found=$alternative; else found=${provider[$alternative]:-}; fi
        if [ -n "$found" ]; then
          for f in $found; do [ -n "${closure[$f]:-}" ] || queue+=("$f"); done
          break
        fi
      done
    done
  done
}

# --- What asked for which file; the owners are looked up in one call of dpkg.
whats=() files=() problems=0
fail() { echo "FAIL: $*" >&2; problems=$((problems + 1)); }
need() { whats+=("$1") files+=("$2"); }

# The headers of the project's own find_path calls, by the variable they set.
declare -A headers
while read -r var header; do headers[$var]=$header; done < <(
  tr '\n' ' ' <"$source/CMakeLists.txt" |
    grep -oE 'find_path\([[:space:]]*[A-Za-z0-9_]+[[:space:]]+(NAMES[[:space:]]+)?[^[:space:])]+' |
    sed -E 's/find_path\([[:space:]]*//; s/[[:space:]]+NAMES//' | awk '{print $1, $2}')

# CMake's own OpenGL module also looks for GLU and EGL, which nothing here uses (Qt's OpenGL needs
# neither): they are found where they happen to be installed and are not asked for.
optional=" OPENGL_glu_LIBRARY OPENGL_egl_LIBRARY OPENGL_EGL_INCLUDE_DIR "

# What the build tree CACHE found.
need_cache() {
  local cache=$1 tree line args a m pc var value type config
  tree=$(dirname "$cache")
  [ -f "$cache" ] || { fail "no $cache"; return; }
  # pkg-config modules, with those they require.
  declare -A modules=()
  local pending=()
  while IFS= read -r line; do
    IFS=';' read -ra args <<<"${line#*=}"
    for a in "${args[@]}"; do
      case $a in REQUIRED | QUIET | IMPORTED_TARGET | GLOBAL | NO_CMAKE_PATH | NO_CMAKE_ENVIRONMENT_PATH | "") continue ;; esac
      pending+=("${a%%[<>=]*}")
    done
  done < <(grep '^__pkg_config_arguments_' "$cache")
  [ ${#pending[@]} -gt 0 ] || fail "$cache names no pkg-config module"
  while [ ${#pending[@]} -gt 0 ]; do
    m=${pending[-1]}; unset 'pending[-1]'
    [ -z "${modules[$m]:-}" ] || continue
    modules[$m]=1
    pc=$(pkg-config --path "$m" 2>/dev/null) || { fail "pkg-config module $m not found"; continue; }
    need "pkg-config $m" "$pc"
    pending+=($(pkg-config --print-requires --print-requires-private "$m" | awk '{print $1}'))
  done
  # Programs, libraries and package configurations.
  while IFS= read -r line; do
    var=${line%%:*} value=${line#*=} type=${line#*:}; type=${type%%=*}
    case $optional in *" $var "*) continue ;; esac
    case $value in /*) ;; *) continue ;; esac
    case $value in "$source"/* | "$tree"/*) continue ;; esac
    [ -e "$value" ] || continue
    if [ "$type" = FILEPATH ]; then
      need "$var" "$value"
    elif [ -n "${headers[$var]:-}" ]; then
      need "$var" "$value/${headers[$var]}"
    else
      config=$(find "$value" -maxdepth 1 \( -name '*Config.cmake' -o -name '*-config.cmake' \) -print -quit 2>/dev/null)
      [ -z "$config" ] || need "$var" "$config"
    fi
  done < <(grep -E '^[A-Za-z0-9_]+:(FILEPATH|PATH)=' "$cache" | grep -v '^CMAKE_INSTALL_')
}

# The paths dpkg may have recorded for one file: itself or where its links lead, with or without
# the merged /usr.
candidates() {
  local path
  for path in "$1" "$(readlink -f "$1")"; do printf '%s\n' "$path" "${path#/usr}" "/usr$path"; done
}

# Checks every file needed so far against `closure`, then forgets them.
check_needs() {
  local label=$1 i c who w ok line
  declare -A owners=()
  while IFS= read -r line; do
    case $line in "diversion by "*) continue ;; esac
    owners[${line#*: }]=${line%%: *}
  done < <(for f in "${files[@]}"; do candidates "$f"; done | sort -u | xargs -d '\n' dpkg -S 2>/dev/null || true)
  for i in "${!files[@]}"; do
    who=""
    while IFS= read -r c; do [ -n "${owners[$c]:-}" ] && { who=${owners[$c]}; break; }; done < <(candidates "${files[$i]}")
    if [ -z "$who" ]; then fail "$label: ${whats[$i]}: ${files[$i]} belongs to no package"; continue; fi
    ok=""
    for w in ${who//,/ }; do [ -n "${closure[${w%%:*}]:-}" ] && ok=1; done
    [ -n "$ok" ] || fail "$label: ${whats[$i]}: ${files[$i]} comes from $who, which $label does not install"
  done
  [ "${#files[@]}" -gt 10 ] || fail "$label: only ${#files[@]} files found to check"
  echo "$label: ${#files[@]} files checked against ${#closure[@]} packages (with their dependencies)"
  whats=() files=()
}

# --- The build and the tests, against everything setup.sh installs.
mapfile -t all < <(bash "$source/scripts/setup.sh" --list)
close_over "${all[@]}"
need_cache "$build/CMakeCache.txt"
for tool in $(cat "$source"/tests/*/*.sh "$source"/scripts/on-display.sh |
  sed -nE 's/^[[:space:]]*for tool in ([^;]+);.*/\1/p' | tr ' ' '\n' | grep -v '\$' | sort -u); do
  path=$(command -v "$tool") || { fail "$tool, run by the tests, is not installed"; continue; }
  need "program $tool" "$path"
done
check_needs "scripts/setup.sh"

# --- The package's build, against what `setup.sh package` installs.
mapfile -t package < <(bash "$source/scripts/setup.sh" --list package)
close_over "${package[@]}"
cmake -S "$source" -B "$scratch/tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSELBOX_TESTS=OFF >"$scratch/cmake.log" 2>&1 ||
  { cat "$scratch/cmake.log"; fail "the package's configuration failed"; }
need_cache "$scratch/tree/CMakeCache.txt"
check_needs "scripts/setup.sh package"

[ "$problems" -eq 0 ]
