#!/bin/bash
# win.sh BINARY LABEL : starts the window offscreen with each settings file; after 15 s reads
# its peak memory (VmHWM) and whether it still runs, then ends it.
for c in ok deep fifo zero; do
  env QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=${FB:-/tmp/tesselbox-hostile}/set/$c HOME=${FB:-/tmp/tesselbox-hostile}/set/$c $1 > /dev/null 2>&1 &
  pid=$!
  sleep 15
  if kill -0 $pid 2>/dev/null; then
    hwm=$(grep VmHWM /proc/$pid/status | awk '{print int($2/1024)}')
    state="running(wchan=$(cat /proc/$pid/wchan))"
    kill $pid; wait $pid 2>/dev/null
  else
    wait $pid; state="ended rc=$?"; hwm="-"
  fi
  printf "%-6s %-7s %-40s peak=%s MB\n" $c $2 "$state" "$hwm"
done
