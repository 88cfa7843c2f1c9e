#!/usr/bin/env bash
# Makes the fixed PKI that the fuzz targets load (data/: a root certificate
# and its CRL, a user certificate and the user's key, a key made for fuzzing
# and nothing else) and the seed inputs of the targets that read messages
# made with it (corpus/<target>/). Needs the openssl command. Running it
# again makes a new PKI and new seeds together.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ossl() { openssl "$@" 2>/dev/null; }
mkdir -p data
days=9000
cat > "$work/ca.ext" <<X
basicConstraints=critical,CA:true
keyUsage=keyCertSign,cRLSign
subjectKeyIdentifier=hash
X
cat > "$work/user.ext" <<X
basicConstraints=CA:false
keyUsage=digitalSignature,keyEncipherment
X
ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/root.key"
ossl req -new -x509 -key "$work/root.key" -subj "/C=CN/O=Quillmark Fuzz/CN=Fuzz Root" -days $days -set_serial 1 \
  -sha256 -extensions v3 -config <(printf '[req]\ndistinguished_name=d\n[d]\n[v3]\nbasicConstraints=critical,CA:true\nkeyUsage=keyCertSign,cRLSign\n') \
  -out "$work/root.pem"
ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out data/user.key
ossl req -new -key data/user.key -subj "/C=CN/O=Quillmark Fuzz/OU=Branch/CN=Fuzz User" -out "$work/user.csr"
ossl x509 -req -in "$work/user.csr" -CA "$work/root.pem" -CAkey "$work/root.key" -set_serial 4097 -days $days \
  -sha256 -extfile "$work/user.ext" -out "$work/user.pem"
ossl req -new -key data/user.key -subj "/C=CN/O=Quillmark Fuzz/CN=Revoked User" -out "$work/revoked.csr"
ossl x509 -req -in "$work/revoked.csr" -CA "$work/root.pem" -CAkey "$work/root.key" -set_serial 4098 -days $days \
  -sha256 -extfile "$work/user.ext" -out "$work/revoked.pem"
# A CRL of the root that revokes 4098.
mkdir -p "$work/ca"; : > "$work/ca/index.txt"
rev=$(ossl x509 -in "$work/revoked.pem" -noout -enddate | sed 's/notAfter=//')
printf 'R\t%s\t200601000100Z\t1002\tunknown\t/C=CN/O=Quillmark Fuzz/CN=Revoked User\n' \
  "$(date -u -d "$rev" +%y%m%d%H%M%SZ)" > "$work/ca/index.txt"
cat > "$work/ca.cnf" <<X
[ca]
default_ca=c
[c]
database=$work/ca/index.txt
crlnumber=$work/ca/crlnumber
default_md=sha256
default_crl_days=9000
X
echo 01 > "$work/ca/crlnumber"
ossl ca -gencrl -config "$work/ca.cnf" -keyfile "$work/root.key" -cert "$work/root.pem" -out "$work/root.crl.pem"
ossl x509 -in "$work/root.pem" -outform DER -out data/root.cer
ossl x509 -in "$work/user.pem" -outform DER -out data/user.cer
ossl crl -in "$work/root.crl.pem" -outform DER -out data/root.crl

seed() { mkdir -p "corpus/$1"; cat > "corpus/$1/$2"; }
legacy="-provider legacy -provider default"
printf 'text of the statement\n' > "$work/text"
ossl smime -sign -binary -nodetach -md sha1 -noattr -signer "$work/user.pem" -inkey data/user.key -in "$work/text" \
  -outform DER -out "$work/signed.der"
ossl smime -sign -binary -md sha1 -noattr -signer "$work/revoked.pem" -inkey data/user.key -nodetach -in "$work/text" \
  -outform DER -out "$work/revoked.der"
ossl smime -sign -binary -nodetach -md sha1 -signer "$work/user.pem" -inkey data/user.key -in "$work/text" \
  -outform DER -out "$work/attributes.der"
ossl smime -encrypt -binary -rc4 $legacy -in "$work/text" -outform DER -out "$work/envelope.der" "$work/user.pem"
ossl smime -encrypt -binary -rc4 $legacy -in "$work/signed.der" -outform DER -out "$work/signed-envelope.der" \
  "$work/user.pem"
ossl smime -encrypt -binary -des3 -in "$work/text" -outform DER -out "$work/des3-envelope.der" "$work/user.pem"

seed fuzz_envelope plain < "$work/envelope.der"
seed fuzz_envelope signed < "$work/signed-envelope.der"
seed fuzz_envelope des3 < "$work/des3-envelope.der"
for target in fuzz_verify fuzz_legacy_verify; do
  seed $target attached < "$work/signed.der"
  seed $target revoked < "$work/revoked.der"
  seed $target attributes < "$work/attributes.der"
done

# Store folder entries: a kind byte (c .cer, p .crt, l .crl, k .keyprov), a
# 2-byte big-endian length, the bytes.
entry() { printf "$1"; printf "\\x$(printf %02x $(( $2 >> 8 )))\\x$(printf %02x $(( $2 & 255 )))"; }
keyprov=$'provider=Microsoft Enhanced Cryptographic Provider v1.0\ntype=1\ncontainer=Fuzz User\nkeyspec=1\n'
{
  entry c "$(stat -c %s data/user.cer)"; cat data/user.cer
  entry k "${#keyprov}"; printf '%s' "$keyprov"
  entry p "$(stat -c %s "$work/root.pem")"; cat "$work/root.pem"
  entry l "$(stat -c %s data/root.crl)"; cat data/root.crl
} | seed fuzz_store_folder mixed

ossl pkcs12 -export -inkey data/user.key -in "$work/user.pem" -certfile "$work/root.pem" -passout pass:pw \
  -out "$work/user.p12"
seed fuzz_import pkcs12 < "$work/user.p12"
cat "$work/root.pem" "$work/root.crl.pem" | seed fuzz_import pem_bundle
seed fuzz_import der < data/user.cer

printf 'ok\ncancel\nyes\nno\nselect 2\nfile c:\\\\in\\\\a.txt\npin 1234\n\n' | seed fuzz_answers all

ossl req -new -x509 -key data/user.key -utf8 -multivalue-rdn -days 10 -set_serial 0x00ff \
  -subj "/C=CN/CN=张三+OU=柜台/O=\"Bank, Ltd.\"/emailAddress=a@b.c/DC=example/2.5.4.72=odd/serialNumber=1 " \
  -outform DER -out "$work/names.der" -config <(printf '[req]\ndistinguished_name=d\n[d]\n')
seed fuzz_names multivalued < "$work/names.der"
seed fuzz_names user < data/user.cer
seed fuzz_names root < data/root.cer
