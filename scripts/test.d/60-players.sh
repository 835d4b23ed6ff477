#!/bin/bash
# Real players through a real edge, on loopback ports in a temporary folder:
#  - scripts/edge itself: it prints its addresses, headless Chromium plays its
#    player page (hls.js) past several segments, `scripts/edge stop` ends it;
#  - ffmpeg plays a live stream through an edge, and every segment the edge
#    mirrored equals the origin's byte for byte;
#  - a finished playlist played twice: the second time the origin is asked
#    for no segment; then once more through a second edge chained behind
#    the first;
#  - that edge prefetches (orvanePrefetch 3): ffmpeg and Chromium (hls.js)
#    play its live stream, and its prefetches end whole.
# Keeps its folder and prints the server logs when a check fails.
set -u
umask 022
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/../lib/orvane.sh"
. "$HERE/../lib/players.sh"

players_setup players

edge_command_pid=
finish() {
    if [ -n "$edge_command_pid" ] && orvane_alive "$edge_command_pid"; then
        ORVANE_STATE=$T/edge-command "$ORVANE_ROOT/scripts/edge" stop >/dev/null
        wait "$edge_command_pid" 2>/dev/null
    fi
    players_finish players 30 "$T"/edge/error.log "$T"/edge2/error.log \
        "$T"/edge-command/edge/error.log "$T"/edge-command.log
}
trap finish EXIT
trap 'fail "interrupted"; exit 1' INT TERM

# --- scripts/edge, played by Chromium -------------------------------------
for _ in 1 2 3; do
    orvane_free_port edge_port && orvane_free_port demo_port
    ORVANE_STATE=$T/edge-command ORVANE_EDGE_PORT=$edge_port ORVANE_ORIGIN_DEMO_PORT=$demo_port \
        ORVANE_MODULE=$MODULE "$ORVANE_ROOT/scripts/edge" </dev/null >"$T/edge-command.log" 2>&1 &
    edge_command_pid=$!
    for _ in $(seq 1 600); do
        grep -q '^Stop with' "$T/edge-command.log" && break
        orvane_alive "$edge_command_pid" || break
        sleep 0.1
    done
    orvane_alive "$edge_command_pid" && break
    # Another program took one of the ports between the choice and the start.
    grep -q 'already in use' "$T/edge-command.log" || break
done
page=$(sed -n 's/^ *Player page: *//p' "$T/edge-command.log")
playlist=$(sed -n 's/^ *Playlist through edge: *//p' "$T/edge-command.log")
info=$(sed -n 's/^ *Configuration page: *//p' "$T/edge-command.log")
if [ -n "$page" ] && [ -n "$playlist" ] && [ -n "$info" ]; then
    pass "scripts/edge starts and prints the player page, playlist and .info addresses"
else
    fail "scripts/edge starts and prints its addresses" "see $T/edge-command.log"
    cat "$T/edge-command.log"
fi

if [ -n "$info" ]; then
    page_text=$(curl -s --max-time 10 "$info")
    if grep -qF "<tr><th>PORT<th>$demo_port</tr>" <<<"$page_text" &&
        grep -qF "<tr><th>TTL<th>1</tr>" <<<"$page_text"; then
        pass ".info page shows the demo origin's port and a TTL of 1"
    else
        fail ".info page shows the demo origin's port and a TTL of 1" "$(head -c 300 <<<"$page_text")"
    fi
fi

if [ -n "$page" ]; then
    seen=$(cd "$ORVANE_ROOT/demo" && timeout 120 node test/play.mjs "$page" --advance 8 --timeout 60 2>&1 | tail -n 1)
    if grep -q '"ok":true' <<<"$seen"; then
        pass "Chromium plays the page 8 s past its start, no hls.js error: $seen"
    else
        fail "Chromium plays the page 8 s past its start, no hls.js error" "$seen"
    fi
fi

ORVANE_STATE=$T/edge-command "$ORVANE_ROOT/scripts/edge" stop >"$T/edge-stop.log" 2>&1
ended=
for _ in $(seq 1 150); do
    orvane_alive "$edge_command_pid" || { ended=1; break; }
    sleep 0.1
