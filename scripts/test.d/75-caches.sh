#!/bin/bash
# The edge behind the caches people put in front of it, on loopback ports in
# a temporary folder, with a live stream of 2-second segments and a TTL of 1:
#  - Varnish with its default configuration, and nginx with proxy_cache and
#    no proxy_cache_valid: ffmpeg plays the live stream through each for
#    20 s, and every playlist the cache hands out meanwhile (read every half
#    second beside ffmpeg) lists a segment that was the origin's newest at
#    most the TTL plus two segment durations earlier; each cache keeps the
#    segments it fetched;
#  - the edge has orvaneStale 10, and Access-Control-Allow-Origin from
#    mod_headers as the README shows: headless Chromium plays the stream with
#    hls.js from a player page on another port (the origin's) through a
#    5-second origin outage without an error, the edge answering with its
#    stale playlist meanwhile;
#  - a second edge has orvaneErrors Gateway and no orvaneStale, behind nginx
#    with proxy_cache_use_stale error timeout http_502 http_504: through the
#    same outage the edge answers the playlist 502 no-store, and nginx
#    answers its stale copy (X-Cache-Status STALE) with 200.
# Keeps its folder and prints the logs when a check fails.
set -u
umask 022
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/../lib/orvane.sh"
. "$HERE/../lib/players.sh"

TTL=1
# The most a playlist may lag the origin: the TTL and two segments.
LAG=$((TTL + 2 * ORVANE_SEGMENT_SECONDS))

orvane_install varnish nginx || { echo "caches: cannot install the packages"; echo "0 passed, 1 failed"; exit 1; }
players_setup caches

probe_pid=
finish() {
    [ -n "$probe_pid" ] && kill "$probe_pid" 2>/dev/null
    players_finish caches 20 "$T"/edge/error.log "$T"/varnish.log "$T"/nginx/error.log \
        "$T"/gateway/error.log "$T"/nginx-stale/error.log
}
trap finish EXIT
trap 'fail "interrupted"; exit 1' INT TERM

www=$T/origin/www
mkdir -p "$www/live" "$T/mirror/live" "$T/mirror-gateway/live"
chmod 755 "$T/origin" "$www"
orvane_share "$T/mirror" "$T/mirror/live"
orvane_share "$T/mirror-gateway" "$T/mirror-gateway/live"
origin_conf() { orvane_origin_conf "$T/origin" "$1" "$www"; }
edge_conf() {
    orvane_edge_conf "$T/edge" "$1" "$MODULE" "$T/mirror" 127.0.0.1 "$origin_port" "$TTL" "/live" \
        "$T/player" && cat >>"$T/edge/httpd.conf" <<EOF
orvaneStale 10
LoadModule headers_module $ORVANE_APACHE_MODULES/mod_headers.so
<Location "/live/">
    Header always set Access-Control-Allow-Origin "*"
</Location>
EOF
}
gateway_conf() {
    orvane_edge_conf "$T/gateway" "$1" "$MODULE" "$T/mirror-gateway" 127.0.0.1 "$origin_port" "$TTL" \
        "/live" "$T/player" && echo "orvaneErrors Gateway" >>"$T/gateway/httpd.conf"
}
start_server origin "$T/origin" origin_conf && origin_port=$PORT && origin_pid=$ORVANE_SPAWNED &&
    orvane_live_start "$www/live" "$T/origin/ffmpeg.log" &&
    orvane_player_page "$T/player" && orvane_player_page "$www/player" &&
    start_server edge "$T/edge" edge_conf && edge_port=$PORT &&
    start_server gateway "$T/gateway" gateway_conf && gateway_port=$PORT ||
    { fail "origin and edges start"; exit 1; }

# --- the caches ---------------------------------------------------------------
start_varnish() {
    local rc
    for _ in 1 2 3; do
        orvane_free_port varnish_port || return 1
        orvane_spawn varnish "$T/varnish.log" varnishd -F -a "127.0.0.1:$varnish_port" \
            -b "127.0.0.1:$edge_port" -n "$T/varnish" -s malloc,64m
        orvane_wait_port "$varnish_port" 20 "$ORVANE_SPAWNED" && return 0
        rc=$?
        grep -q 'Address already in use' "$T/varnish.log" || return $rc
    done
    return 1
}

