#!/usr/bin/env bash
# Proves the .deb on this machine, as root: builds it as scripts/package.sh
# does (its own build folder, Debian's hardening flags, no tests), checks it
# with lintian, installs it with dpkg and uses the installed programs as
# operators and the service would, with users made here for the purpose:
#   - a dialout member reads a simulated device with lornit-read;
#   - the window starts under Xvfb, an address typed into it lands in the
#     shared settings file and is there again after a restart by another
#     dialout member, who can change it in turn;
#   - a user outside dialout gets the reason and the remedy for a port
#     of group dialout;
#   - a lornit-read started as the service starts it is stopped, not left
#     running on a deleted program, by an upgrade and by the removal;
#   - removal leaves no program behind, purge no settings.
# The service unit is checked as a file (systemd does not run in CI):
# systemd-analyze verify, and its security score.
# Touches only its own users (lornit-pkgtest-*), the package's files,
# /opt/lornit, /var/lib/lornit and /etc/lornit/lornit-pkgtest.conf; an
# installation it did not make is left alone (the test is skipped). Safe to
# run again.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
package_dir="${LORNIT_PACKAGE_DIR:-$root/build-package}"

say() { echo "package test: $*"; }
problems=()
check() {  # check DESCRIPTION COMMAND...: runs the command, notes a failure
  local what="$1"
  shift
  if "$@"; then
    say "ok: $what"
  else
    say "NOT OK: $what" >&2
    problems+=("$what")
  fi
}

if [ "$(id -u)" -ne 0 ]; then
  say "skipped: needs root (dpkg -i, users of its own)"
  exit 0
fi

# lintian, hardening-check, man, systemd-analyze and the rest.
bash "$root/scripts/setup.sh" --test

state_dir=/var/lib/lornit
marker="$state_dir/.package-test"
package_state() { dpkg-query -W -f='${db:Status-Status}' lornit 2>/dev/null || true; }

# What this machine already has must not be ours to replace.
state="$(package_state)"
if [ -n "$state" ] && [ "$state" != "not-installed" ]; then
  if [ -e "$marker" ]; then
    say "purging the package left by an interrupted run"
    dpkg --purge lornit >/dev/null
  else
    say "skipped: the lornit package is installed here; not replacing it"
    exit 0
  fi
fi
if [ -e /opt/lornit ] || [ -e "$state_dir" ]; then
  say "skipped: /opt/lornit or $state_dir exists without the package; not replacing it"
  exit 0
fi

op=lornit-pkgtest-op
op2=lornit-pkgtest-op2
outsider=lornit-pkgtest-out
service_user_before="$(getent passwd lornit || true)"

work="$(mktemp -d /tmp/lornit-pkgtest.XXXXXX)"
chmod 0755 "$work"
mkdir -m 1777 "$work/shared"
pids=()
xvfb_pid=""
installed_here=0
service_conf=/etc/lornit/lornit-pkgtest.conf

cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  if [ "$installed_here" -eq 1 ] && [ "$(package_state)" != "not-installed" ]; then
    dpkg --purge lornit >/dev/null 2>&1 || true
  fi
  # The service account goes with the test when the test's install made it.
  if [ -z "$service_user_before" ] && getent passwd lornit >/dev/null; then
    userdel lornit 2>/dev/null || true
  fi
  for u in "$op" "$op2" "$outsider"; do
    if getent passwd "$u" >/dev/null; then userdel "$u" 2>/dev/null || true; fi
  done
  rm -f "$service_conf"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Users of the test; left over from an interrupted run they are made anew.
make_user() {  # make_user NAME [GROUPS]
  if getent passwd "$1" >/dev/null; then userdel "$1"; fi
  useradd --no-create-home --no-user-group --gid users ${2:+--groups "$2"} \
    --shell /usr/sbin/nologin "$1"
}
make_user "$op" dialout
make_user "$op2" dialout
make_user "$outsider"

# A command as USER with that user's groups and a clean environment: run as
# "${argv[@]}" COMMAND..., so a background one's $! is the program itself.
as_user_argv() {  # as_user_argv USER
  argv=(setpriv --reuid "$1" --regid users --init-groups
        env -i PATH=/usr/bin:/bin HOME="$work/shared" LANG=C.UTF-8)
}
as_user() {  # as_user USER [VAR=value ...] COMMAND...
  as_user_argv "$1"
  shift
  "${argv[@]}" "$@"
}

