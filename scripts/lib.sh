# Shared by scripts/run, scripts/test, scripts/install and scripts/uninstall: installs what is
# missing, configures, builds and installs, and checks that a test run left the machine as it
# found it.
set -euo pipefail
TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Server programs among the packages (sshd, danted, tinyproxy, stunnel ...) are test peers that the
# tests start themselves, on loopback, with their own configuration. A package that ships a system
# service is left as the machine was before: the service neither running nor enabled at boot.
# Which packages those are follows from what each ships (systemd units, init scripts), so a server
# package added to packages.txt later is covered without a list to keep. The services quieted
# this way are recorded in SERVER_RECORD ("package service" a line) for the check after the tests.
STATE_DIR=/var/lib/tallowgate-tests
SERVER_RECORD=$STATE_DIR/installed-services

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

systemd_running() { [ -d /run/systemd/system ]; }

installed_packages() {
  dpkg-query -W -f='${db:Status-Abbrev}${binary:Package}\n' 2>/dev/null | sed -n 's/^ii *//p' | sort -u
}

# The services a package ships, one a line: systemd units ("ssh.service") and init scripts
# ("init.d/ssh"). Template units (name@.service) run only when something asks for an instance.
package_services() {
  dpkg-query -L "$1" 2>/dev/null | sed -nE \
    -e 's#^/(usr/)?lib/systemd/system/([^/@]+\.(service|socket|target|timer|path))$#\2#p' \
    -e 's#^/etc/init\.d/([^/]+)$#init.d/\1#p' | sort -u
}

