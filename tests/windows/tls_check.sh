#!/usr/bin/env bash
# The platform's TLS sessions against local openssl peers, through the probe (tls_probe.cpp):
# trusted through SSL_CERT_FILE or a CA file, an unknown authority, names and addresses that do
# not match, an expired certificate. The Linux and the Windows build must print the same lines.
# Usage: tests/windows/tls_check.sh PROBE-COMMAND...
#   tests/windows/tls_check.sh build/tests/windows/tls_probe
#   WINEPREFIX=/tmp/wine-x WINEDEBUG=-all tests/windows/tls_check.sh /usr/lib/wine/wine64 tls_probe.exe
# Prints one line per case; exit status 0 when every case printed what it should.
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 PROBE-COMMAND..." >&2
  exit 2
fi
probe=()
for a in "$@"; do # (files named relative to here still found from the work folder)
  if [ -e "$a" ]; then probe+=("$(realpath "$a")"); else probe+=("$a"); fi
done
unset SSL_CERT_FILE SSL_CERT_DIR
dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
cd "$dir"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1.key" 2>/dev/null; }
authority() { # NAME
  key "$1"
  openssl req -x509 -new -key "$1.key" -subj "/CN=Probe $1" -days 2 -out "$1.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}
request() { # NAME CN SAN
  key "$1"
  openssl req -new -key "$1.key" -subj "/CN=$2" -addext "subjectAltName=$3" -out "$1.csr"
}
leaf() { # NAME CA CN SAN
  request "$1" "$3" "$4"
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "$4" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 2 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
authority ca
authority other
leaf named ca "Probe named" "DNS:printer.test,DNS:*.printer.test"
leaf address ca "Probe address" "IP:127.0.0.1"
leaf stranger other "Probe stranger" "DNS:printer.test"
# An intermediate authority, sent by the peer beside its certificate.
key mid
openssl req -new -key mid.key -subj "/CN=Probe mid" -out mid.csr
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' >mid.ext
openssl x509 -req -in mid.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile mid.ext \
  -out mid.pem 2>/dev/null
leaf chained mid "Probe chained" "DNS:printer.test"
# An impostor of the trusted authority: its name and serial number, its own key, sent by the peer
# beside a certificate it signed.
key impostor
openssl req -x509 -new -key impostor.key -subj "/CN=Probe ca" -days 2 -out impostor.pem \
  -set_serial "0x$(openssl x509 -in ca.pem -noout -serial | cut -d= -f2)" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
leaf forged impostor "Probe forged" "DNS:printer.test"
# Expired: dates of the past need `openssl ca`.
request expired "Probe expired" "DNS:printer.test"
touch index.txt
echo 01 >serial
cat >ca.cnf <<'CNF'
[ca]
default_ca = probe
[probe]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[any]
commonName = supplied
CNF
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -startdate 20200101000000Z \
  -enddate 20200102000000Z -in expired.csr -out expired.pem -notext 2>/dev/null

declare -A port
serve() { # NAME [CERT] [-www|-WWW] [openssl s_server options]
  local name=$1 cert=${2:-$1} mode=${3:--www}
  shift $(($# < 3 ? $# : 3))
  openssl s_server -accept 127.0.0.1:0 -cert "$cert.pem" -key "$cert.key" "$mode" "$@" \
    >"$name.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    if grep -qs '^ACCEPT' "$name.out"; then
      port[$name]=$(sed -n 's/^ACCEPT .*:\([0-9]*\)$/\1/p' "$name.out")
      return
    fi
    sleep 0.1
  done
  echo "openssl s_server for $name did not start" >&2
  exit 1
}
for s in named address stranger expired; do serve "$s"; done
serve chained chained -www -cert_chain mid.pem
serve forged forged -www -cert_chain impostor.pem
# A peer that answers in plain HTTP.
python3 -c '
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
print("ACCEPT 127.0.0.1:%d" % s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    c.recv(4096)
    c.sendall(b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n")
    c.close()
' >plain.out 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -qs '^ACCEPT' plain.out && break; sleep 0.1; done
port[plain]=$(sed -n 's/^ACCEPT .*:\([0-9]*\)$/\1/p' plain.out)
# Files too: an answer of many records, read to its end.
head -c 1048699 /dev/urandom >bulk.bin
serve files named -WWW

ok="HTTP/1.0 200 ok"
bad="tls: failed to verify certificate: x509:"
failed=0
# CASE: peer, name, CA file ("-": none), SSL_CERT_FILE ("-": unset), the line wanted[, path].
check() {
  local peer=$1 name=$2 ca=$3 env=$4 want=$5 got
  local args=(127.0.0.1 "${port[$peer]}" "$name")
  : >probe.err
  if [ "$ca" != - ]; then args+=("$dir/$ca"); else args+=(-); fi
  [ $# -ge 6 ] && args+=("$6")
  if [ "$env" != - ]; then
    got=$(SSL_CERT_FILE="$dir/$env" timeout 120 "${probe[@]}" "${args[@]}" 2>>probe.err |
      tr -d '\r') || true
  else
    got=$(timeout 120 "${probe[@]}" "${args[@]}" 2>>probe.err | tr -d '\r') || true
  fi
  if [ "$got" == "$want" ]; then
    echo "ok   $peer $name ca=$ca env=$env: $got"
  else
    echo "FAIL $peer $name ca=$ca env=$env: $got (wanted: $want)"
    sed 's/^/     /' probe.err
    failed=1
  fi
}
check named printer.test - ca.pem "$ok"
check named a.printer.test - ca.pem "$ok"
check named printer.test ca.pem - "$ok"
check named printer.test - - "$bad certificate signed by unknown authority"
check named printer.test other.pem ca.pem "$bad certificate signed by unknown authority"
check chained printer.test - ca.pem "$ok"
check chained printer.test ca.pem - "$ok"
check stranger printer.test - ca.pem "$bad certificate signed by unknown authority"
check forged printer.test ca.pem - "$bad certificate signed by unknown authority"
check forged printer.test - ca.pem "$bad certificate signed by unknown authority"
check named localhost - ca.pem "$bad certificate is valid for printer.test, *.printer.test, not localhost"
check named a.b.printer.test ca.pem - "$bad certificate is valid for printer.test, *.printer.test, not a.b.printer.test"
check address 127.0.0.1 ca.pem - "$ok"
check named 127.0.0.1 - ca.pem "$bad cannot validate certificate for 127.0.0.1 because it doesn't contain any IP SANs"
check address localhost - ca.pem "$bad certificate is not valid for any names, but wanted to match localhost"
check expired printer.test - ca.pem "$bad certificate has expired or is not yet valid"
check named printer.test missing.pem - "tls: cannot load trusted roots from $dir/missing.pem"
check files printer.test ca.pem - "$ok, 1048699 bytes after the head" /bulk.bin
check plain printer.test ca.pem - "tls: wrong version number"
exit $failed