start_nginx() {
    # NAME PORT_VAR UPSTREAM_PORT [LINES]: nginx's proxy cache in front of
    # the edge at UPSTREAM_PORT, in $T/NAME on a free port put in PORT_VAR,
    # with LINES added to its location.
    local name=$1 port_var=$2 upstream=$3 lines=${4:-} d=$T/$1
    mkdir -p "$d" || return 1
    for _ in 1 2 3; do
        orvane_free_port "$port_var" || return 1
        cat >"$d/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $d/nginx.pid;
events {}
http {
    access_log $d/access.log;
    proxy_cache_path $d/cache levels=1:2 keys_zone=front:10m;
    server {
        listen 127.0.0.1:${!port_var};
        location / {
            proxy_pass http://127.0.0.1:$upstream;
            proxy_cache front;
$lines
            add_header X-Cache-Status \$upstream_cache_status;
        }
    }
}
EOF
        orvane_spawn "$name" "$d/stderr.log" nginx -p "$d" -e "$d/error.log" -c "$d/nginx.conf"
        orvane_wait_port "${!port_var}" 20 "$ORVANE_SPAWNED" && return 0
        grep -q 'Address already in use' "$d/error.log" 2>/dev/null || return 1
    done
    return 1
}

# status_and URL FIELD FILE: "STATUS VALUE" of an answer, its body in FILE.
status_and() {
    curl -s -D - -o "$3" --max-time 10 "$1" | tr -d '\r' |
        awk -v f="$2" 'NR == 1 { s = $2 } tolower($0) ~ "^" tolower(f) ":" { sub(/^[^:]*: */, ""); v = $0 }
                       END { print s " " v }'
}

newest() { grep -o 'seg_[0-9]*\.ts' | tail -n 1 | tr -dc 0-9; }

# probe URL LOG: every half second, the time, the origin's newest segment and
# the newest segment of the playlist through URL.
probe() {
    local url=$1 log=$2 origin cache
    while :; do
        origin=$(newest <"$www/live/index.m3u8")
        cache=$(curl -s --max-time 2 "$url" | newest)
        echo "$(date +%s.%N) ${origin:-0} ${cache:-0}" >>"$log"
        sleep 0.5
    done
}

# lag LOG: the longest time, in seconds, for which a playlist handed out was
# behind the origin: from the moment the segment after its newest appeared.
lag() {
    awk '{ if (!($2 in seen)) seen[$2] = $1
           if (($3 + 1) in seen && $1 - seen[$3 + 1] > worst) worst = $1 - seen[$3 + 1]
           if ($3 == 0) missing++ }
         END { if (missing) print "none"; else printf "%.1f\n", worst + 0 }' "$1"
}

# play_through NAME URL: ffmpeg plays the live playlist at URL for 20 s while
# the probe reads it too.
play_through() {
    local name=$1 url=$2 rc got worst
    probe "$url" "$T/$name-probe.log" &
    probe_pid=$!
    timeout 90 ffmpeg -nostdin -v error -y -i "$url" -t 20 -c copy "$T/$name.ts" 2>"$T/$name-ffmpeg.log"
    rc=$?
    kill "$probe_pid" 2>/dev/null
    wait "$probe_pid" 2>/dev/null
    probe_pid=
    got=$(duration "$T/$name.ts")
    if [ $rc -eq 0 ] && [ "$(streams "$T/$name.ts")" = "audio,aac video,h264 " ] && within "$got" 19.5 21; then
        pass "$name: ffmpeg plays ${got} s of the live stream through the cache"
    else
        fail "$name: ffmpeg plays 20 s of the live stream through the cache" \
            "ffmpeg $rc, $got s: $(head -c 300 "$T/$name-ffmpeg.log")"
    fi
    worst=$(lag "$T/$name-probe.log")
    if [ "$worst" != none ] && within "$worst" 0 "$LAG"; then
        pass "$name: every playlist it handed out was at most $worst s behind the origin (bound $LAG s)"
    else
        fail "$name: every playlist it handed out was at most $LAG s behind the origin" "worst $worst s"
    fi
}

# cached NAME URL HEADER PATTERN: a second fetch of a segment is answered by
# the cache itself.
cached() {
    local name=$1 url=$2 header=$3 pattern=$4 seen
    curl -s -o /dev/null --max-time 10 "$url"
    seen=$(curl -s -D - -o /dev/null --max-time 10 "$url" | tr -d '\r' | grep -i "^$header:")
    if grep -qiE "$pattern" <<<"$seen"; then
        pass "$name: keeps the segments it fetched ($seen)"
    else
        fail "$name: keeps the segments it fetched" "'$seen'"
    fi
}