done
if [ -n "$ended" ] && wait "$edge_command_pid" && ! orvane_port_open "$edge_port" &&
    ! orvane_port_open "$demo_port"; then
    pass "scripts/edge stop ends the edge (status 0) and frees both ports"
else
    fail "scripts/edge stop ends the edge (status 0) and frees both ports" "$(cat "$T/edge-stop.log")"
fi
edge_command_pid=

# --- an origin that keeps its segments, and an edge in front of it --------
www=$T/origin/www
mkdir -p "$www/live" "$T/mirror/live" "$T/mirror/vod"
chmod 755 "$T/origin" "$www"
orvane_share "$T/mirror" "$T/mirror/live" "$T/mirror/vod"
orvane_vod_make "$www/vod" 10 || fail "ffmpeg writes the on-demand stream"
origin_conf() { orvane_origin_conf "$T/origin" "$1" "$www"; }
edge_conf() {
    orvane_edge_conf "$T/edge" "$1" "$MODULE" "$T/mirror" 127.0.0.1 "$origin_port" 1 "/live /vod" "$T/player" &&
        printf 'orvanePrefetch 3\norvaneDebug 1\n' >>"$T/edge/httpd.conf"
}
start_server origin "$T/origin" origin_conf && origin_port=$PORT &&
    orvane_live_start "$www/live" "$T/origin/ffmpeg.log" keep &&
    orvane_player_page "$T/player" &&
    start_server edge "$T/edge" edge_conf && edge_port=$PORT ||
    { fail "origin and edge start"; exit 1; }
edge=http://127.0.0.1:$edge_port
access=$T/origin/access.log

# --- on demand, played twice ------------------------------------------------
vod_segments=$(grep -c '\.ts$' "$www/vod/index.m3u8")
timeout 60 ffmpeg -nostdin -v error -y -i "$edge/vod/index.m3u8" -c copy "$T/vod1.ts" 2>"$T/vod1.log"
rc=$?
first_asked=$(requests "$access" '/vod/[^ ]*\.ts')
once=$(grep -oE '"GET /vod/[^ ]*\.ts' "$access" | sort | uniq -c | awk '$1 == 1' | wc -l)
if [ $rc -eq 0 ] && within "$(duration "$T/vod1.ts")" 9.5 10.5 && [ "$once" -eq "$vod_segments" ] &&
    [ "$first_asked" -eq "$vod_segments" ]; then
    pass "on demand, first play: ffmpeg exits 0, 10 s, the origin asked once for each of $vod_segments segments"
else
    fail "on demand, first play" "ffmpeg $rc, $(duration "$T/vod1.ts") s, $first_asked segment requests for $vod_segments segments ($once once): $(head -c 300 "$T/vod1.log")"
fi
read -r same different < <(compare_mirror "$T/mirror/vod" "$www/vod" '*.ts')
if [ "$same" -eq "$vod_segments" ] && [ "$different" -eq 0 ]; then
    pass "on demand: all $same mirrored segments equal the origin's"
else
    fail "on demand: mirrored segments equal the origin's" "$same equal, $different differ, $vod_segments in the playlist"
fi
playlists_before=$(requests "$access" '/vod/index\.m3u8')
timeout 60 ffmpeg -nostdin -v error -y -i "$edge/vod/index.m3u8" -c copy "$T/vod2.ts" 2>"$T/vod2.log"
rc=$?
second_asked=$(($(requests "$access" '/vod/[^ ]*\.ts') - first_asked))
playlists=$(($(requests "$access" '/vod/index\.m3u8') - playlists_before))
if [ $rc -eq 0 ] && within "$(duration "$T/vod2.ts")" 9.5 10.5 && [ "$second_asked" -eq 0 ]; then
    pass "on demand, second play: ffmpeg exits 0, 10 s, 0 segment requests to the origin ($playlists for the playlist)"
else
    fail "on demand, second play" "ffmpeg $rc, $(duration "$T/vod2.ts") s, $second_asked segment requests: $(head -c 300 "$T/vod2.log")"
fi

