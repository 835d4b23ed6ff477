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
#    mod_headers as docs/caches.md shows: headless Chromium plays the stream
#    with hls.js from a player page on another port (the origin's) through
#    an origin outage without an error, the edge answering with its stale
#    playlist meanwhile; the outage is the player's buffer when the origin
#    stops less a margin (a player stalls through an outage longer than its
#    buffer whatever the edge does);
#  - a second edge has orvaneErrors Gateway and no orvaneStale, behind nginx
#    with proxy_cache_use_stale error timeout http_502 http_504: through the
#    same outage the edge answers the playlist 502 no-store, and nginx
#    answers its stale copy (X-Cache-Status STALE) with 200;
#  - Varnish with the VCL of docs/caches.md in front of that edge: hls.js
#    plays through a 10-second origin outage with no fatal error (it stalls
#    once its buffer is spent), Varnish answering its graced playlist.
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
    players_finish caches 20 "$T"/edge/error.log "$T"/varnish.log "$T"/varnish-grace.log "$T"/nginx/error.log \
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
origin_start_ms=$(date +%s%3N)
start_server origin "$T/origin" origin_conf && origin_port=$PORT && origin_pid=$ORVANE_SPAWNED &&
    origin_start_ms=$(($(date +%s%3N) - origin_start_ms)) &&
    orvane_live_start "$www/live" "$T/origin/ffmpeg.log" &&
    orvane_player_page "$T/player" && orvane_player_page "$www/player" &&
    start_server edge "$T/edge" edge_conf && edge_port=$PORT &&
    start_server gateway "$T/gateway" gateway_conf && gateway_port=$PORT ||
    { fail "origin and edges start"; exit 1; }