# --- the package -------------------------------------------------------------
say "building the .deb in $package_dir (scripts/package.sh)"
if ! LORNIT_PACKAGE_DIR="$package_dir" bash "$root/scripts/package.sh" >"$work/package.out" 2>"$work/package.log"; then
  tail -n 40 "$work/package.log" >&2
  say "NOT OK: scripts/package.sh could not build the package" >&2
  exit 1
fi
deb="$(grep '\.deb$' "$work/package.out" | tail -n 1)"

# lintian, as Debian checks a package: no error, no warning; what is
# overridden says why in packaging/debian/lintian-overrides.
lintian_clean() {
  local rc=0
  lintian --display-info --fail-on error,warning "$deb" >"$work/lintian.out" 2>&1 || rc=$?
  sed -i '/running with root privileges/d' "$work/lintian.out"
  sed 's/^/    /' "$work/lintian.out"
  [ "$rc" -eq 0 ] && ! grep -qE '^[EW]: ' "$work/lintian.out"
}
check "lintian: no error, no warning (overridden with the reasons in packaging/debian/lintian-overrides)" lintian_clean
changelog_matches() {
  local version
  version="$(dpkg-deb -f "$deb" Version)"
  [ "$(dpkg-parsechangelog -l "$root/packaging/debian/changelog" -S Version)" = "$version" ] ||
    { say "packaging/debian/changelog has no entry for $version" >&2; return 1; }
}
check "the Debian changelog's latest entry is the package's version" changelog_matches

say "installing $(basename "$deb")"
installed_here=1
if ! dpkg -i "$deb" >"$work/dpkg.log" 2>&1; then
  # Missing dependencies: let apt bring them and finish the configuration.
  DEBIAN_FRONTEND=noninteractive apt-get install -f -y >>"$work/dpkg.log" 2>&1 || true
fi
if [ "$(package_state)" != "installed" ]; then
  cat "$work/dpkg.log" >&2
  say "NOT OK: the package did not install" >&2
  exit 1
fi
touch "$marker"

# --- the installed layout ----------------------------------------------------
owned_by_root_only() {  # the file and its directory: root's, writable by no one else
  local f
  for f in "$@"; do
    [ "$(stat -L -c '%U %G' "$f")" = "root root" ] || return 1
    [ $((0$(stat -L -c '%a' "$f") & 022)) -eq 0 ] || return 1
  done
}
links_to() { [ -L "$1" ] && [ "$(readlink -f "$1")" = "$2" ]; }
mode_owner() { [ "$(stat -c '%a %G' "$1")" = "$2" ]; }
programs_linked() {
  local p
  for p in lornit lornit-read lornit-sim; do
    links_to "/usr/bin/$p" "/opt/lornit/bin/$p" || return 1
  done
}
check "programs in /opt/lornit/bin, root's and unwritable for others" \
  owned_by_root_only /opt/lornit/bin /opt/lornit/bin/lornit /opt/lornit/bin/lornit-read /opt/lornit/bin/lornit-sim \
    /opt/lornit/bin/lornit-read-full
check "/usr/bin links to the programs" programs_linked
check "settings.ini beside the programs links to $state_dir/settings.ini" \
  links_to /opt/lornit/bin/settings.ini "$state_dir/settings.ini"
check "$state_dir is setgid, group dialout, writable by the group" mode_owner "$state_dir" "2775 dialout"
check "the first settings.ini is 0664, group dialout" mode_owner "$state_dir/settings.ini" "664 dialout"
check "service account lornit in group dialout" \
  test "$(id -gn lornit 2>/dev/null)" = dialout
check "desktop entry valid" desktop-file-validate /usr/share/applications/lornit.desktop
check "icons in the hicolor theme" \
  test -s /usr/share/icons/hicolor/32x32/apps/lornit.png -a -s /usr/share/icons/hicolor/scalable/apps/lornit.svg
check "the first settings.ini is the one the package ships" cmp -s "$state_dir/settings.ini" /usr/share/lornit/settings.ini

