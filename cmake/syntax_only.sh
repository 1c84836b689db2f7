#!/bin/sh
# Compiler launcher of the files-alone check: the syntax only, then an empty
# object file, so ninja sees the step done and repeats it only on a change.
obj=
prev=
for arg in "$@"; do
  [ "$prev" = -o ] && obj=$arg
  prev=$arg
done
"$@" -fsyntax-only && : >"$obj"
