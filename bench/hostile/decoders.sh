#!/bin/bash
# decoders.sh CLI LABEL CASE... : the decoder cases (files of gen_decoders.py, catalogues under
# $FB/data_<case>, served by server.py on $PORT). Each case runs in the memory cgroup $CG (cgroup
# v1, made beforehand with its limit) under /usr/bin/time -v: exit status, wall time, peak RSS.
# CASE:stop instead sends SIGTERM after $STOP_AFTER seconds and gives the time the program then
# took to end.
CLI=$1; LABEL=$2; shift 2
B=${FB:-/tmp/tesselbox-hostile}; CG=${CG:-/sys/fs/cgroup/memory/rel36}
for c in "$@"; do
  name=${c%:stop}; out=$B/out/$LABEL-$c; rm -rf $out; mkdir -p $out/tmp
  case $name in
    nested)  args=(environment $B/nested.json -o $out/e.zip) ;;
    nestedcat) args=(catalogue $B/nested.json -o $out/c.json) ;;
    *)       args=(models forceorg F --jobs 4 -o $out/m.zip) ;;
  esac
  if [[ $c == *:stop ]]; then
    ( echo $BASHPID > $CG/tasks; cd $out; exec env TMPDIR=$out/tmp TESSELBOX_DATA_DIR=$B/data_$name $CLI "${args[@]}" > $out/stdout 2> $out/stderr ) &
    pid=$!; sleep ${STOP_AFTER:-4}
    if kill -0 $pid 2>/dev/null; then
      t0=$(date +%s.%N); kill -TERM $pid; wait $pid; rc=$?; t1=$(date +%s.%N)
      printf "%-12s %-7s SIGTERM after %ss: exit=%s, ended in %.2f s\n" $c $LABEL ${STOP_AFTER:-4} $rc $(echo "$t1 - $t0" | bc)
    else
      wait $pid; printf "%-12s %-7s ended before the signal (exit %s)\n" $c $LABEL $?
    fi
  else
    ( echo $BASHPID > $CG/tasks; cd $out; exec env TMPDIR=$out/tmp TESSELBOX_DATA_DIR=$B/data_$name timeout -s KILL 600 /usr/bin/time -v $CLI "${args[@]}" > $out/stdout 2> $out/stderr )
    rss=$(grep "Maximum resident" $out/stderr | awk '{print $6}'); el=$(grep "Elapsed (wall" $out/stderr | awk '{print $8}')
    st=$(grep "Exit status" $out/stderr | awk '{print $3}'); [ -z "$st" ] && st=killed
    printf "%-12s %-7s exit=%-7s wall=%-8s peakRSS=%s MB | %s\n" $c $LABEL "$st" "$el" "$(( ${rss:-0} / 1024 ))" \
      "$(grep -v '^\s' $out/stderr | grep -v 'Command being timed' | tail -1 | cut -c1-150)"
  fi
done