# The programs as dpkg-buildflags builds them: PIE, stack protector,
# fortified calls, relro with immediate binding (control-flow protection is
# not among Debian 12's flags; stack clash protection, neither, shows as
# "unknown" and passes). The window has no call fortification could check
# (see packaging/debian/lintian-overrides).
hardened() {
  local out=0
  hardening-check --nocfprotection /opt/lornit/bin/lornit-read /opt/lornit/bin/lornit-read-full \
    /opt/lornit/bin/lornit-sim \
    >"$work/hardening.out" 2>&1 || out=1
  hardening-check --nocfprotection --nofortify /opt/lornit/bin/lornit \
    >>"$work/hardening.out" 2>&1 || out=1
  sed 's/^/    /' "$work/hardening.out"
  return "$out"
}
check "the programs are hardened (hardening-check)" hardened
# A plain read loads no broker or Modbus library; --mqtt and --modbus hand
# the run to lornit-read-full.
check "lornit-read needs neither libmosquitto, OpenSSL, QtNetwork, libmodbus nor libpq, lornit-read-full has them" \
  eval '! ldd /opt/lornit/bin/lornit-read | grep -qE "libmosquitto|libssl|libcrypto|libQt6Network|libmodbus|libpq" && ldd /opt/lornit/bin/lornit-read-full | grep -q libmosquitto && ldd /opt/lornit/bin/lornit-read-full | grep -q libmodbus && ldd /opt/lornit/bin/lornit-read-full | grep -q libpq'
stripped() {  # no symbol table, no compiler notes
  local p
  for p in lornit lornit-read lornit-read-full lornit-sim; do
    if readelf -S "/opt/lornit/bin/$p" | grep -qE ' \.(symtab|comment|debug_info) '; then
      readelf -S "/opt/lornit/bin/$p" >&2
      return 1
    fi
  done
}
check "the programs are stripped" stripped

check "man pages" gzip -t /usr/share/man/man1/lornit.1.gz /usr/share/man/man1/lornit-read.1.gz \
  /usr/share/man/man1/lornit-sim.1.gz
check "man -w finds the window's page, lornit-read's and lornit-sim's" \
  eval '[ "$(man -w lornit lornit-read lornit-sim | tr "\n" " ")" = "/usr/share/man/man1/lornit.1.gz /usr/share/man/man1/lornit-read.1.gz /usr/share/man/man1/lornit-sim.1.gz " ]'
