#!/bin/sh
# Runs a fuzz target over the given inputs once, in a TMPDIR of its own, and fails when the run
# left anything there or made a temp home in /tmp instead (what it made there is removed).
# Usage: leaves_no_temp_home.sh PREFIX TARGET INPUT...
prefix=$1
shift
before=$(ls -d /tmp/"$prefix"* 2>/dev/null)
tmp=$(mktemp -d) || exit 1
TMPDIR="$tmp" "$@" >/dev/null 2>&1
rc=$?
left=$(ls -A "$tmp")
rm -rf "$tmp"
outside=""
for dir in /tmp/"$prefix"*; do
  [ -e "$dir" ] || continue
  case "$before" in *"$dir"*) continue ;; esac
  outside="$outside $dir"
  rm -rf "$dir"
done
echo "exit $rc; left in TMPDIR: ${left:-nothing}; made in /tmp:${outside:- nothing}"
[ "$rc" -eq 0 ] && [ -z "$left" ] && [ -z "$outside" ]
