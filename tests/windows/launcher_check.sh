#!/usr/bin/env bash
# The sign-in launcher's rules as they play out under Wine, in a fresh prefix, with a stand-in
# for the service (tests/windows/stand_in.cpp, told what to do through QSTANDIN):
#   tests/windows/launcher_check.sh BUILD_WIN_DIR     (the folder holding the launcher)
# Not restarted after status 2 or 0; five starts, then giving up, after status 1; the log moved
# aside at 1 MiB with whole lines in both files; one launcher at a time, and `--stop` ends it
# and the service. Binds no port; every wait is bounded.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 BUILD_WIN_DIR" >&2; exit 2; }
root=$(cd "$(dirname "$0")/../.." && pwd)
"$root/scripts/setup" wine64 g++-mingw-w64-x86-64-posix
. "$root/tests/windows/wine_env.sh"

work=$(mktemp -d /tmp/launcher-check-XXXXXX)
export WINEPREFIX="$work/prefix"
finish() {
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT
mkdir "$work/bin"
cp "$1/quorbanelle-proxy-launcher.exe" "$work/bin/"
x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -static -s -o "$work/bin/quorbanelle-proxy.exe" \
  "$root/tests/windows/stand_in.cpp" -lws2_32
launcher="$work/bin/quorbanelle-proxy-launcher.exe"

"$wine" wineboot --init >/dev/null 2>&1
logdir="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/Quorbanelle Proxy"
log="$logdir/quorbanelle-proxy.log"
fail() { echo "launcher_check: $*" >&2; [ -f "$log" ] && tail -20 "$log" >&2; exit 1; }
starts() { grep -c 'launcher: started ' "$log" || true; }
# Runs the launcher to its end with the stand-in doing $1 (bounded: giving up takes ~25 s).
run() {
  rm -rf "$logdir"
  QSTANDIN=$1 timeout 90 "$wine" "$launcher" >/dev/null 2>&1 || true
}

echo "== exit status 2 and 0: not started again"
run exit:2
[ "$(starts)" = 1 ] || fail "status 2: $(starts) starts"
grep -q 'exited with status 2 (a bad command line); not started again' "$log" || fail "status 2"
run exit:0
[ "$(starts)" = 1 ] || fail "status 0: $(starts) starts"
grep -q 'exited with status 0; not started again' "$log" || fail "status 0"

echo "== exit status 1 at once: five starts, then giving up"
run exit:1
[ "$(starts)" = 5 ] || fail "status 1: $(starts) starts"
[ "$(grep -c 'exited with status 1; starting it again in 5 s' "$log")" = 5 ] || fail "restart lines"
tail -1 "$log" | grep -q 'launcher: 5 starts within 120 s; giving up' || fail "no giving-up line"

echo "== 2.5 MB of output: two files of at most 1 MiB, whole lines"
run spam:25000
[ -f "$log.1" ] || fail "the log was not moved aside"
for f in "$log" "$log.1"; do
  [ "$(stat -c %s "$f")" -le 1048576 ] || fail "$(basename "$f") is over 1 MiB"
  # (The stand-in's C runtime ends its lines with CR LF.)
  cut=$(tr -d '\r' <"$f" | grep -vE '^(stand-in: line [0-9]{8} x{73}|[0-9-]{10} [0-9:]{8} launcher: .*)$' || true)
  [ -z "$cut" ] || fail "a line cut in $(basename "$f"): $(head -2 <<<"$cut")"
done
grep -q 'stand-in: line 00024999 ' "$log" || fail "the last line is not in the current file"

echo "== one launcher at a time; --stop ends it and the service"
rm -rf "$logdir"
QSTANDIN=wait "$wine" "$launcher" >/dev/null 2>&1 &
for ((i = 0; i < 40; i++)); do grep -qs 'stand-in: waiting' "$log" && break; sleep 0.5; done
grep -qs 'stand-in: waiting' "$log" || fail "the stand-in did not start"
QSTANDIN=wait timeout 30 "$wine" "$launcher" >/dev/null 2>&1 || fail "a second launcher did not leave"
[ "$(starts)" = 1 ] || fail "a second launcher started the service again"
timeout 30 "$wine" "$launcher" --stop >/dev/null 2>&1 || fail "--stop failed"
wait
grep -q 'launcher: stopping quorbanelle-proxy.exe: asked to close' "$log" || fail "no stop line"
pgrep -f 'launcher-check-.*quorbanelle-proxy' >/dev/null && fail "still running: $(pgrep -af 'launcher-check-.*quorbanelle-proxy')"
echo "launcher_check: ok"