window_page() {  # the buttons as the window shows them
  local page
  page="$(LANG=C.UTF-8 MANWIDTH=80 man lornit 2>/dev/null)"
  grep -qF 'Прочитать' <<<"$page" && grep -qF 'Непрерывно' <<<"$page" && grep -qF 'Стоп' <<<"$page" &&
    grep -qF '/opt/lornit/bin/settings.ini' <<<"$page"
}
check "man lornit shows the window's buttons and its settings file" window_page
docs_installed() {  # every page of docs/, and every link of one page to another resolves there
  local page target ok=0
  for page in "$root"/docs/*.md; do
    [ -f "/usr/share/doc/lornit/${page##*/}" ] || { echo "not installed: docs/${page##*/}" >&2; ok=1; }
  done
  for page in /usr/share/doc/lornit/*.md; do
    # Links to pages and pictures beside it: ](name.md), ](name.md#anchor), ](name.png).
    while read -r target; do
      [ -f "/usr/share/doc/lornit/$target" ] || { echo "${page##*/}: no $target" >&2; ok=1; }
    done < <(grep -o '](\([a-z0-9-]*\.\(md\|png\)\)' "$page" | sed 's/^](//' | sort -u)
  done
  return $ok
}
check "every page of docs/ is in /usr/share/doc/lornit and their links to each other resolve" docs_installed
# systemd does not run here, so the service unit is checked as a file:
# systemd's own reader takes it without a word, the port's lock directory
# stays writable in its sandbox (with ProtectSystem=strict alone the lock
# file went to the private /tmp, where no other program saw it), and
# systemd-analyze rates its sandbox (7.8 "exposed" before it was tightened).
unit=/lib/systemd/system/lornit-read@.service
unit_sound() {
  grep -qxE 'ReadWritePaths=-?/run/lock' "$unit" || { say "no ReadWritePaths=/run/lock in $unit" >&2; return 1; }
  local out
  out="$(systemd-analyze verify --man=no "${unit/@/@line1}" 2>&1)" && [ -z "$out" ] || { echo "$out" >&2; return 1; }
}
check "the service unit verifies and shares /run/lock with the system" unit_sound
unit_exposure() {  # at most 2.0 of 10
  local out
  out="$(systemd-analyze security --offline=yes --threshold=20 --no-pager "$unit" 2>&1)" && rc=0 || rc=$?
  say "service unit: $(grep -o 'Overall exposure level.*' <<<"$out") (7.8 EXPOSED before its sandbox was tightened)"
  [ "$rc" -eq 0 ] || { grep '✗' <<<"$out" >&2; return 1; }
}
check "systemd-analyze security rates the service's sandbox 2.0 or better" unit_exposure
completes() {  # completes PROGRAM WORDS... -- EXPECTED: the last word completes to EXPECTED
  local program="$1" words=() expected
  shift
  while [ "$1" != "--" ]; do words+=("$1"); shift; done
  expected="$2"
  local got
  got="$(bash -c 'source "/usr/share/bash-completion/completions/$0"
           COMP_WORDS=("$0" "$@"); COMP_CWORD=$#; _${0//-/_}
           printf "%s\n" "${COMPREPLY[@]}"' "$program" "${words[@]}")"
  grep -qxF -- "$expected" <<<"$got"
}
# --- a dialout member reads a simulated device -------------------------------
start_sim() {  # start_sim OUTFILE USER|root [OPTIONS...]: waits for its terminal path
  start_sim_program /usr/bin/lornit-sim "$@"
}
start_sim_program() {  # start_sim_program PROGRAM OUTFILE USER|root [OPTIONS...]
  local program="$1" out="$2" user="$3"
  shift 3
  argv=()
  [ "$user" = root ] || as_user_argv "$user"
  "${argv[@]}" "$program" "$@" >"$out" 2>"$out.err" &
  pids+=($!)
  local _
  for _ in $(seq 1 100); do
    [ -s "$out" ] && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.05
  done
  cat "$out.err" >&2
  return 1
}
reads_device() {  # reads_device OUTPUT: the full table of one single read
  grep -qxF 'Device:    ЛОРНИТ-16 зав. № 0042' "$1" &&
    grep -qxF 'Software:  ПО вер. 2.07' "$1" &&
    [ "$(grep -cE '^ +([1-9]|1[0-6]) +[0-9]+ +[-a-zA-Z]+ +[-a-zA-Z]+$' "$1")" -eq 16 ] &&
    grep -q '^Limit switches:' "$1"
}

link="$work/shared/lornit.tty"
if start_sim "$work/sim.out" "$op" --no-pacing --address 1 --link "$link"; then
  check "bash completion of options and ports" eval 'completes lornit-read --sp -- --speed &&
    completes lornit-read -p CO -- COM1 && completes lornit-read --port /dev/pt -- "$(head -n 1 "$work/sim.out")"'
  check "bash completion of lornit-sim" eval 'completes lornit-sim --no -- --no-pacing &&
    completes lornit-sim --map CO -- COM6'
  as_user "$op" /usr/bin/lornit-read -p "$link" -a 1 >"$work/read.out" 2>&1 && rc=0 || rc=$?
  check "lornit-read as a dialout member: exit 0 and every count" \
    eval '[ "$rc" -eq 0 ] && reads_device "$work/read.out" || { cat "$work/read.out" >&2; false; }'
  # COM6 through [Ports] of the settings file beside the program: found
  # through the /usr/bin link.
  as_user "$op" sh -c "printf 'COM6=%s\n' '$link' >>/opt/lornit/bin/settings.ini"
  as_user "$op" /usr/bin/lornit-read -p COM6 -a 1 >"$work/read-com.out" 2>&1 && rc=0 || rc=$?
  check "lornit-read resolves COM6 from the settings beside /opt/lornit/bin" \
    eval '[ "$rc" -eq 0 ] && reads_device "$work/read-com.out" || { cat "$work/read-com.out" >&2; false; }'