# True when the service starts at boot: a systemd unit enabled, or an init script with start links.
service_enabled() {
  local package=$1 service=$2
  case $service in
    init.d/*)
      compgen -G "/etc/rc[2-5].d/S[0-9][0-9]${service#init.d/}" >/dev/null ;;
    *)
      if command -v systemctl >/dev/null; then
        case $(systemctl is-enabled "$service" 2>/dev/null) in enabled | enabled-runtime) return 0 ;; esac
        return 1
      fi
      compgen -G "/etc/systemd/system/*.wants/$service" >/dev/null ;;
  esac
}

# True when the service runs. With systemd as init, systemd says. Without it only init scripts
# start services, and they leave a pid file in /run named after the script or the program
# (/run/sshd.pid, /run/tinyproxy/tinyproxy.pid): a live process of the package's programs behind
# one counts. The tests' own peers keep their pid files in their temp folders.
service_running() {
  local package=$1 service=$2
  if systemd_running; then
    case $service in
      init.d/*) systemctl is-active --quiet "${service#init.d/}.service" 2>/dev/null ;;
      *) systemctl is-active --quiet "$service" 2>/dev/null ;;
    esac
    return
  fi
  [[ $service == init.d/* ]] || return 1
  local programs names=("${service#init.d/}") name file pid exe
  programs=$(dpkg-query -L "$package" 2>/dev/null | grep -E '^/usr/s?bin/[^/]+$' || true)
  for exe in $programs; do names+=("$(basename "$exe")"); done
  for name in "${names[@]}"; do
    for file in "/run/$name.pid" "/run/$name"/*.pid; do
      [ -f "$file" ] || continue
      pid=$(head -c 32 "$file" 2>/dev/null | tr -dc 0-9)
      [ -n "$pid" ] && [ -e "/proc/$pid" ] || continue
      exe=$(readlink "/proc/$pid/exe" 2>/dev/null || true)
      [ -n "$exe" ] && grep -qxF "$exe" <<<"$programs" && return 0
    done
  done
  return 1
}

# Disables and stops the services the given (just installed) packages ship, and records them.
keep_services_quiet() {
  local package service
  for package in "$@"; do
    for service in $(package_services "$package"); do
      if service_enabled "$package" "$service"; then
        echo "Disabling $service ($package): a test peer, not a service of this machine"
        case $service in
          init.d/*) as_root update-rc.d "${service#init.d/}" disable >/dev/null 2>&1 || true ;;
          *)
            if command -v systemctl >/dev/null; then
              as_root systemctl disable --quiet "$service" || true
            else
              as_root deb-systemd-helper disable "$service" || true
            fi ;;
        esac
      fi
      if service_running "$package" "$service"; then
        echo "Stopping $service ($package)"
        case $service in
          init.d/*) if systemd_running; then as_root systemctl stop "${service#init.d/}.service" || true
                    else as_root "/etc/${service}" stop >/dev/null || true; fi ;;
          *) as_root systemctl stop "$service" || true ;;
        esac
      fi
      as_root mkdir -p -m 0755 "$STATE_DIR"
      grep -qxF "$package $service" "$SERVER_RECORD" 2>/dev/null ||
        echo "$package $service" | as_root tee -a "$SERVER_RECORD" >/dev/null
    done
  done
}

install_packages() {
  local wanted missing=()
  mapfile -t wanted < <(grep -vE '^\s*(#|$)' "$TOP/scripts/packages.txt")
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    as_root apt-get update -qq
    local before
    before=$(installed_packages)
    # Package scripts start services through invoke-rc.d, which asks policy-rc.d: 101 forbids.
    # Enabling at boot does not ask it (deb-systemd-helper), hence keep_services_quiet below.
    local policy=/usr/sbin/policy-rc.d added_policy=""
    if [ ! -e "$policy" ]; then
      printf '#!/bin/sh\nexit 101\n' | as_root tee "$policy" >/dev/null && as_root chmod 755 "$policy" && added_policy=1
    fi
    local rc=0
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" || rc=$?
    # Every package new on the machine, dependencies included.
    keep_services_quiet $(comm -13 <(echo "$before") <(installed_packages)) || rc=$?
    [ -n "$added_policy" ] && as_root rm -f "$policy"
    return $rc
  fi
}

# The PAM service the application checks the user's own account password with (before a forced
# removal of the master password): the system's usual password checks.
PAM_SERVICE_FILE=/etc/pam.d/tallowgate
pam_service_text() {
  printf '# Tallowgate: checks the password of the user running it.\n@include common-auth\n'
}

# Writes the PAM service file, below ROOT when given (a DESTDIR stage, written as the caller).
# An existing file is kept.
#   install_pam_service [ROOT]
install_pam_service() {
  local root=${1:-} file
  file=$root$PAM_SERVICE_FILE
  [ -e "$file" ] && return 0
  if [ -n "$root" ]; then
    mkdir -p "$(dirname "$file")"
    pam_service_text >"$file"
  else
    pam_service_text | as_root tee "$file" >/dev/null
  fi
}

# Removes the PAM service file below ROOT (as install_pam_service), but only while it is the one
# these scripts write: a file the administrator wrote or changed stays.
#   remove_pam_service [ROOT]
remove_pam_service() {
  local root=${1:-} file
  file=$root$PAM_SERVICE_FILE
  [ -f "$file" ] || return 0
  if ! cmp -s "$file" <(pam_service_text); then
    echo "uninstall: $file is not the one scripts/install writes; kept" >&2
  elif [ -n "$root" ]; then
    rm -f "$file"
  else
    as_root rm -f "$file"
  fi
}

# The compile cache (ccache, through cmake/ccache-launcher.sh) serves every clone of the sources.
# The default and fuzz builds take about 0.4 GB of it, the sanitizer build about as much again:
# ccache's default size (5 GB) holds them several times over, so the cache keeps the size it is
# configured with.
build_preset() {
  local preset=$1
  cmake --preset "$preset" -S "$TOP" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
}

# The programs a user runs and what they read from the staged tree: scripts/run builds only these,
# not the test suites, benchmarks and tools. JOBS sets how many compile at once (default: one a
# processor).
PROGRAM_TARGETS=(tallowgate tgcli tgflow tallowgate-netext-broker tallowgate-netadmin tallowgate-proxy-extension
                 tallowgate-webview tallowgate-traffic-sampler tallowgate-ssh-prompt tallowgate_resources)
build_programs() {
  cmake --preset default -S "$TOP" "$@" >/dev/null
  cmake --build --preset default -j "${JOBS:-$(nproc)}" --target "${PROGRAM_TARGETS[@]}"
}

# The installed layout (scripts/install, scripts/uninstall): PREFIX (default /usr/local), under
# DESTDIR when set. polkitd reads actions only from /usr/share/polkit-1/actions.
INSTALL_PREFIX=${PREFIX:-/usr/local}
POLKIT_ACTIONS_DIR=/usr/share/polkit-1/actions
POLKIT_RULES_DIR=/etc/polkit-1/rules.d

# Installs what the build tree BUILD built under INSTALL_PREFIX, below DESTDIR when set, as
# `cmake --install --strip` does: the programs stripped of their debug information (the build tree
# keeps it, for debugging there). The machine's own folders need root; a DESTDIR stage is written
# as the caller. The list of the files installed (their installed paths, without DESTDIR) goes to
# MANIFEST, not to the build tree's install_manifest.txt: written there through sudo it would be
# root's, and the next install as the user (the installed-tree test's) could not write it.
#   install_build BUILD MANIFEST
install_build() {
  local build=$1 manifest=$2 script rc=0
  case $manifest in
    /*) ;;
    *) manifest=$PWD/$manifest ;;
  esac
  if [[ $manifest == *[\\\"\$]* ]]; then
    echo "install: the manifest's path may not hold a backslash, a double quote or a dollar sign: $manifest" >&2
    return 1
  fi
  script=$(mktemp "${TMPDIR:-/tmp}/tallowgate-install-XXXXXX.cmake")
  # The build's install script, with the one line that writes its manifest pointed at MANIFEST.
  if ! MANIFEST=$manifest awk '
      /^file\(WRITE ".*\/\$\{CMAKE_INSTALL_MANIFEST\}"$/ { print "file(WRITE \"" ENVIRON["MANIFEST"] "\""; n++; next }
      { print }
      END { exit n == 1 ? 0 : 1 }' "$build/cmake_install.cmake" >"$script"; then
    rm -f "$script"
    echo "install: $build/cmake_install.cmake does not write its manifest as this script expects" >&2
    return 1
  fi
  chmod 0644 "$script"
  local args=(-DCMAKE_INSTALL_PREFIX="$INSTALL_PREFIX" -DCMAKE_INSTALL_DO_STRIP=1 -P "$script")
  if [ -n "${DESTDIR:-}" ]; then
    DESTDIR=$DESTDIR cmake "${args[@]}" || rc=$?
  else
    as_root cmake "${args[@]}" || rc=$?
  fi
  rm -f "$script"
  return $rc
}

# Names, one a line, those of the given files that are programs (ELF) still carrying debug
# information or a symbol table; non-zero when there is one.
unstripped_programs() {
  local file sections status=0
  for file in "$@"; do
    [ -f "$file" ] && [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    sections=$(readelf -S --wide "$file")
    if grep -qE '[[:space:]]\.(z?debug_[a-z_.]+|symtab)[[:space:]]' <<<"$sections"; then
      echo "$file"
      status=1
    fi
  done
  return $status
}

# ---- A test run and what it leaves behind -----------------------------------------------------
# Tests run with TALLOWGATE_TEST_RUN=<id> in their environment (inherited by every process they
# start), a private TMPDIR and a throwaway HOME, so that afterwards the processes, temp files and
# home files of this run (and only of this run) can be found.

# Starts a run: sets TEST_RUN_ID and TEST_RUN_DIR (with tmp/ and home/ inside).
begin_test_run() {
  TEST_RUN_DIR=$(mktemp -d "${TMPDIR:-/tmp}/tgrun-XXXXXX")
  TEST_RUN_ID="$$-$(date +%s%N)"
  mkdir -m 0700 "$TEST_RUN_DIR/t" "$TEST_RUN_DIR/h"
  # Also gone when the script stops early (interrupted, or a step failed under set -e).
  trap 'rm -rf "$TEST_RUN_DIR"' EXIT
}

# Runs a command (ctest) as part of the run.
in_test_run() {
  env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME \
    TALLOWGATE_TEST_RUN="$TEST_RUN_ID" TMPDIR="$TEST_RUN_DIR/t" HOME="$TEST_RUN_DIR/h" "$@"
}

# Process ids whose environment carries this run's marker.
test_run_processes() {
  grep -lzxF "TALLOWGATE_TEST_RUN=$TEST_RUN_ID" /proc/[0-9]*/environ 2>/dev/null | sed -E 's#^/proc/([0-9]+)/environ$#\1#' || true
}

