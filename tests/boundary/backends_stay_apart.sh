#!/bin/sh
# The bus backends stay apart, as python-can's interfaces do: a backend includes what
# all of them share (bus/) and the bus time (pacing/), never another backend; the shared
# layer and the bus time include no backend, but for the opener, which opens them.
# Usage: backends_stay_apart.sh SOURCE_DIR
set -u
cansdk=$1/platform/cansdk
backends="udp socketcan"
failed=0

includes() {  # files... : the cansdk headers they include, as FILE:LINE:TEXT
  grep -Hn '^#include "cansdk/' "$@" 2>/dev/null
}
refuse() {  # what, lines
  [ -z "$2" ] && return
  echo "$1:"
  echo "$2"
  failed=1
}

for backend in $backends; do
  [ -d "$cansdk/bus/$backend" ] || { echo "no backend folder bus/$backend"; failed=1; continue; }
  for other in $backends; do
    [ "$other" = "$backend" ] && continue
    refuse "bus/$backend includes bus/$other" "$(includes "$cansdk/bus/$backend"/* | grep "\"cansdk/bus/$other/")"
  done
done
for folder in "$cansdk"/bus/*/; do
  name=$(basename "$folder")
  case " $backends " in
    *" $name "*) ;;
    *) refuse "a folder of bus/ that this test does not know as a backend" "$name" ;;
  esac
done
shared=$(ls "$cansdk"/bus/*.h "$cansdk"/bus/*.cpp | grep -v '/open_bus\.')
refuse "the shared bus layer includes a backend" "$(includes $shared | grep '"cansdk/bus/[a-z_]*/')"
refuse "the bus time includes a backend" "$(includes "$cansdk"/pacing/* | grep '"cansdk/bus/[a-z_]*/')"
exit $failed
