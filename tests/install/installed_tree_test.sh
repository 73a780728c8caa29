#!/usr/bin/env bash
# Installs the build tree as scripts/install does (install_build), into a stage in a temp folder
# (DESTDIR; never onto the machine) with a manifest of its own, and checks what a user gets:
# every program, each without debug information or symbol table while the build tree's programs
# keep theirs, programs that still run, a desktop entry whose icon the install lays out, and a
# build tree the install left as it was (a real install through sudo writes nothing there that
# the user could not change again).
#   installed_tree_test.sh BUILD_DIR
set -euo pipefail
build=$1
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/tallowgate-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/root
manifest=$work/install_manifest.txt
failed=0
fail() {
  echo "FAILED: $*"
  failed=1
}

# The manifests in the build tree, to compare after the install (one a real install left there
# is not this test's to write).
build_files() { find "$build" -maxdepth 1 -name 'install_manifest*' -printf '%f %s %T@\n' | sort; }
before=$(build_files)
DESTDIR=$stage install_build "$build" "$manifest" >"$work/log" 2>&1 || { cat "$work/log"; exit 1; }
prefix=$stage$INSTALL_PREFIX
[ "$(build_files)" = "$before" ] || fail "the install changed the build tree: $(diff <(echo "$before") <(build_files) || true)"

# The manifest lists what was installed, as it will be on the machine (without DESTDIR), as
# scripts/install reads it.
mapfile -t listed <"$manifest"
[ ${#listed[@]} -gt 0 ] || fail "the manifest lists nothing"
for file in "${listed[@]}"; do
  [[ $file == "$INSTALL_PREFIX"/* || $file == /usr/share/polkit-1/* ]] && [ -e "$stage$file" ] ||
    fail "the manifest names $file, which is not in the stage"
done
grep -qxF "$INSTALL_PREFIX/bin/tallowgate" "$manifest" || fail "the manifest does not name bin/tallowgate"

# The PAM service as scripts/install writes it, below the stage: written, and removed again by
# what scripts/uninstall runs, while a file of the administrator's stays.
install_pam_service "$stage"
cmp -s "$stage$PAM_SERVICE_FILE" <(pam_service_text) || fail "the PAM service was not written below the stage"
remove_pam_service "$stage"
[ ! -e "$stage$PAM_SERVICE_FILE" ] || fail "the PAM service the install wrote was not removed"
mkdir -p "$(dirname "$stage$PAM_SERVICE_FILE")"
printf 'auth required pam_unix.so\n' >"$stage$PAM_SERVICE_FILE"
install_pam_service "$stage"
remove_pam_service "$stage" 2>/dev/null
grep -qx 'auth required pam_unix.so' "$stage$PAM_SERVICE_FILE" || fail "a PAM service of the administrator's was changed or removed"
rm -rf "$stage/etc"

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
