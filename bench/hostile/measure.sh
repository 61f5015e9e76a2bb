#!/bin/bash
# measure.sh CLI LABEL CASE... : runs each case under /usr/bin/time -v, prints one line per case.
CLI=$1; LABEL=$2; shift 2
B=${FB:-/tmp/tesselbox-hostile}
run() {  # name timeout env... -- args...
  local name=$1 limit=$2; shift 2
  local envs=()
  while [ "$1" != "--" ]; do envs+=("$1"); shift; done; shift
  local out=$B/out/$LABEL-$name; mkdir -p $out; rm -rf $out/*
  local tmp=$out/tmp; mkdir -p $tmp
  ( cd $out && env TMPDIR=$tmp "${envs[@]}" timeout -s KILL $limit /usr/bin/time -v $CLI "$@" > $out/stdout 2> $out/stderr )
  local rc=$?
  local rss=$(grep "Maximum resident" $out/stderr | awk '{print $6}')
  local el=$(grep "Elapsed (wall" $out/stderr | awk '{print $8}')
  local st=$(grep "Exit status" $out/stderr | awk '{print $3}')
  [ -z "$st" ] && st="killed($rc)"
  printf "%-14s %-8s exit=%-10s wall=%-9s peakRSS=%s MB\n" "$name" "$LABEL" "$st" "$el" "$(( ${rss:-0} / 1024 ))"
}
for c in "$@"; do
case $c in
  reset)   cp $B/older.zip $B/out/older-reset.zip 2>/dev/null
           run reset 600 TESSELBOX_DATA_DIR=$B/data_reset -- models forceorg F -o $B/out/older-reset.zip
           ls -l $B/out/older-reset.zip | awk '{print "   zip after: " $5 " bytes"}' ;;
  refused) cp $B/older.zip $B/out/older-refused.zip
           run refused 600 TESSELBOX_DATA_DIR=$B/data_refused -- models forceorg F -o $B/out/older-refused.zip
           ls -l $B/out/older-refused.zip | awk '{print "   zip after: " $5 " bytes"}' ;;
  diskfull) cp $B/older.zip $B/out/older-full.zip
           mkdir -p $B/full; mountpoint -q $B/full || mount -t tmpfs -o size=1m tmpfs $B/full
           dd if=/dev/zero of=$B/full/fill bs=64k count=100 2>/dev/null
           out=$B/out/$LABEL-diskfull; mkdir -p $out
           ( cd $out; env TMPDIR=$B/full TESSELBOX_DATA_DIR=$B/data_ok timeout -s KILL 600 /usr/bin/time -v $CLI models forceorg F -o $B/out/older-full.zip > $out/stdout 2> $out/stderr )
           printf "%-14s %-8s exit=%-10s wall=%-9s peakRSS=%s MB\n" diskfull $LABEL "$(grep 'Exit status' $out/stderr | awk '{print $3}')" "$(grep 'Elapsed (wall' $out/stderr | awk '{print $8}')" "$(( $(grep 'Maximum resident' $out/stderr | awk '{print $6}') / 1024 ))"
           ls -l $B/out/older-full.zip | awk '{print "   zip after: " $5 " bytes"}'
           rm -rf $B/full/tts_* $B/full/fill ;;
  bundle)  run bundle 600 TESSELBOX_TTS_DIR=$B/tts_bundle -- models fantasy_chars Fantasy --jobs 8 -o $B/out/b.zip ;;
  png)     run png 600 TESSELBOX_DATA_DIR=$B/data_png -- models forceorg F --jobs 8 -o $B/out/png.zip ;;
  env)     run env 600 TESSELBOX_TTS_DIR=$B/tts_env -- environment -o $B/out/env.zip
           unzip -l $B/out/env.zip 2>/dev/null | tail -n +4 | head -3 ;;
  bigobj)  run bigobj 600 TESSELBOX_DATA_DIR=$B/data_bigobj -- models forceorg F -o $B/out/bigobj.zip ;;
  drip)    run drip ${DRIP_LIMIT:-300} TESSELBOX_DATA_DIR=$B/data_drip -- models forceorg F -o $B/out/drip.zip ;;
  stall1)  run stall1 900 TESSELBOX_DATA_DIR=$B/data_stall1 -- models forceorg F -o $B/out/s1.zip ;;
  stall20) run stall20 900 TESSELBOX_DATA_DIR=$B/data_stall20 -- models forceorg F --jobs 8 -o $B/out/s20.zip ;;
  stallopt) run stallopt 900 TESSELBOX_DATA_DIR=$B/data_stallopt -- models forceorg F -o $B/out/so.zip ;;
  cat4k)   run cat4k 600 -- catalogue $B/bags4000.json -o $B/out/cat4k.json ;;
  cat16k)  run cat16k 600 -- catalogue $B/bags16000.json -o $B/out/cat16k.json ;;
  scan40k) run scan40k 600 -- maps $B/maps40000.json --scan ;;
  scan160k) run scan160k 600 -- maps $B/maps160000.json --scan ;;
esac
done