else
  check "lornit-sim starts as a dialout member" false
fi

# --- the window, twice, under Xvfb --------------------------------------------
display=90
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
  display=$((display + 1))
done
xauth_file="$work/Xauthority"
: >"$xauth_file"
xauth -q -f "$xauth_file" add ":$display" . "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
chmod 0644 "$xauth_file"
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp -auth "$xauth_file" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -S "/tmp/.X11-unix/X$display" ] && break
  sleep 0.05
done
x() { DISPLAY=":$display" XAUTHORITY="$xauth_file" "$@"; }

ini="$state_dir/settings.ini"
bus_addr() { sed -n 's/^BusAddr=\(.*\)$/\1/p' "$ini" 2>/dev/null | tr -d '\r'; }
wait_bus_addr() {  # wait_bus_addr VALUE: the file holds it within 10 s
  local _
  for _ in $(seq 1 100); do
    [ "$(bus_addr)" = "$1" ] && return 0
    sleep 0.1
  done
  say "BusAddr is '$(bus_addr)', expected $1" >&2
  return 1
}
window_pid=""
start_window() {  # start_window USER: the window of USER, shown and focused
  local run="$work/run-$1"
  mkdir -p -m 0700 "$run"
  chown "$1" "$run"
  as_user_argv "$1"
  "${argv[@]}" DISPLAY=":$display" XAUTHORITY="$xauth_file" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$run" \
    /usr/bin/lornit >"$work/window-$1.log" 2>&1 &
  window_pid=$!
  pids+=("$window_pid")
  local wid
  wid="$(x timeout 20 xdotool search --sync --onlyvisible --pid "$window_pid" 2>/dev/null | head -n 1)" || true
  if [ -z "$wid" ]; then
    cat "$work/window-$1.log" >&2
    return 1
  fi
  x xdotool windowfocus --sync "$wid" || true
}
stop_window() {
  kill "$window_pid" 2>/dev/null || true
  wait "$window_pid" 2>/dev/null || true
}

# The address edit has the focus at start: clear it and type 42, then Tab
# (the range check on leaving accepts it).
if start_window "$op"; then
  check "the window starts for a dialout member" true
  x xdotool key End BackSpace BackSpace BackSpace BackSpace || true
  x xdotool type --delay 50 42 || true
  x xdotool key Tab || true
  check "the typed address is written to $ini" wait_bus_addr 42
  # The first save rewrites the value and nothing else of the file as
  # shipped (plus the COM6 line appended above).
  check "the first save from the window changes only BusAddr" \
    eval 'diff <(sed "s/^BusAddr=.*/BusAddr=0/" "$ini") <(cat /usr/share/lornit/settings.ini; printf "COM6=%s\n" "$link") >&2'
  stop_window
  check "the settings file is still reached through the link, nothing left in /opt/lornit/bin" \
    eval '[ -L /opt/lornit/bin/settings.ini ] && [ "$(ls -A /opt/lornit/bin | sort | tr "\n" " ")" = "lornit lornit-read lornit-read-full lornit-sim settings.ini " ]'
  check "the written file stays group dialout, 0664" mode_owner "$ini" "664 dialout"
else
  check "the window starts for a dialout member" false
fi

# Another dialout member restarts the window: one BackSpace leaves 4 of the
# 42 the window must have started with, and 7 typed after it gives 47.
if start_window "$op2"; then
  check "the window starts again, for another dialout member" true
  x xdotool key End BackSpace || true
  check "the restarted window shows the address written before" wait_bus_addr 4
  x xdotool type --delay 50 7 || true
  check "another dialout member changes the file written by the first" wait_bus_addr 47
  stop_window
  check "the file stays group dialout, 0664, after the second user's write" mode_owner "$ini" "664 dialout"
else
  check "the window starts again, for another dialout member" false
fi

