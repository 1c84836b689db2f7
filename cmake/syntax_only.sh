#!/bin/sh
# Compiler launcher of the files-alone check: the syntax only, then an empty
# object file, so ninja sees the step done and repeats it only on a change.
# A precompiled header the check reads is built whole.
obj=
prev=
for arg in "$@"; do
  [ "$prev" = -o ] && obj=$arg
  [ "$prev" = -x ] && [ "$arg" = c++-header ] && exec "$@"
  prev=$arg
done
"$@" -fsyntax-only && : >"$obj"