# After the run: no process of the run alive (a few seconds for those still ending), nothing left
# in its TMPDIR or HOME, no recorded server service enabled or running. Reports each finding,
# ends leftover processes, removes the run's folder; non-zero when anything was found.
check_test_run() {
  local failed=0 pids="" i
  for i in $(seq 10); do
    pids=$(test_run_processes)
    [ -z "$pids" ] && break
    sleep 0.5
  done
  if [ -n "$pids" ]; then
    echo "check: processes started by the tests are still alive (now ended):"
    ps -o pid=,ppid=,args= -p $(echo $pids | tr ' ' ,) || true
    kill -KILL $pids 2>/dev/null || true
    failed=1
  fi
  local left
  left=$(find "$TEST_RUN_DIR/t" "$TEST_RUN_DIR/h" -mindepth 1 -maxdepth 3 2>/dev/null | sed "s#^$TEST_RUN_DIR/t#\$TMPDIR#; s#^$TEST_RUN_DIR/h#\$HOME#")
  # A file left there is a test that does not clean up, or a helper that outlived its test and
  # wrote after the test's folder was removed: it fails the run. TALLOWGATE_STRICT_CHECK=0 only
  # lists them (the run's TMPDIR and HOME are private and removed here either way).
  if [ -n "$left" ]; then
    if [ "${TALLOWGATE_STRICT_CHECK:-1}" != 0 ]; then
      echo "check: the tests left files in their TMPDIR or wrote into HOME (removed now; TALLOWGATE_STRICT_CHECK=0 only lists them):"
      failed=1
    else
      echo "check: warning: the tests left files in their TMPDIR or wrote into HOME (removed now):"
    fi
    echo "$left" | head -40
  fi
  rm -rf "$TEST_RUN_DIR"
  if [ -f "$SERVER_RECORD" ]; then
    local package service
    while read -r package service; do
      [ -n "$service" ] && dpkg-query -W "$package" >/dev/null 2>&1 || continue
      if service_enabled "$package" "$service"; then
        echo "check: $service ($package), installed for the tests, is enabled at boot"
        failed=1
      fi
      if service_running "$package" "$service"; then
        echo "check: $service ($package), installed for the tests, is running"
        failed=1
      fi
    done <"$SERVER_RECORD"
  fi
  [ $failed -eq 0 ] && echo "check: no test process left, no test server enabled or running"
  return $failed
}
