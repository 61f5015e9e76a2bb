#!/bin/bash
# long_export.sh CLI LABEL N [VAR=value...]: one export of the N-model faction of long_export.py, 8 workers; exit, wall, peak RSS
CLI=$1; LABEL=$2; N=$3; shift 3
d=${LONG:-/tmp/tesselbox-long}/out-$LABEL-$N; rm -rf $d; mkdir -p $d/home $d/tmp; cd $d
env HOME=$d/home XDG_CACHE_HOME=$d/home/.cache XDG_CONFIG_HOME=$d/home/.config TMPDIR=$d/tmp TESSELBOX_NO_CACHE=1 TESSELBOX_DATA_DIR=${LONG:-/tmp/tesselbox-long}/data$N LANG=C.UTF-8 "$@" \
  /usr/bin/time -f "%e %M" $CLI models forceorg Long --jobs 8 -o out.zip > stdout.txt 2> stderr.txt
rc=$?
read wall kb < <(tail -1 stderr.txt)
echo "$LABEL N=$N exit=$rc wall=${wall}s peak=$((kb/1024)) MB zip=$(stat -c %s out.zip 2>/dev/null)" | tee -a ${LONG:-/tmp/tesselbox-long}/results.txt
rm -rf $d/out.zip $d/tmp
