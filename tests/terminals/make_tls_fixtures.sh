#!/usr/bin/env bash
# Makes the TLS fixtures of the listener tests in directory $1 with the openssl CLI: a test CA
# and another CA, a server certificate for 127.0.0.1 with its key in several forms, and one
# client certificate from each CA.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
q() { "$@" >/dev/null 2>&1; }

for ca in ca other_ca; do
  q openssl req -x509 -newkey rsa:2048 -nodes -keyout "$ca.key" -out "$ca.pem" -days 2 -subj "/CN=test $ca"
done

# Server key: PKCS#8 (openssl's default), PKCS#1, PKCS#1 encrypted the legacy PEM way.
q openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out server.key
q openssl rsa -in server.key -traditional -out server_rsa.key
q openssl rsa -in server.key -traditional -aes128 -passout pass:right-phrase -out server_rsa_enc.key
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >server.ext
q openssl req -new -key server.key -out server.csr -subj "/CN=127.0.0.1"
q openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile server.ext

for ca in ca other_ca; do
  q openssl req -newkey rsa:2048 -nodes -keyout "client_$ca.key" -out "client_$ca.csr" -subj "/CN=client of $ca"
  q openssl x509 -req -in "client_$ca.csr" -CA "$ca.pem" -CAkey "$ca.key" -CAcreateserial -out "client_$ca.pem" -days 2
done