orvane_wait_segments "$www/live/index.m3u8" 4 30
if start_varnish; then
    play_through varnish "http://127.0.0.1:$varnish_port/live/index.m3u8"
    segment=$(newest <"$T/mirror/live/index.m3u8")
    # Varnish names the request and the one its object came from on a hit.
    cached varnish "http://127.0.0.1:$varnish_port/live/seg_$segment.ts" X-Varnish '^x-varnish: [0-9]+ [0-9]+$'
else
    fail "Varnish starts" "$(tail -n 5 "$T/varnish.log")"
fi
if start_nginx nginx nginx_port "$edge_port"; then
    play_through nginx "http://127.0.0.1:$nginx_port/live/index.m3u8"
    segment=$(newest <"$T/mirror/live/index.m3u8")
    cached nginx "http://127.0.0.1:$nginx_port/live/seg_$segment.ts" X-Cache-Status 'HIT'
else
    fail "nginx starts" "$(cat "$T/nginx/error.log" "$T/nginx/stderr.log" 2>/dev/null | tail -n 5)"
fi

# --- an origin outage, played by hls.js from another host's page --------------
# nginx in front of the Gateway edge, keeping its stale copy for the errors
# a gateway answers, holds a copy of the playlist first.
stale_ready=0
if start_nginx nginx-stale stale_port "$gateway_port" \
    "            proxy_cache_use_stale error timeout http_502 http_504;"; then
    for _ in $(seq 1 20); do
        [ "$(status_and "http://127.0.0.1:$stale_port/live/index.m3u8" X-Cache-Status /dev/null)" = "200 HIT" ] &&
            { stale_ready=1; break; }
        sleep 0.2
    done
    [ $stale_ready -eq 1 ] || fail "nginx keeps the Gateway edge's playlist" "never a HIT"
else
    fail "nginx with proxy_cache_use_stale starts" \
        "$(cat "$T/nginx-stale/error.log" "$T/nginx-stale/stderr.log" 2>/dev/null | tail -n 5)"
fi
page="http://127.0.0.1:$origin_port/player/index.html?src=http://127.0.0.1:$edge_port/live/index.m3u8"
(cd "$ORVANE_ROOT/demo" && timeout 150 node test/play.mjs "$page" --advance 24 --timeout 90) \
    >"$T/outage.json" 2>&1 &
player_pid=$!
# The player starts and plays a while; then the origin is away for 5 s, its
# own start again included (a few tenths of a second, more on a busy machine).
sleep 10
orvane_stop "$origin_pid"
outage_start=$(date +%s)
outage_ms=$(date +%s%3N)
# Once both copies are past their second (the TTL, and the edge's max-age),
# the edge answers the playlist as a gateway and nginx with its stale copy.
sleep 1.5
if [ $stale_ready -eq 1 ]; then
    direct=$(status_and "http://127.0.0.1:$gateway_port/live/index.m3u8" Cache-Control /dev/null)
    through=$(status_and "http://127.0.0.1:$stale_port/live/index.m3u8" X-Cache-Status "$T/stale.m3u8")
    if [ "$direct" = "502 no-store" ] && [ "$through" = "200 STALE" ] &&
        head -n 1 "$T/stale.m3u8" | grep -q '^#EXTM3U'; then
        pass "in the outage the Gateway edge answers 502 no-store and nginx its stale playlist ($through)"
    else
        fail "in the outage the Gateway edge answers 502 no-store and nginx its stale playlist" \
            "edge '$direct', nginx '$through'"
    fi
fi
sleep 3.1
orvane_apache_start origin "$T/origin" "$origin_port" || fail "the origin starts again on port $origin_port"
outage_ms=$(($(date +%s%3N) - outage_ms))
wait "$player_pid"
seen=$(tail -n 1 "$T/outage.json")
stale=$(grep -c '^\[orvane:notice\] serving stale' "$T/edge/error.log")
refused=$(grep -c '^\[orvane:notice\] .* ORV01002: fetch from [^ ]*: refused every connection' "$T/edge/error.log")
if grep -q '"ok":true' <<<"$seen" && [ "$stale" -ge 1 ] && [ "$refused" -ge 1 ]; then
    pass "hls.js on another port plays 24 s through a ${outage_ms} ms origin outage ($refused fills refused, $stale stale playlists), no error: $seen"
else
    fail "hls.js on another port plays through a 5-second origin outage, no error" \
        "$stale stale playlists, $refused fills refused from $outage_start for $outage_ms ms: $seen"
fi
