#!/bin/bash
# Compiler launcher: runs a compile through ccache so that every clone of the sources shares the
# cache. Usage: ccache-launcher.sh <top folder of the sources> <ccache> <compiler> <arguments>...
# ccache rewrites absolute paths below the top folder to relative ones and leaves the working
# folder out of the hash (the compile lines add -ffile-prefix-map for debug info and __FILE__).
# A cache folder that cannot be written (read-only, or missing under a folder that cannot be
# written) would make ccache fail the compile: such a cache is only read, with temporary files
# in TMPDIR. A full cache evicts old results; a full disk makes ccache compile without storing.
top=$1
ccache=$2
shift 2
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=true
dir=$("$ccache" --get-config cache_dir 2>/dev/null) || dir=
# bash's -w asks the kernel (access(2)), so a read-only mount counts even for root.
if [ -n "$dir" ] && { [ -e "$dir" ] && [ ! -w "$dir" ] || [ ! -e "$dir" ] && ! mkdir -p "$dir" 2>/dev/null; }; then
  export CCACHE_READONLY=true CCACHE_TEMPDIR="${TMPDIR:-/tmp}"
fi
exec "$ccache" "$@"
