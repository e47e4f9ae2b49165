#!/usr/bin/env bash
# The Windows programs under Wine: the test binary, then the service .exe answering /health,
# /check and /print against the (Windows) printer simulator and /proxy to a local page, its banner
# in UTF-8, and a second copy failing on the taken port. Uses port 8900: run it alone. Expects
# scripts/build-windows to have run (build dir $1, default build-win). Prints the figures it
# measures: start time to the first /health answer, idle memory of the service's process.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-win}
fail() { echo "windows check: $*" >&2; exit 1; }
. tests/windows/wine_env.sh
own_prefix=""
if [ -z "${WINEPREFIX:-}" ]; then
  WINEPREFIX=$(mktemp -d /tmp/wine-check.XXXXXX)
  own_prefix=$WINEPREFIX
fi
export WINEPREFIX
work=$(mktemp -d)
pids=()
cleanup() {
  local rc=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  timeout 30 "$wineserver" -k 2>/dev/null || true
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
  [ -n "$own_prefix" ] && rm -rf "$own_prefix"
  exit "$rc"
}
trap cleanup EXIT

# A fresh prefix takes a while to set up: once, before anything is timed.
timeout 120 "$wine" cmd /c exit >/dev/null 2>&1 || fail "wine prefix could not be made"

# The test binary. Left out, with the reason:
# - the tests that need the local HTTPS peer (the client's TLS, TLS through proxies, pooled TLS
#   connections, the dev-mode renderer): that peer is built on OpenSSL, which has no Windows build
#   here; SChannel is checked against OpenSSL's own peers by tls_check.sh instead;
# - international names whose conversion differs under Wine, whose IdnToAscii follows IDNA2003
#   (transitional: "straße" becomes "strasse"; symbols such as U+2603 are allowed).
excluded=(
  'ClientTls.*' 'ClientWire.PooledOnlyWhenNothingIsLeftUnread' 'PreviewTest.DevPathThroughRenderer'
  'PreviewTest.DevPathUntrustedRenderer'
  'AsciiHostName.Table' 'ClientWire.ErrorTextsByPhase'
)
filter=$(IFS=:; echo "-${excluded[*]}")
(cd "$build" && timeout 900 "$wine" unit_tests.exe --gtest_filter="$filter" --gtest_brief=1) \
  >"$work/unit.log" 2>&1 || { tail -60 "$work/unit.log"; fail "unit tests failed under Wine"; }
grep -aE 'PASSED|tests from' "$work/unit.log" | tr -d '\r' || true

exe="$build/quorbanelle-proxy.exe"
# Switches: the same help as on Linux (status 0).
"$wine" "$exe" -h >"$work/help.out" 2>"$work/help.err" || fail "-h did not exit 0"
grep -q -- '-dev' "$work/help.err" || fail "-h printed no usage: $(cat "$work/help.err")"

# The printer simulator on a free port.
simport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$wine" "$build/quorbanelle-printer-sim.exe" -port "$simport" >"$work/sim.log" 2>&1 &
pids+=($!)

# The service; start time measured to its first /health answer.
start=$(date +%s%N)
"$wine" "$exe" >"$work/out.log" 2>&1 &
pids+=($!)
body=""
for _ in $(seq 300); do
  body=$(curl -sf --max-time 2 http://127.0.0.1:8900/health || true)
  [ -n "$body" ] && break
  kill -0 "${pids[1]}" 2>/dev/null || fail "service ended: $(cat "$work/out.log")"
  sleep 0.05
done
ready=$(date +%s%N)
[ "$body" = '{"status":"ok"}' ] || fail "/health answered '$body'"
echo "service.exe answers /health after $(((ready - start) / 1000000)) ms"

for _ in $(seq 100); do
  curl -s --max-time 2 -o /dev/null "http://127.0.0.1:$simport/" && break
  sleep 0.1
done
check=$(curl -sf --max-time 10 "http://127.0.0.1:8900/check?ip=127.0.0.1&port=$simport")
grep -q '"ok":true' <<<"$check" || fail "/check answered '$check'"
echo "/check: $check"
print=$(curl -sf --max-time 20 -X POST http://127.0.0.1:8900/print -H 'Content-Type: application/json' \
  -d "{\"ip\":\"127.0.0.1\",\"port\":$simport,\"zpl\":\"^XA^FDwine^FS^XZ\"}")
[ "$print" = '{"status":"ok"}' ] || fail "/print answered '$print'"
echo "/print: $print"
page=$(curl -sf --max-time 10 "http://127.0.0.1:8900/proxy?target=http://127.0.0.1:$simport/")
direct=$(curl -sf --max-time 10 "http://127.0.0.1:$simport/")
[ -n "$page" ] && [ "$page" = "$direct" ] || fail "/proxy did not relay the page"
echo "/proxy: relayed $(wc -c <<<"$page") bytes"

# The banner's box characters as UTF-8 bytes in the captured output.
grep -q '╔══' "$work/out.log" && grep -q '╚══' "$work/out.log" ||
  fail "banner not in UTF-8: $(head -c 300 "$work/out.log" | od -c | head)"

# Idle memory of the service's process (Wine's own included).
sleep 1
rss=$(ps -o rss= -p "${pids[1]}" 2>/dev/null | tr -d ' ' || true)
[ -n "$rss" ] && echo "service.exe idle RSS under Wine: $((rss / 1024)) MiB"

# A second copy cannot take the port: the fatal line, exit status 1.
status=0
timeout 60 "$wine" "$exe" >"$work/second.log" 2>&1 || status=$?
[ "$status" = 1 ] || fail "second copy exited with $status: $(cat "$work/second.log")"
grep -qE '^[0-9]{2}:[0-9]{2}:[0-9]{2} listen tcp 127\.0\.0\.1:8900: bind: address already in use$' "$work/second.log" ||
  fail "second copy's fatal line: $(tail -2 "$work/second.log")"
echo "second copy: $(tail -1 "$work/second.log")"
echo "windows check passed"
