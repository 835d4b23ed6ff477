#!/bin/bash
# Viewers over HTTPS through the HAProxy front that scripts/edge starts with
# ORVANE_TLS=1, on loopback ports in a temporary folder; no check trusts
# anything but the CA the script printed:
#  - standard HLS (the live demo): headless Chromium, trusting that CA in its
#    certificate store, plays the https player page (hls.js); ffmpeg,
#    verifying the front's certificate against the CA, remuxes 8 s; the
#    playlist comes over HTTP/2; a byte range and a CORS preflight through
#    the front get what the edge answers without it; the access log has the
#    viewer's own address, not the front's; `scripts/edge stop` ends the
#    front too;
#  - LL-HLS (the ll demo): hls.js in low-latency mode plays through the front,
#    its blocking reloads answered through it, and ffmpeg remuxes 8 s.
# Keeps its folder and prints the logs when a check fails.
set -u
umask 022
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/../lib/orvane.sh"
. "$HERE/../lib/players.sh"

# Seconds hls.js plays through the front, and the most live latency it may
# report in low-latency mode (the origin's parts are 0.25 s, its segments
# 1 s; straight from the origin hls.js holds about 1 s).
PLAY_SECONDS=20
LL_LATENCY_MAX=2.5
# A source address of the loopback network that no server of the test uses:
# the viewer the access log must name.
VIEWER=127.0.0.7

players_setup front
orvane_install haproxy openssl libnss3-tools python3 ||
    { fail "cannot install haproxy, openssl, libnss3-tools"; players_finish front 0; }

edge_pid=
edge_port="" demo_port="" tls_port="" front_port=""
state=
stop_edge() {
    if [ -n "$edge_pid" ] && orvane_alive "$edge_pid"; then
        ORVANE_STATE=$state "$ORVANE_ROOT/scripts/edge" stop >"$state.stop.log" 2>&1
        wait "$edge_pid" 2>/dev/null
    fi
}
finish() {
    local status=$?
    [ "$status" -ne 0 ] && [ "$failed" -eq 0 ] && fail "the script ended early with status $status"
    stop_edge
    players_finish front 30 "$T"/live/edge/error.log "$T"/live/front/haproxy.log "$T"/live.log \
        "$T"/ll/edge/error.log "$T"/ll/front/haproxy.log "$T"/ll.log
}
trap finish EXIT
trap 'fail "interrupted"; exit 1' INT TERM

# start_edge DEMO: scripts/edge with the front for the demo stream DEMO, its
# state in T/DEMO and its output in T/DEMO.log; sets the addresses it
# printed. Picks other ports when another program took one first.
start_edge() {
    local demo=$1
    state=$T/$demo
    for _ in 1 2 3; do
        orvane_free_port edge_port && orvane_free_port demo_port && orvane_free_port tls_port &&
            orvane_free_port front_port || return 1
        ORVANE_STATE=$state ORVANE_DEMO=$demo ORVANE_TLS=1 ORVANE_EDGE_PORT=$edge_port \
            ORVANE_ORIGIN_DEMO_PORT=$demo_port ORVANE_TLS_PORT=$tls_port ORVANE_FRONT_PORT=$front_port \
            ORVANE_MODULE=$MODULE "$ORVANE_ROOT/scripts/edge" </dev/null >"$state.log" 2>&1 &
        edge_pid=$!
        for _ in $(seq 1 900); do
            grep -q '^Stop with' "$state.log" && break
            orvane_alive "$edge_pid" || break
            sleep 0.1
        done
        orvane_alive "$edge_pid" && break
        grep -q 'already in use' "$state.log" || break
    done
    page=$(sed -n 's/^ *Player page: *//p' "$state.log")
    playlist=$(sed -n 's/^ *Playlist through edge: *//p' "$state.log")
    plain=$(sed -n 's/^ *Plain HTTP, no front: *//p' "$state.log")
    ca=$(sed -n 's/^ *CA certificate: *\([^ ]*\).*/\1/p' "$state.log")
    [ -n "$page" ] && [ -n "$playlist" ] && [ -n "$plain" ] && [ -f "$ca" ]
}

# Chromium's certificate store, with the edge's CA trusted for web sites
# alone: a HOME of its own.
browser_trusts() {
    rm -rf "${T:?}/home" && mkdir -p "$T/home/.pki/nssdb" &&
        certutil -N -d "sql:$T/home/.pki/nssdb" --empty-password &&
        certutil -A -d "sql:$T/home/.pki/nssdb" -t "C,," -n orvane-edge-ca -i "$1"
}
play() { (cd "$ORVANE_ROOT/demo" && HOME=$T/home timeout $(($2 + 60)) node test/play.mjs "$1" \
    --advance "$2" --timeout $(($2 + 40)) 2>&1 | tail -n 1); }

# ffmpeg_tls CHECK URL OUTPUT: as remux_live, with the front's certificate
# checked against the CA.
ffmpeg_tls() {
    local check=$1 url=$2 out=$3 rc got seconds
    timeout 60 ffmpeg -nostdin -v error -y -tls_verify 1 -ca_file "$ca" -i "$url" -t 8 -c copy "$out" 2>"$out.log"
    rc=$?
    got=$(streams "$out")
    seconds=$(duration "$out")
    if [ $rc -eq 0 ] && [ "$got" = "audio,aac video,h264 " ] && within "$seconds" 7.5 9; then
        pass "$check: ffmpeg verifies the front, exits 0 and remuxes $seconds s of H.264 and AAC"
    else
        fail "$check: ffmpeg verifies the front and remuxes 8 s of both streams" \
            "ffmpeg $rc, streams '$got', $seconds s: $(head -c 300 "$out.log")"
    fi
}

