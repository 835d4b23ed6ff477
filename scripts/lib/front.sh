# The HTTPS front of scripts/edge, the front's checks in scripts/test.d and
# bench/audience: a local certificate authority and a certificate it signs,
# the shipped HAProxy front (conf/orvane-front.cfg) and Apache side
# (conf/orvane-front.conf) written for loopback ports, and starting the
# front. Sourced after orvane.sh.

# orvane_tls_make DIR [NAMES]: DIR/ca.pem, a certificate authority of its
# own, and DIR/front.pem, the front's certificate for 127.0.0.1 and
# localhost (and NAMES, subjectAltName entries like IP:198.18.0.3) that it
# signed, with its key. Kept when they are there and still valid, so a
# browser or a curl told to trust DIR/ca.pem keeps trusting the edge across
# restarts.
orvane_tls_make() {
    local dir=$1 names=DNS:localhost,IP:127.0.0.1${2:+,$2}
    mkdir -p "$dir" || return 1
    if [ -f "$dir/ca.pem" ] && [ -f "$dir/front.pem" ] &&
        openssl x509 -in "$dir/front.pem" -noout -checkend 86400 >/dev/null 2>&1 &&
        openssl verify -CAfile "$dir/ca.pem" "$dir/front.pem" >/dev/null 2>&1 &&
        grep -qxF "subjectAltName=$names" "$dir/front.ext" 2>/dev/null; then
        return 0
    fi
    (
        umask 077
        cd "$dir" || exit 1
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 365 \
            -keyout ca.key -out ca.pem -subj "/CN=Orvane local edge CA" \
            -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" &&
            openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
                -keyout front.key -out front.csr -subj "/CN=localhost" &&
            printf '%s\n' "subjectAltName=$names" "extendedKeyUsage=serverAuth" \
                "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" >front.ext &&
            openssl x509 -req -in front.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 365 \
                -extfile front.ext -out front.crt &&
            cat front.crt front.key >front.pem &&
            chmod 644 ca.pem
    ) >"$dir/openssl.log" 2>&1 || { cat "$dir/openssl.log" >&2; return 1; }
}

# orvane_front_apache PORT: the lines that give an edge's configuration the
# shipped Apache side of the front, its listener on 127.0.0.1:PORT.
orvane_front_apache() {
    echo "LoadModule remoteip_module $ORVANE_APACHE_MODULES/mod_remoteip.so"
    sed "s/127\.0\.0\.1:8880/127.0.0.1:$1/g" "$ORVANE_ROOT/conf/orvane-front.conf"
}

# orvane_front_conf DIR PORT PEM EDGE_PORT: DIR/haproxy.cfg, the shipped
# front taking HTTPS on 127.0.0.1:PORT with the certificate PEM, for the
# edge's front listener on 127.0.0.1:EDGE_PORT.
orvane_front_conf() {
    local dir=$1 port=$2 pem=$3 back=$4 limit maxconn=20000 drop=
    mkdir -p "$dir" || return 1
    # Two descriptors a connection: HAProxy refuses to start on a maxconn
    # that this shell's hard limit cannot hold.
    limit=$(ulimit -Hn)
    [ "$limit" != unlimited ] && [ $(((limit - 200) / 2)) -lt $maxconn ] && maxconn=$(((limit - 200) / 2))
    # Started by another user than root, it stays that user.
    [ "$(id -u)" -ne 0 ] && drop='/^ *\(user\|group\) haproxy$/d'
    sed -e "${drop:-}" -e "s/^\( *maxconn\) 20000$/\1 $maxconn/" -e "s|^\( *bind\) :443 ssl crt [^ ]*|\1 127.0.0.1:$port ssl crt $pem|" \
        -e "s/127\.0\.0\.1:8880/127.0.0.1:$back/" "$ORVANE_ROOT/conf/orvane-front.cfg" >"$dir/haproxy.cfg" || return 1
    # The shipped file changed its shape: say so rather than start a front
    # that listens elsewhere.
    if ! grep -qF "bind 127.0.0.1:$port ssl crt $pem" "$dir/haproxy.cfg" ||
        ! grep -qF "127.0.0.1:$back send-proxy-v2" "$dir/haproxy.cfg"; then
        orvane_say "conf/orvane-front.cfg has no 'bind :443 ssl crt' or no 127.0.0.1:8880 server"
        return 1
    fi
}

# orvane_front_start NAME DIR PORT: checks and starts the front configured
# in DIR/haproxy.cfg and waits for its port. Returns 2 when another program
# holds the port.
orvane_front_start() {
    local name=$1 dir=$2 port=$3
    orvane_server_checked "$name" "$dir" "$port" haproxy -c -q -f "$dir/haproxy.cfg" || return
    orvane_spawn "$name" "$dir/haproxy.log" haproxy -db -f "$dir/haproxy.cfg"
    orvane_server_up "$name" "$port" 'cannot bind' "$dir/haproxy.log"
}
