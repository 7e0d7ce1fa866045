#!/bin/sh
# Makes a throw-away PKI for the TLS tests in the directory given as the only argument:
#   ca.crt/.key                      the test CA
#   server.crt/.key                  signed by the test CA, for 127.0.0.1 and localhost
#   client.crt/.key                  signed by the test CA, for client authentication
#   foreign-ca.crt/.key              a second CA that nobody trusts
#   foreign-server.crt/.key          signed by the foreign CA, for 127.0.0.1 and localhost
#   foreign-client.crt/.key          signed by the foreign CA, for client authentication
# Keys are unencrypted RSA PEM, as the terminal's device key is. Nothing here is ever committed.
set -eu

dir=$1
cd "$dir"

cat > server.ext <<'EXT'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
EXT
cat > client.ext <<'EXT'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
EXT

key() {
    openssl genrsa -traditional -out "$1.key" 2048 2>/dev/null
}

authority() { # name, common name
    key "$1"
    openssl req -x509 -new -key "$1.key" -out "$1.crt" -days 2 -subj "/CN=$2" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}

leaf() { # name, issuing CA, common name, extensions file
    key "$1"
    openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$3"
    openssl x509 -req -in "$1.csr" -CA "$2.crt" -CAkey "$2.key" -set_serial "0x$(openssl rand -hex 8)" \
        -days 2 -extfile "$4" -out "$1.crt" 2>/dev/null
    rm "$1.csr"
}

authority ca "Lane Test CA"
leaf server ca "127.0.0.1" server.ext
leaf client ca "lane-terminal-test" client.ext
authority foreign-ca "Foreign Test CA"
leaf foreign-server foreign-ca "127.0.0.1" server.ext
leaf foreign-client foreign-ca "foreign-terminal" client.ext
rm server.ext client.ext