# A second edge whose origin is the first: it fills from the first edge's
# chunked answers, and the origin hears nothing of it.
mkdir -p "$T/mirror2/vod"
orvane_share "$T/mirror2" "$T/mirror2/vod"
chain_conf() { orvane_edge_conf "$T/edge2" "$1" "$MODULE" "$T/mirror2" 127.0.0.1 "$edge_port" 1 "/vod" "$T/player"; }
if start_server chained-edge "$T/edge2" chain_conf; then
    chain_port=$PORT
    asked_before=$(requests "$access" '/vod/[^ ]*\.ts')
    timeout 60 ffmpeg -nostdin -v error -y -i "http://127.0.0.1:$chain_port/vod/index.m3u8" -c copy \
        "$T/vod3.ts" 2>"$T/vod3.log"
    rc=$?
    asked=$(($(requests "$access" '/vod/[^ ]*\.ts') - asked_before))
    read -r same different < <(compare_mirror "$T/mirror2/vod" "$www/vod" '*.ts')
    if [ $rc -eq 0 ] && within "$(duration "$T/vod3.ts")" 9.5 10.5 && [ "$same" -eq "$vod_segments" ] &&
        [ "$different" -eq 0 ] && [ "$asked" -eq 0 ]; then
        pass "chained edges: ffmpeg plays 10 s through both, $same segments equal the origin's, 0 origin requests"
    else
        fail "chained edges" "ffmpeg $rc, $(duration "$T/vod3.ts") s, $same equal, $different differ, $asked origin requests: $(head -c 300 "$T/vod3.log")"
    fi
else
    fail "chained edges: the second edge starts"
fi

# --- live, played by ffmpeg -------------------------------------------------
# ffmpeg starts three segments from the end: let the origin have four.
orvane_wait_segments "$www/live/index.m3u8" 4 30
last_segment() { curl -s --max-time 10 "$edge/live/index.m3u8" | grep '\.ts$' | tail -n 1; }
before=$(last_segment)
remux_live live "$edge/live/index.m3u8" "$T/live.ts"
after=$(last_segment)
if [ -n "$before" ] && [ -n "$after" ] && [ "$before" != "$after" ]; then
    pass "live: the playlist through the edge moves on ($before, then $after)"
else
    fail "live: the playlist through the edge moves on" "'$before', then '$after'"
fi
read -r same different < <(compare_mirror "$T/mirror/live" "$www/live" '*.ts')
if [ "$same" -ge 4 ] && [ "$different" -eq 0 ]; then
    pass "live: all $same mirrored segments equal the origin's"
else
    fail "live: mirrored segments equal the origin's" "$same equal, $different differ"
fi

if [ -n "$page" ]; then
    seen=$(cd "$ORVANE_ROOT/demo" && timeout 120 node test/play.mjs "$edge/player/?src=/live/index.m3u8" \
        --advance 8 --timeout 60 2>&1 | tail -n 1)
    if grep -q '"ok":true' <<<"$seen"; then
        pass "Chromium plays the live stream through the prefetching edge 8 s, no hls.js error: $seen"
    else
        fail "Chromium plays through the prefetching edge, no hls.js error" "$seen"
    fi
fi
prefetched=$(grep -c '\] PREFETCH /' "$T/edge/error.log")
prefetch_failed=$(grep -c '\] PREFETCH failed' "$T/edge/error.log")
if [ "$prefetched" -ge 3 ] && [ "$prefetch_failed" -eq 0 ]; then
    pass "the edge prefetched $prefetched objects while they played, none failed"
else
    fail "the edge prefetches while players play" "$prefetched whole, $prefetch_failed failed"
fi

# Fills write beside the object and rename it into place: once the players
# are gone, the mirror holds only playlists and segments.
sleep 1
others=$(find "$T/mirror" -type f ! -name '*.ts' ! -name '*.m3u8' | sed "s|$T/mirror/||" | tr '\n' ' ')
if [ -z "$others" ]; then
    pass "the idle mirror holds only playlists and segments"
else
    fail "the idle mirror holds only playlists and segments" "also $others"
fi