# --- a user outside dialout on a port of group dialout -------------------------
# Through a link of its own: QSerialPort names its lock file in /run/lock
# after the path opened, and a stale root-owned lock of a reused pts number
# would keep every other user out.
port="$work/shared/root-port.tty"
if start_sim "$work/sim-root.out" root --no-pacing --address 1 --link "$port"; then
  pty="$(head -n 1 "$work/sim-root.out")"
  chown root:dialout "$pty"
  chmod 0660 "$pty"
  as_user "$op" /usr/bin/lornit-read -p "$port" -a 1 >"$work/read-port.out" 2>&1 && rc=0 || rc=$?
  check "a dialout member reads the port of group dialout" \
    eval '[ "$rc" -eq 0 ] && reads_device "$work/read-port.out" || { cat "$work/read-port.out" >&2; false; }'
  as_user "$outsider" /usr/bin/lornit-read -p "$port" -a 1 >/dev/null 2>"$work/denied.err" && rc=0 || rc=$?
  check "a user outside dialout: exit 1, 'permission denied' and 'usermod -aG dialout'" \
    eval '[ "$rc" -eq 1 ] && grep -qi "permission denied" "$work/denied.err" && grep -qF "usermod -aG dialout" "$work/denied.err" || { echo "exit $rc:" >&2; cat "$work/denied.err" >&2; false; }'
  # Started through its link in /usr/bin, lornit-read finds lornit-read-full
  # beside its own file in /opt/lornit/bin.
  as_user "$op" timeout 30 /usr/bin/lornit-read -p "$port" -a 1 --interval 200 --count 1 --http 127.0.0.1:0 \
    >"$work/handover.out" 2>"$work/handover.err" && rc=0 || rc=$?
  check "--http through /usr/bin/lornit-read hands the run to lornit-read-full" \
    eval '[ "$rc" -eq 0 ] && grep -qF "live page at http://127.0.0.1:" "$work/handover.err" && grep -qF "ЛОРНИТ-16 зав. № 0042" "$work/handover.out" || { echo "exit $rc:" >&2; cat "$work/handover.err" >&2; false; }'
else
  check "lornit-sim starts as root" false
fi

# --- the service's lornit-read, upgrade, removal, purge ----------------------
# What ran above is done; from here on no process may run a deleted program
# of the package.
for pid in "${pids[@]}"; do
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
pids=()

# A device for the service's line, served by the simulator of the package
# build (not the installed one, which the removal deletes), on a terminal of
# group dialout as a serial port is.
service_port="$work/shared/service.tty"
if start_sim_program "$package_dir/bin/lornit-sim" "$work/sim-service.out" root \
     --no-pacing --address 1 --link "$service_port"; then
  chown root:dialout "$(head -n 1 "$work/sim-service.out")"
  chmod 0660 "$(head -n 1 "$work/sim-service.out")"
else
  check "lornit-sim starts for the service's line" false
fi

# systemd does not run here, so lornit-read is started as the unit starts
# it: its ExecStart with the instance's name and the options of its file,
# split at blanks, as its User and Group, standard output thrown away, and
# with what of its sandbox a process can set up for itself: no new
# privileges, no capabilities, its UMask, and (Linux 6.3 and later) memory
# never both writable and executable, as MemoryDenyWriteExecute gives.
unit_value() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
instance=lornit-pkgtest
printf 'LORNIT_READ_OPTIONS=--port %s --address 1 --interval 200\n' "$service_port" >"$service_conf"
mdwe="$work/mdwe"
printf '%s\n' '#include <sys/prctl.h>' '#include <unistd.h>' '#include <cstdio>' \
  'int main(int, char** argv) {' \
  '    if (prctl(65 /* PR_SET_MDWE */, 1 /* PR_MDWE_REFUSE_EXEC_GAIN */, 0, 0, 0) != 0) perror("no PR_SET_MDWE");' \
  '    execv(argv[1], argv + 1); perror(argv[1]); return 127;' '}' >"$mdwe.cpp"
