#!/usr/bin/env bash
# Installs the build tree as scripts/install does (install_build), into a stage in a temp folder
# (DESTDIR; never onto the machine), and checks what a user gets: every program, each without
# debug information or symbol table while the build tree's programs keep theirs, programs that
# still run, and a desktop entry whose icon the install lays out.
#   installed_tree_test.sh BUILD_DIR
set -euo pipefail
build=$1
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/lib.sh"
stage=$(mktemp -d "${TMPDIR:-/tmp}/tallowgate-install-XXXXXX")
trap 'rm -rf "$stage"' EXIT
failed=0
fail() {
  echo "FAILED: $*"
  failed=1
}

DESTDIR=$stage install_build "$build" >"$stage.log" 2>&1 || { cat "$stage.log"; rm -f "$stage.log"; exit 1; }
rm -f "$stage.log"
prefix=$stage$INSTALL_PREFIX

programs=(bin/tallowgate bin/tgcli bin/tgflow
          libexec/tallowgate/tallowgate-netadmin libexec/tallowgate/tallowgate-netext-broker
          libexec/tallowgate/tallowgate-webview libexec/tallowgate/tallowgate-traffic-sampler
          libexec/tallowgate/tallowgate-ssh-prompt
          lib/tallowgate/extensions/net.quillmoor.tallowgate.transparent-proxy/tallowgate-proxy-extension)
for program in "${programs[@]}"; do
  [ -x "$prefix/$program" ] || fail "$program is not installed"
done

mapfile -d '' installed < <(find "$stage" -type f -print0)
if ! unstripped=$(unstripped_programs "${installed[@]}"); then
  fail "installed programs carry debug information: ${unstripped//$stage/}"
fi
# The build tree's copy keeps what a debugger needs.
unstripped_programs "$build/stage/bin/tallowgate" >/dev/null && fail "the build tree's tallowgate has no debug information"
ls -l "$build/stage/bin/tallowgate" "$prefix/bin/tallowgate" | sed "s#$stage##"

# A stripped program still runs: tgcli without a command says how it is used (status 64).
status=0
"$prefix/bin/tgcli" >/dev/null 2>&1 || status=$?
[ $status -eq 64 ] || fail "the installed tgcli ended with $status, not its usage status 64"

# The desktop entry's icon is one the install puts in the icon theme.
entry=$prefix/share/applications/net.quillmoor.tallowgate.desktop
icon=$(sed -n 's/^Icon=//p' "$entry" 2>/dev/null | head -1)
[ -n "$icon" ] || fail "the desktop entry names no icon"
compgen -G "$prefix/share/icons/hicolor/*/apps/$icon.png" >/dev/null || fail "the desktop entry's icon $icon is not installed"

[ $failed -eq 0 ] && echo "the installed tree holds stripped programs that run, and the icon its desktop entry names"
exit $failed