# --- standard HLS through the front ------------------------------------------
if start_edge live; then
    pass "scripts/edge with ORVANE_TLS=1 prints https addresses and its CA: $playlist"
else
    fail "scripts/edge with ORVANE_TLS=1 starts and prints its https addresses and CA" "$(tail -n 20 "$T/live.log")"
    exit 1
fi
case $page$playlist in
https://*https://*) pass "the player page and the playlist are https addresses" ;;
*) fail "the player page and the playlist are https addresses" "$page, $playlist" ;;
esac
browser_trusts "$ca" || fail "certutil takes the CA into Chromium's store"
seen=$(play "$page" 10)
if grep -q '"ok":true' <<<"$seen"; then
    pass "Chromium, trusting the CA, plays the https page 10 s, no hls.js error: $seen"
else
    fail "Chromium, trusting the CA, plays the https page 10 s, no hls.js error" "$seen"
fi
ffmpeg_tls "standard HLS through the front" "$playlist" "$T/live.ts"

version=$(curl -s --cacert "$ca" --http2 -o /dev/null -w '%{http_version} %{http_code}' --max-time 10 "$playlist")
if [ "$version" = "2 200" ]; then
    pass "the playlist through the front comes over HTTP/2 (200)"
else
    fail "the playlist through the front comes over HTTP/2 (200)" "HTTP version and status: '$version'"
fi

# The same request by the front and straight to the edge: the same status,
# fields and bytes (the front adds nothing to the answer, takes nothing away).
same_answer() {
    local check=$1 path=$2
    shift 2
    curl -s --cacert "$ca" --http1.1 -D "$T/front.head" -o "$T/front.body" --max-time 10 "$@" \
        "${playlist%/live/*}$path"
    curl -s -D "$T/plain.head" -o "$T/plain.body" --max-time 10 "$@" "${plain%/live/*}$path"
    # HAProxy writes field names in lower case, as HTTP/2 does.
    fields() {
        tr -d '\r' <"$1" | grep -viE '^(date|connection|keep-alive|age):' |
            awk -F': ' 'NR > 1 && NF { $1 = tolower($1) } 1' OFS=': ' | sort
    }
    if [ -s "$T/front.head" ] && diff <(fields "$T/front.head") <(fields "$T/plain.head") >"$T/diff" &&
        cmp -s "$T/front.body" "$T/plain.body"; then
        pass "$check: $(head -n 1 "$T/front.head" | tr -d '\r'), the same fields and bytes as without the front"
    else
        fail "$check: the same answer as without the front" "$(head -c 400 "$T/diff")"
    fi
}
segment=$(curl -s --max-time 10 "$plain" | grep '\.ts$' | tail -n 2 | head -n 1)
same_answer "a byte range of $segment" "/live/$segment" -r 100-1099
same_answer "a CORS preflight" /live/index.m3u8 -X OPTIONS -H "Origin: http://example.net" \
    -H 'Access-Control-Request-Method: GET' -H 'Access-Control-Request-Headers: range'

# The viewer comes from an address of its own; the edge's log must name it,
# the front's connection comes from 127.0.0.1.
marker="/live/index.m3u8?viewer=$RANDOM"
status=$(curl -s --interface "$VIEWER" --cacert "$ca" -o /dev/null -w '%{http_code}' --max-time 10 \
    "${playlist%/live/*}$marker")
sleep 0.5
line=$(grep -F "\"GET $marker " "$T/live/edge/access.log")
if [ "$status" = 200 ] && [ "${line%% *}" = "$VIEWER" ]; then
    pass "the access log names the viewer ($VIEWER), not the front: $line"
else
    fail "the access log names the viewer ($VIEWER), not the front" "status $status, line '$line'"
fi

ports="$edge_port $tls_port $front_port"
stop_edge
edge_pid=
open=
for port in $ports; do orvane_port_open "$port" && open="$open $port"; done
if [ -z "$open" ]; then
    pass "scripts/edge stop ends the edge, the front and the origin"
else
    fail "scripts/edge stop ends the edge, the front and the origin" "still open:$open"
fi

# --- LL-HLS through the front -------------------------------------------------
if start_edge ll; then
    pass "scripts/edge with ORVANE_DEMO=ll ORVANE_TLS=1 starts: $page"
else
    fail "scripts/edge with ORVANE_DEMO=ll ORVANE_TLS=1 starts" "$(tail -n 20 "$T/ll.log")"
    exit 1
fi
browser_trusts "$ca" || fail "certutil takes the CA into Chromium's store"
seen=$(play "$page" "$PLAY_SECONDS")
latency=$(sed -n 's/.*"latency":\([0-9.]*\).*/\1/p' <<<"$seen")
if grep -q '"ok":true' <<<"$seen" && within "$latency" 0 "$LL_LATENCY_MAX"; then
    pass "hls.js in low-latency mode plays $PLAY_SECONDS s through the front, latency $latency s (at most $LL_LATENCY_MAX)"
else
    fail "hls.js in low-latency mode plays $PLAY_SECONDS s through the front, latency at most $LL_LATENCY_MAX s" \
        "$(head -c 600 <<<"$seen")"
fi
# Every request of the edge's log came through the front: the players'.
reloads=$(grep -cE '"GET /ll/index\.m3u8\?_HLS_msn=[0-9]+&_HLS_part=[0-9]+ HTTP/1.1" 200 ' "$T/ll/edge/access.log")
if [ "$reloads" -ge "$PLAY_SECONDS" ]; then
    pass "hls.js's blocking reloads were answered through the front: $reloads with 200"
else
    fail "hls.js's blocking reloads are answered through the front" "$reloads answered 200 in $PLAY_SECONDS s"
fi
ffmpeg_tls "LL-HLS through the front" "$playlist" "$T/ll.mp4"