# --- the caches ---------------------------------------------------------------
# start_varnish NAME PORT_VAR ARG...: varnishd in $T/NAME on a free port put
# in PORT_VAR, its backend and configuration given by ARG (-b or -f).
start_varnish() {
    local name=$1 port_var=$2 rc
    shift 2
    for _ in 1 2 3; do
        orvane_free_port "$port_var" || return 1
        orvane_spawn "$name" "$T/$name.log" varnishd -F -a "127.0.0.1:${!port_var}" "$@" \
            -n "$T/$name" -s malloc,64m
        orvane_wait_port "${!port_var}" 20 "$ORVANE_SPAWNED" && return 0
        rc=$?
        grep -q 'Address already in use' "$T/$name.log" || return $rc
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
if start_varnish varnish varnish_port -b "127.0.0.1:$edge_port"; then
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
# buffer_peak TRACE PLAYED LEAST SECONDS: waits until the player of TRACE
# (play.mjs --trace) has played PLAYED seconds and a segment has just been
# added to its buffer, leaving at least LEAST seconds ahead of the position;
# prints "MS BUFFER", the time of that look and the buffer then. Fails after
# SECONDS.
buffer_peak() {
    local trace=$1 played=$2 least=$3 n=0
    while [ $n -lt $(($4 * 10)) ]; do
        [ -f "$trace" ] && awk -v played="$played" -v least="$least" '
            $2 > 0 && first == "" { first = $2 }
            { last = $0; ms = $1; pos = $2; grew = prev != "" && $3 > prev + 0.5; buf = $3; prev = $3 }
            END { if (first != "" && pos - first >= played && grew && buf >= least) { print ms " " buf; exit 0 }
                  exit 1 }' "$trace" && return 0
        sleep 0.1
        n=$((n + 1))
    done
    return 1
}

# low_water TRACE FROM_MS: the least buffer the player had from FROM_MS on,
# once it had started playing.
low_water() {
    awk -v from="$2" '$1 >= from && $2 > 0 { if (low == "" || $3 < low) low = $3 }
                      END { printf "%.2f\n", low }' "$1"
}

# The outage is the player's buffer at the moment the origin stops, less
# this margin, in milliseconds: once the origin is back, the player learns
# of the next segment at its next reload (every half target duration while
# the playlist stands still) and must load it before the buffer runs out.
# A longer outage stalls hls.js whatever the edge does.
OUTAGE_MARGIN_MS=2000
page="http://127.0.0.1:$origin_port/player/index.html?src=http://127.0.0.1:$edge_port/live/index.m3u8"
(cd "$ORVANE_ROOT/demo" && timeout 150 node test/play.mjs "$page" --advance 24 --timeout 90 \
    --trace "$T/outage-trace.log") >"$T/outage.json" 2>&1 &
player_pid=$!
# The player plays a while; the origin stops just after a segment joined the
# player's buffer.
if peak=$(buffer_peak "$T/outage-trace.log" 6 4.5 40); then
    stopped_ms=$(date +%s%3N)
    orvane_stop "$origin_pid"
    outage_start=$(date +%s)
    # What is left of the buffer now, as of the look that read it.
    buffer_ms=$(awk -v peak="$peak" -v now="$stopped_ms" \
        'BEGIN { split(peak, p, " "); printf "%d\n", p[2] * 1000 - (now - p[1]) }')
    planned_ms=$((buffer_ms - OUTAGE_MARGIN_MS))
    # Once both copies are past their second (the TTL, and the edge's
    # max-age), the edge answers the playlist as a gateway and nginx with its
    # stale copy.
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
    # The origin's start takes as long as its first one did; the outage ends
    # when it listens again.
    wait_ms=$((planned_ms - origin_start_ms - ($(date +%s%3N) - stopped_ms)))
    [ $wait_ms -gt 0 ] && sleep "$(awk -v ms=$wait_ms 'BEGIN { printf "%.3f", ms / 1000 }')"
    orvane_apache_start origin "$T/origin" "$origin_port" && origin_pid=$ORVANE_SPAWNED ||
        fail "the origin starts again on port $origin_port"
    outage_ms=$(($(date +%s%3N) - stopped_ms))
    wait "$player_pid"
    seen=$(tail -n 1 "$T/outage.json")
    stale=$(grep -c '^\[orvane:notice\] serving stale' "$T/edge/error.log")
    refused=$(grep -ci 'refused' "$T/edge/error.log")
    low=$(low_water "$T/outage-trace.log" "$stopped_ms")
    if grep -q '"ok":true' <<<"$seen" && [ "$stale" -ge 1 ] && [ "$refused" -ge 1 ] && [ $planned_ms -ge 2500 ]; then
        pass "hls.js on another port plays 24 s through a ${outage_ms} ms origin outage, its buffer ${buffer_ms} ms when the origin stopped and ${low} s at its lowest ($refused lines of refused fetches, $stale stale playlists), no error: $seen"
    else
        fail "hls.js on another port plays through an origin outage shorter than its buffer, no error" \
            "$stale stale playlists, $refused lines of refused fetches, from $outage_start for $outage_ms ms (planned $planned_ms) against a buffer of $buffer_ms ms, ${low} s at its lowest: $seen"
    fi
else
    fail "hls.js on another port plays through an origin outage shorter than its buffer" \
        "the player's buffer never grew to 4.5 s: $(tail -n 3 "$T/outage-trace.log" 2>/dev/null | tr '\n' ' ')"
    wait "$player_pid"
fi

# --- Varnish configured as docs/caches.md shows, through a 10 s outage -------
# In front of the Gateway edge, whose playlist answers 502 no-store while the
# origin is away: Varnish answers its graced copy instead, and hls.js (from
# a page served through Varnish too) stalls once its buffer is spent but
# never fails.
awk '/^```vcl$/ { on = 1; next } /^```$/ { on = 0 } on' "$ORVANE_ROOT/docs/caches.md" |
    sed "s/\.port = \"80\";/.port = \"$gateway_port\";/" >"$T/front.vcl"
if ! grep -q "$gateway_port" "$T/front.vcl"; then
    fail "docs/caches.md has a VCL block with a backend on port 80"
elif start_varnish varnish-grace grace_port -f "$T/front.vcl"; then
    page="http://127.0.0.1:$grace_port/player/index.html?src=/live/index.m3u8"
    (cd "$ORVANE_ROOT/demo" && timeout 150 node test/play.mjs "$page" --advance 30 --timeout 120 \
        --fatal-only --trace "$T/grace-trace.log") >"$T/grace.json" 2>&1 &
    player_pid=$!
    buffer_peak "$T/grace-trace.log" 6 0 40 >/dev/null
    stopped_ms=$(date +%s%3N)
    orvane_stop "$origin_pid"
    sleep 5
    direct=$(status_and "http://127.0.0.1:$gateway_port/live/index.m3u8" Cache-Control /dev/null)
    through=$(status_and "http://127.0.0.1:$grace_port/live/index.m3u8" Age "$T/graced.m3u8")
    sleep 5
    orvane_apache_start origin "$T/origin" "$origin_port" && origin_pid=$ORVANE_SPAWNED ||
        fail "the origin starts again on port $origin_port"
    outage_ms=$(($(date +%s%3N) - stopped_ms))
    wait "$player_pid"
    seen=$(tail -n 1 "$T/grace.json")
    if grep -q '"ok":true' <<<"$seen" && [ "$direct" = "502 no-store" ] && [ "${through%% *}" = 200 ] &&
        head -n 1 "$T/graced.m3u8" | grep -q '^#EXTM3U'; then
        pass "Varnish as docs/caches.md configures it: hls.js plays 30 s through a ${outage_ms} ms origin outage with no fatal error, Varnish answering its graced playlist (200, Age ${through#* }) while the edge answers 502 no-store: $seen"
    else
        fail "Varnish as docs/caches.md configures it: hls.js plays through a 10 s origin outage with no fatal error" \
            "edge '$direct', Varnish '$through', outage $outage_ms ms: $seen"
    fi
else
    fail "Varnish with the configuration of docs/caches.md starts" "$(tail -n 5 "$T/varnish-grace.log")"
fi