g++ -O2 -o "$mdwe" "$mdwe.cpp"
service_pid=""
start_service() {  # start_service LOG: waits until the instance reads its device
  local command options _
  command="$(unit_value ExecStart)"
  options="$(sed -n 's/^LORNIT_READ_OPTIONS=//p' "$service_conf")"
  command="${command//%i/$instance}"
  command="${command//\$LORNIT_READ_OPTIONS/$options}"
  read -ra command <<<"$command"
  : >"$1"
  setpriv --reuid "$(unit_value User)" --regid "$(unit_value Group)" --init-groups \
    --no-new-privs --bounding-set -all --inh-caps -all \
    env -i PATH=/usr/bin:/bin LANG=C.UTF-8 \
    sh -c 'umask "$0"; exec "$@"' "$(unit_value UMask)" "$mdwe" "${command[@]}" >/dev/null 2>"$1" &
  service_pid=$!
  for _ in $(seq 1 100); do
    grep -q 'address 1 answering' "$1" && return 0
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$1" >&2
  return 1
}
# It went with the package: stopped by prerm with SIGTERM, ended by itself
# (status 0, or 1 for a failed reading) rather than killed.
stopped_by_prerm() {  # stopped_by_prerm DPKG_LOG
  local rc=0 _
  for _ in $(seq 1 50); do
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$service_pid" 2>/dev/null; then
    say "lornit-read (process $service_pid) is still running" >&2
    kill "$service_pid"
    wait "$service_pid" 2>/dev/null || true
    return 1
  fi
  wait "$service_pid" 2>/dev/null || rc=$?
  grep -q "stopping lornit-read of the account lornit (process $service_pid)" "$1" ||
    { cat "$1" >&2; return 1; }
  [ "$rc" -le 1 ] || { say "lornit-read ended with status $rc" >&2; return 1; }
}
no_deleted_program_runs() {
  local exe running=""
  for exe in /proc/[0-9]*/exe; do
    case "$(readlink "$exe" 2>/dev/null)" in
    "/opt/lornit/bin/"*" (deleted)") running="$running ${exe%/exe}" ;;
    esac
  done
  [ -z "$running" ] || { say "still running a deleted program:$running" >&2; return 1; }
}

cp -p "$ini" "$work/settings.before"
if start_service "$work/service-1.err"; then
  check "lornit-read runs as the service starts it" true
else
  check "lornit-read runs as the service starts it" false
fi
check "the service keeps its store in a directory of its own, readable by dialout" \
  eval 'test -s "$state_dir/store/$instance.db" && mode_owner "$state_dir/store" "2750 dialout"'

dpkg -i "$deb" >"$work/dpkg-again.log" 2>&1 || cat "$work/dpkg-again.log" >&2
check "reinstalling keeps the settings, their mode and group" \
  eval 'cmp -s "$ini" "$work/settings.before" && mode_owner "$ini" "664 dialout" && mode_owner "$state_dir" "2775 dialout"'
check "after the upgrade no process runs a deleted program of the package" no_deleted_program_runs
check "an upgrade stops the service's lornit-read (no systemd: its supervisor starts it again)" \
  stopped_by_prerm "$work/dpkg-again.log"

start_service "$work/service-2.err" || check "lornit-read runs again as the service starts it" false
dpkg -r lornit >"$work/dpkg-remove.log" 2>&1 || cat "$work/dpkg-remove.log" >&2
check "after the removal no process runs a deleted program of the package" no_deleted_program_runs
check "removal stops the service's lornit-read" stopped_by_prerm "$work/dpkg-remove.log"
gone() {
  local f
  for f in "$@"; do
    if [ -e "$f" ] || [ -L "$f" ]; then return 1; fi
  done
}
check "removal leaves no file in /opt/lornit/bin" \
  eval '[ ! -d /opt/lornit/bin ] || [ -z "$(ls -A /opt/lornit/bin)" ]'
check "removal takes the /usr/bin links, desktop entry and man pages" \
  gone /usr/bin/lornit /usr/bin/lornit-read /usr/bin/lornit-sim /usr/share/applications/lornit.desktop \
  /usr/share/man/man1/lornit.1.gz /usr/share/man/man1/lornit-read.1.gz
check "removal keeps the operators' settings" cmp -s "$ini" "$work/settings.before"
rm -f "$service_conf"
dpkg --purge lornit >"$work/dpkg-purge.log" 2>&1 || cat "$work/dpkg-purge.log" >&2
check "purge deletes $state_dir" gone "$state_dir"

if [ ${#problems[@]} -ne 0 ]; then
  say "these checks did not hold:" >&2
  printf '  - %s\n' "${problems[@]}" >&2
  exit 1
fi
say "every check held"
