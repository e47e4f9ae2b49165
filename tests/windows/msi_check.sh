#!/usr/bin/env bash
# The Windows installer under Wine, in a fresh prefix of its own:
#   tests/windows/msi_check.sh BUILD_WIN_DIR
# builds the MSI from the programs in BUILD_WIN_DIR (scripts/package-windows), installs it
# silently, checks every installed piece (files, Start-menu entry, Run value, "Apps" entry) and
# that the launcher it started serves /health; then signs in and out (the Run value starts the
# launcher, the service ends with the session), ends the service and sees it started again and
# answering, finds the service's output in the log file, removes the MSI silently (with the
# launcher still running) and checks that nothing installed is left: no file, no process, no
# registry value. Port 8900 is taken in turns with the other users of this machine
# (flock /tmp/port8900.lock); every wait is bounded.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 BUILD_WIN_DIR" >&2; exit 2; }
if [ -z "${MSI_CHECK_LOCKED:-}" ]; then
  MSI_CHECK_LOCKED=1 exec flock /tmp/port8900.lock "$0" "$@"
fi
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(cd "$1" && pwd)
"$root/scripts/setup" wine64 wixl curl g++-mingw-w64-x86-64-posix
. "$root/tests/windows/wine_env.sh"

msi=$("$root/scripts/package-windows" "$dir" | tail -1)
echo "msi: $(basename "$msi") ($(stat -c %s "$msi") bytes)"

work=$(mktemp -d /tmp/msi-check-XXXXXX)
x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -municode -static -s -o "$work/end_task.exe" \
  "$root/tests/windows/end_task.cpp"
export WINEPREFIX="$work/prefix"
finish() {
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT
fail() { echo "msi_check: $*" >&2; [ -f "${log:-}" ] && tail -20 "$log" >&2; exit 1; }

health() { curl -s -m 2 http://127.0.0.1:8900/health 2>/dev/null | grep -qx '{"status":"ok"}'; }
# Waits (at most $2 half-seconds) until the command $1 succeeds.
until_ok() {
  local i
  for ((i = 0; i < $2; i++)); do
    if $1; then return 0; fi
    sleep 0.5
  done
  return 1
}
winpath() { "$wine" winepath -w "$1" 2>/dev/null | tr -d '\r'; }
down() { ! curl -s -m 1 -o /dev/null http://127.0.0.1:8900/health; }
down || fail "port 8900 is in use by something else"

"$wine" wineboot --init >/dev/null 2>&1
# Wine's display-less driver: windows exist as on a desktop (the launcher's hidden window, the
# WM_CLOSE that taskkill sends to it) with no X server.
"$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null

user=$(id -un)
profile="$WINEPREFIX/drive_c/users/$user"
[ -d "$profile" ] || fail "no Wine profile folder for $user"
before=$(cd "$profile" && find . | grep -v '^./AppData/Local/Temp' | grep -vx './AppData/Local/Programs' | sort)
programs="$profile/AppData/Local/Programs/Quorbanelle Proxy"
logdir="$profile/AppData/Local/Quorbanelle Proxy"
log="$logdir/quorbanelle-proxy.log"
menu="$profile/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Quorbanelle Proxy.lnk"
runkey='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

echo "== install (msiexec /i /qn)"
"$wine" msiexec /i "$(winpath "$msi")" /qn ||
  fail "msiexec /i failed"
for f in quorbanelle-proxy-launcher.exe quorbanelle-proxy.exe quorbanelle-printer-sim.exe README.txt; do
  [ -f "$programs/$f" ] || fail "not installed: $f"
done
[ -f "$menu" ] || fail "no Start-menu entry"
run=$("$wine" reg query "$runkey" /v "Quorbanelle Proxy" 2>/dev/null | tr -d '\r' |
  sed -n 's/^ *Quorbanelle Proxy *REG_SZ *//p')
[ "$run" = "\"C:\\users\\$user\\AppData\\Local\\Programs\\Quorbanelle Proxy\\quorbanelle-proxy-launcher.exe\"" ] ||
  fail "Run value is '$run'"
"$wine" uninstaller --list 2>/dev/null | grep -q '|||Quorbanelle Proxy' || fail "no Apps entry"
until_ok health 40 || fail "the launcher started by the installer does not serve /health"
echo "installed; serving after install"

echo "== sign in, sign out, sign in"
# The session ended at once (every process killed): the service goes with its launcher. Wine's
# next start runs the Run values, as signing in does; its end of session sends
# WM_QUERYENDSESSION and WM_ENDSESSION to every window, as signing out does.
new_session() {
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w
  until_ok down 20 || fail "the service outlived the session"
  "$wine" wineboot >/dev/null 2>&1
  until_ok health 40 || fail "the launcher started at sign-in does not serve /health"
}
new_session
"$wine" wineboot --end-session --force --shutdown >/dev/null 2>&1 || true
until_ok down 20 || fail "the service outlived the sign-out"
grep -q 'launcher: stopping quorbanelle-proxy.exe: the user signs out' "$log" ||
  fail "the launcher did not see the session end"
new_session
grep -q 'launcher: started .*quorbanelle-proxy.exe' "$log" || fail "no start line in the log"

echo "== end the service: started again"
"$wine" "$work/end_task.exe" quorbanelle-proxy.exe || fail "no service process to end"
until_ok down 20 || fail "the service did not end"
until_ok health 30 || fail "the service was not started again within 15 s"
grep -q 'launcher: quorbanelle-proxy.exe exited with status 1; starting it again in 5 s' "$log" ||
  fail "no restart line in the log"
# The service's own output (banner, log lines) is in the file beside the launcher's lines.
grep -qvE '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} launcher: ' "$log" || fail "no service output in the log"
echo "log: $(wc -l <"$log") lines"

echo "== remove (msiexec /x /qn), the launcher still running"
"$wine" msiexec /x "$(winpath "$msi")" /qn || fail "msiexec /x failed"
until_ok down 20 || fail "the service outlived its removal"
# Wine shows a program by its Windows path: only the installed copies match.
installed='Quorbanelle Proxy\\quorbanelle-'
pgrep -f "$installed" >/dev/null && fail "still running: $(pgrep -af "$installed")"
for p in "$programs" "$logdir" "$menu"; do
  [ ! -e "$p" ] || fail "left behind: ${p#"$profile"/}"
done
"$wine" reg query "$runkey" /v "Quorbanelle Proxy" >/dev/null 2>&1 && fail "the Run value is left"
"$wine" reg query 'HKCU\Software\Quorbanelle Proxy' >/dev/null 2>&1 && fail "the registry key is left"
"$wine" uninstaller --list 2>/dev/null | grep -q 'Quorbanelle Proxy' && fail "the Apps entry is left"
# The user's Programs folder (a known folder that other per-user programs share) may stay behind,
# empty: Wine's installer removes a folder named in the RemoveFile table before the files in it.
after=$(cd "$profile" && find . | grep -v '^./AppData/Local/Temp' | grep -vx './AppData/Local/Programs' | sort)
[ "$before" = "$after" ] || fail "the profile differs after removal: $(diff <(echo "$before") <(echo "$after") | head)"
echo "msi_check: ok"
