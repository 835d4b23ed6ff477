#!/bin/bash
# A browser on another host's page that sends a request field of its own: the
# edge has the CORS lines of docs/caches.md (mod_headers), and headless Chromium
# plays its live stream with hls.js from a player page on another port (the
# origin's) whose xhrSetup adds X-Player to every request. The browser asks
# with a preflight (OPTIONS) first: the edge answers it 204, the player plays
# without an error, and the edge's log shows the preflights and their 204s.
# Keeps its folder and prints the logs when a check fails.
set -u
umask 022
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/../lib/orvane.sh"
. "$HERE/../lib/players.sh"

players_setup cors

finish() {
    players_finish cors 20 "$T"/edge/error.log "$T"/edge/access.log
}
trap finish EXIT
trap 'fail "interrupted"; exit 1' INT TERM

www=$T/origin/www
mkdir -p "$www/live" "$T/mirror/live"
chmod 755 "$T/origin" "$www"
orvane_share "$T/mirror" "$T/mirror/live"
origin_conf() { orvane_origin_conf "$T/origin" "$1" "$www"; }
edge_conf() {
    orvane_edge_conf "$T/edge" "$1" "$MODULE" "$T/mirror" 127.0.0.1 "$origin_port" 1 "/live" \
        "$T/player" && cat >>"$T/edge/httpd.conf" <<EOF
LoadModule headers_module $ORVANE_APACHE_MODULES/mod_headers.so
<Location "/live/">
    Header always set Access-Control-Allow-Origin "*"
    Header always set Access-Control-Allow-Methods "GET, HEAD, OPTIONS"
    Header always set Access-Control-Allow-Headers "X-Player, Range"
    Header always set Access-Control-Max-Age "600"
    Header always set Access-Control-Expose-Headers "Age, Cache-Status"
</Location>
EOF
}
start_server origin "$T/origin" origin_conf && origin_port=$PORT &&
    orvane_live_start "$www/live" "$T/origin/ffmpeg.log" &&
    orvane_player_page "$www/player" &&
    start_server edge "$T/edge" edge_conf && edge_port=$PORT ||
    { fail "origin and edge start"; exit 1; }
orvane_wait_segments "$www/live/index.m3u8" 3 30

# The preflight as the browser sends it, by hand first.
head=$(curl -s -D - -o /dev/null --max-time 10 -X OPTIONS -H "Origin: http://127.0.0.1:$origin_port" \
    -H 'Access-Control-Request-Method: GET' -H 'Access-Control-Request-Headers: x-player' \
    "http://127.0.0.1:$edge_port/live/index.m3u8" | tr -d '\r')
if grep -q '^HTTP/1.1 204' <<<"$head" && grep -qi '^Access-Control-Allow-Headers: X-Player, Range$' <<<"$head" &&
    grep -qi '^Allow: GET, HEAD, OPTIONS' <<<"$head"; then
    pass "a preflight gets 204 with Allow and the CORS fields"
else
    fail "a preflight gets 204 with Allow and the CORS fields" "$(head -c 400 <<<"$head")"
fi

page="http://127.0.0.1:$origin_port/player/index.html?src=http://127.0.0.1:$edge_port/live/index.m3u8&header=X-Player"
seen=$(cd "$ORVANE_ROOT/demo" && timeout 120 node test/play.mjs "$page" --advance 10 --timeout 60 2>&1 | tail -n 1)
preflights=$(grep -c '"OPTIONS /live/[^ ]* HTTP/1.1" 204 ' "$T/edge/access.log")
refused=$(grep -c '"OPTIONS /live/[^ ]* HTTP/1.1" [^2]' "$T/edge/access.log")
if grep -q '"ok":true' <<<"$seen" && [ "$preflights" -ge 1 ] && [ "$refused" -eq 0 ]; then
    pass "hls.js on another port with X-Player plays 10 s after $preflights preflights, no error: $seen"
else
    fail "hls.js on another port with X-Player plays after its preflights, no error" \
        "$preflights preflights answered 204, $refused refused: $seen"
fi
