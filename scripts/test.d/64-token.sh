#!/bin/bash
# Signed URLs with real players, on loopback ports in a temporary folder: an
# edge whose /live (a live stream of ffmpeg's from a static origin) and /ll
# (the LL-HLS origin of tests/llorigin) are behind Require orvane-token:
#  - hls.js in headless Chromium and ffmpeg play each stream through a path
#    token (the relative names of the playlists carry it to every part and
#    segment), hls.js in low-latency mode for /ll;
#  - hls.js on a page of another port (the origin's) plays /live with the
#    token in a cookie of the edge's host, with credentialed CORS;
#  - without a token the edge answers 403 no-store, and neither the origin's
#    log nor the mirror's names hold a token.
# Keeps its folder and prints the logs when a check fails.
set -u
umask 022
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/../lib/orvane.sh"
. "$HERE/../lib/players.sh"

PLAY_SECONDS=10

players_setup token

finish() {
    local status=$?
    [ "$status" -ne 0 ] && [ "$failed" -eq 0 ] && fail "the script ended early with status $status"
    players_finish token 30 "$T"/edge/error.log "$T"/edge-ll/error.log "$T"/origin/error.log "$T"/ll/llorigin.log
}
trap finish EXIT
trap 'fail "interrupted"; exit 1' INT TERM

