#!/bin/sh
# Fails when one of the programs given defines the global operator new or operator delete: the
# program's own allocation choices stay with its own arrays, never process-wide.
status=0
for program in "$@"; do
  found=$(nm -C --defined-only "$program" | grep -E ' [TtWw] operator (new|delete)(\[\])?\(' || true)
  if [ -n "$found" ]; then
    echo "$program :"
    echo "$found"
    status=1
  fi
done
exit $status
