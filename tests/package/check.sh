#!/usr/bin/env bash
# The Debian package: builds it from the Release build directory given (default build/), checks
# its contents and metadata, unpacks it into a scratch root, starts the unpacked service on port
# 8900 to answer /health, and verifies the user unit against the unpacked binary. Nothing is
# installed on this machine and no unit is enabled. Uses port 8900: run it alone.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
fail() { echo "package check: $*" >&2; exit 1; }

deb=$(scripts/package "$build" | tail -n 1)
echo "package: $deb"

# Contents: exactly the package's own paths.
files=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort)
want=$(printf '%s\n' ./usr/bin/quorbanelle-printer-sim ./usr/bin/quorbanelle-proxy \
  ./usr/lib/systemd/user/quorbanelle-proxy.service \
  ./usr/share/doc/quorbanelle-proxy/README.md \
  ./usr/share/man/man1/quorbanelle-proxy.1.gz | sort)
[ "$files" = "$want" ] || fail "unexpected file list:"$'\n'"$files"
echo "$files" | sed 's/^/  /'

# Metadata: name, the project's version, dependencies computed from the binaries.
version=$(sed -n 's/^project(quorbanelle_proxy VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "$(dpkg-deb -f "$deb" Package)" = quorbanelle-proxy ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libssl3; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
echo "Depends: $depends"

root=$(mktemp -d)
pid=""
cleanup() {
  local rc=$?
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true # the service ends by the signal: not this script's status
  fi
  rm -rf "$root"
  exit "$rc"
}
trap cleanup EXIT
dpkg -x "$deb" "$root"

# The manual page reads as one.
zcat "$root/usr/share/man/man1/quorbanelle-proxy.1.gz" | grep -q '^\.TH QUORBANELLE-PROXY 1' ||
  fail "manual page has no title line"

# The unpacked service starts and answers.
bin="$root/usr/bin/quorbanelle-proxy"
"$bin" -h 2>/dev/null || fail "-h did not exit 0"
"$bin" >"$root/out.log" 2>&1 &
pid=$!
body=""
for _ in $(seq 100); do
  body=$(curl -sf --max-time 2 http://127.0.0.1:8900/health || true)
  [ -n "$body" ] && break
  kill -0 "$pid" 2>/dev/null || fail "service ended: $(cat "$root/out.log")"
  sleep 0.1
done
[ "$body" = '{"status":"ok"}' ] || fail "/health answered '$body'"
echo "unpacked service answers /health: $body"

# The unit, pointed at the unpacked binary (verify checks that ExecStart exists).
if ! command -v systemd-analyze >/dev/null; then scripts/setup systemd; fi
unit="$root/quorbanelle-proxy.service"
sed "s|^ExecStart=/usr/bin/quorbanelle-proxy$|ExecStart=$bin|" \
  "$root/usr/lib/systemd/user/quorbanelle-proxy.service" >"$unit"
grep -q "^ExecStart=$bin$" "$unit" || fail "unit's ExecStart is not the installed binary"
out=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "unit does not verify: $out"
[ -z "$out" ] || fail "unit warnings: $out"
echo "unit verifies"
echo "package check passed"