KEY=token-test-key-$RANDOM$RANDOM
printf '%s\n' "$KEY" >"$T/k1.key"
# token ACL SECONDS: the whole token for ACL; path_token FOLDER SECONDS: the
# path segment for FOLDER. Made as a site would, with openssl.
hmac() { printf '%s' "$1" | openssl dgst -sha256 -hmac "$KEY" -r | cut -d' ' -f1; }
token() {
    local text="exp=$(($(date +%s) + $2))~acl=$1~kid=k1"
    echo "$text~hmac=$(hmac "$text")"
}
path_token() {
    local exp="exp=$(($(date +%s) + $2))"
    echo "$exp~kid=k1~hmac=$(hmac "$exp~acl=$1/*~kid=k1")"
}

# --- a static origin with a live stream, the LL-HLS origin, the edge --------
www=$T/origin/www
mkdir -p "$www/live" "$T/mirror/live" "$T/mirror/ll" "$T/ll"
chmod 755 "$T/origin" "$www"
orvane_share "$T/mirror" "$T/mirror/live"
orvane_share "$T/mirror" "$T/mirror/ll"
origin_conf() {
    orvane_origin_conf "$T/origin" "$1" "$www" && cat >>"$T/origin/httpd.conf" <<EOF
LoadModule headers_module $ORVANE_APACHE_MODULES/mod_headers.so
# The site that shows the stream sets the viewer's token for the edge's host
# (a cookie is the host's, whatever its port).
<Location "/player/">
    Header always set Set-Cookie "vt=$(token '/live/*' 600); Path=/; SameSite=Lax"
</Location>
EOF
}
ll_port=
for _ in 1 2 3; do
    orvane_free_port llport || break
    orvane_spawn llorigin "$T/ll/llorigin.log" python3 "$ORVANE_ROOT/tests/llorigin/llorigin.py" \
        --port "$llport" --path /ll --log "$T/ll/access.log"
    for _ in $(seq 1 300); do
        grep -q '^llorigin: ready' "$T/ll/llorigin.log" && break
        orvane_alive "$ORVANE_SPAWNED" || break
        sleep 0.1
    done
    grep -q '^llorigin: ready' "$T/ll/llorigin.log" && { ll_port=$llport; break; }
    grep -q 'cannot listen' "$T/ll/llorigin.log" || break
done
edge_conf() {
    orvane_edge_conf "$T/edge" "$1" "$MODULE" "$T/mirror" 127.0.0.1 "$origin_port" 1 "/live" \
        "$T/player" && cat >>"$T/edge/httpd.conf" <<EOF
LoadModule headers_module $ORVANE_APACHE_MODULES/mod_headers.so
orvaneTokenKey k1 "$T/k1.key"
orvaneTokenCookie vt
<Location "/live/">
    Require orvane-token
    # A page on another origin with credentials: that origin, not "*".
    Header always set Access-Control-Allow-Origin "http://127.0.0.1:$origin_port"
    Header always set Access-Control-Allow-Credentials "true"
    Header always merge Vary "Origin"
</Location>
EOF
}
start_server origin "$T/origin" origin_conf && origin_port=$PORT &&
    orvane_live_start "$www/live" "$T/origin/ffmpeg.log" &&
    orvane_player_page "$www/player" && orvane_player_page "$T/player" &&
    start_server edge "$T/edge" edge_conf && edge_port=$PORT ||
    { fail "the origins and the edge start"; exit 1; }
edge=http://127.0.0.1:$edge_port
orvane_wait_segments "$www/live/index.m3u8" 3 30

# hls.js in Chromium plays PAGE for PLAY_SECONDS: its last line, the verdict.
hlsjs() {
    (cd "$ORVANE_ROOT/demo" && timeout 120 node test/play.mjs "$1" --advance "$PLAY_SECONDS" \
        --timeout 60 2>&1 | tail -n 1)
}

# --- refused without a token ------------------------------------------------
head=$(curl -s -D - -o /dev/null --max-time 10 "$edge/live/index.m3u8" | tr -d '\r')
if grep -q '^HTTP/1.1 403' <<<"$head" && grep -qi '^Cache-Control: no-store$' <<<"$head"; then
    pass "without a token the edge answers 403 with Cache-Control: no-store"
else
    fail "without a token the edge answers 403 no-store" "$(head -c 300 <<<"$head")"
fi

# --- hls.js and ffmpeg through a path token ---------------------------------
live_token=$(path_token /live 600)
seen=$(hlsjs "$edge/player/?src=/live/$live_token/index.m3u8")
if grep -q '"ok":true' <<<"$seen"; then
    pass "hls.js plays the live stream $PLAY_SECONDS s through a path token with no error"
else
    fail "hls.js plays the live stream through a path token" "$(head -c 600 <<<"$seen")"
fi
remux_live "live through a path token" "$edge/live/$live_token/index.m3u8" "$T/live.ts"

# --- hls.js with a cookie, from a page on another port ----------------------
page="http://127.0.0.1:$origin_port/player/index.html?credentials=1&src=$edge/live/index.m3u8"
seen=$(hlsjs "$page")
# The granted requests whose URL holds no token: the cookie's.
by_cookie=$(grep -E '"GET /live/[^ ?]*\.(m3u8|ts) HTTP/1.1" 200 ' "$T/edge/access.log" | grep -vc 'hmac=')
if grep -q '"ok":true' <<<"$seen"; then
    pass "hls.js on another port plays $PLAY_SECONDS s with the token in a cookie (credentialed CORS)"
else
    fail "hls.js on another port plays with the token in a cookie" "$(head -c 600 <<<"$seen")"
fi
[ "$by_cookie" -ge 3 ] && pass "the edge granted $by_cookie requests without a token in their URL" ||
    fail "the edge grants the cookie's requests" "$by_cookie granted"

# --- LL-HLS through a path token ---------------------------------------------
ll_conf() {
    orvane_edge_conf "$T/edge-ll" "$1" "$MODULE" "$T/mirror" 127.0.0.1 "$ll_port" 1 "/ll" \
        "$T/player" && cat >>"$T/edge-ll/httpd.conf" <<EOF
orvaneTokenKey k1 "$T/k1.key"
orvaneTtlMs 250
<Location "/ll/">
    Require orvane-token
</Location>
EOF
}
if [ -n "$ll_port" ] && start_server edge-ll "$T/edge-ll" ll_conf; then
    ll_edge=http://127.0.0.1:$PORT
    ll_token=$(path_token /ll 600)
    for _ in $(seq 1 40); do
        [ "$(curl -s --max-time 5 "http://127.0.0.1:$ll_port/ll/index.m3u8" | grep -c '\.m4s$')" -ge 4 ] && break
        sleep 0.25
    done
    seen=$(hlsjs "$ll_edge/player/?ll=1&src=/ll/$ll_token/index.m3u8")
    if grep -q '"ok":true' <<<"$seen"; then
        pass "hls.js in low-latency mode plays LL-HLS $PLAY_SECONDS s through a path token with no error"
    else
        fail "hls.js in low-latency mode plays LL-HLS through a path token" "$(head -c 600 <<<"$seen")"
    fi
    remux_live "LL-HLS through a path token" "$ll_edge/ll/$ll_token/index.m3u8" "$T/ll.mp4"
else
    fail "the LL-HLS origin and its edge start" "$(tail -n 5 "$T/ll/llorigin.log")"
fi

# --- nothing of a token past the edge ---------------------------------------
leaked=$(cat "$T/origin/access.log" "$T/ll/access.log" 2>/dev/null | grep -c -e 'hmac=' -e 'exp=')
named=$(find "$T/mirror" -name '*hmac=*' -o -name '*exp=*' | wc -l)
if [ "$leaked" -eq 0 ] && [ "$named" -eq 0 ]; then
    pass "no origin request and no mirror name holds a token"
else
    fail "no origin request and no mirror name holds a token" "$leaked origin requests, $named names"
fi
