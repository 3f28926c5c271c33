#!/usr/bin/env bash
# Installers for the signature check: one signed by "Quorblend" under a test root, the same with one byte
# changed after signing, and one without a signature; and the signer's public key pin.
#   make_signed_fixtures.sh OUT_DIR SOME_EXE
set -euo pipefail
out=$1
exe=$2
mkdir -p "$out"
cd "$out"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out test-root.pem -days 3650 -subj "/CN=Quorblend Test Root" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout sign.key -out sign.csr -subj "/CN=Quorblend" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >sign.ext
openssl x509 -req -in sign.csr -CA test-root.pem -CAkey ca.key -CAcreateserial -out sign.pem -days 3650 \
  -extfile sign.ext 2>/dev/null
cp "$exe" unsigned.exe
rm -f signed.exe
osslsigncode sign -certs sign.pem -key sign.key -in unsigned.exe -out signed.exe >/dev/null
cp signed.exe tampered.exe
# One byte of the code, well inside the signed part.
printf '\x90' | dd of=tampered.exe bs=1 seek=4096 conv=notrunc status=none
# The signer's public key pin, by openssl itself: SHA-256 of the DER SubjectPublicKeyInfo.
openssl x509 -in sign.pem -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -r | cut -d' ' -f1 >signer-key.txt
rm -f ca.key sign.key sign.csr sign.ext
