#!/usr/bin/env bash
# Makes the throw-away trust material the updater tests need in DIR: a test
# certificate authority with a server certificate for 127.0.0.1 (and for
# HOST, when given), a second authority the server does not use, and two
# minisign key pairs without passwords (the one the updater trusts and a
# stranger's).
#
#   make_fixtures.sh DIR [HOST]
set -euo pipefail
dir=$1
names="IP:127.0.0.1${2:+,DNS:$2}"
cd "$dir"
authority() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -keyout "$1.key" -out "$1.pem" -subj "/CN=$2" 2>/dev/null
}
authority ca "Corvane Sync test authority"
authority other-ca "Corvane Sync unrelated authority"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$names" > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out server.pem 2>/dev/null
minisign -G -W -p trusted.pub -s trusted.key >/dev/null
minisign -G -W -p stranger.pub -s stranger.key >/dev/null
