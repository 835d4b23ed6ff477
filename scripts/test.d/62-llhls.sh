#!/bin/bash
# Low-Latency HLS through a real edge, on loopback ports in a temporary
# folder, from the LL-HLS origin of tests/llorigin (1 s segments of four
# 0.25 s parts, blocking reloads, preload hints):
#  - hls.js in low-latency mode and Shaka in headless Chromium, each for 30 s
#    through the edge and straight from the origin at the same time: no
#    error, and each player's live latency through the edge (hls.js
#    `latency`, Shaka `getStats().liveLatency`) at most 0.3 s above its own
#    straight from the origin;
#  - ffmpeg remuxes 8 s of the stream through the edge;
#  - the edge passed the players' blocking reloads on to the origin, each
#    (msn, part) once;
# and every part and segment the edge mirrored equals the origin's.
# Keeps its folder and prints the logs when a check fails.
set -u
umask 022
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/../lib/orvane.sh"
. "$HERE/../lib/players.sh"

# Seconds each player plays, and how much more latency the edge may add.
# The edge's User-Agent, which tells its origin requests from the players'.
AGENT=orvane-edge-llhls
PLAY_SECONDS=30
LATENCY_MARGIN=0.3

players_setup llhls

finish() {
    local status=$?
    # Ended by an error of the script itself (an unset name, say) before its
    # checks said so.
    [ "$status" -ne 0 ] && [ "$failed" -eq 0 ] && fail "the script ended early with status $status"
    players_finish llhls 30 "$T"/edge/error.log "$T"/origin/llorigin.log
}
trap finish EXIT
trap 'fail "interrupted"; exit 1' INT TERM

# --- the origin and an edge in front of it ----------------------------------
mkdir -p "$T/origin" "$T/mirror/ll"
orvane_share "$T/mirror" "$T/mirror/ll"
origin_port=
for _ in 1 2 3; do
    orvane_free_port llport || break
    orvane_spawn llorigin "$T/origin/llorigin.log" python3 "$ORVANE_ROOT/tests/llorigin/llorigin.py" \
        --port "$llport" --path /ll --log "$T/origin/access.log"
    for _ in $(seq 1 300); do
        grep -q '^llorigin: ready' "$T/origin/llorigin.log" && break
        orvane_alive "$ORVANE_SPAWNED" || break
        sleep 0.1
    done
    if grep -q '^llorigin: ready' "$T/origin/llorigin.log"; then
        origin_port=$llport
        break
    fi
    # Another program took the port between the choice and the start.
    grep -q 'cannot listen' "$T/origin/llorigin.log" || break
done
edge_conf() {
    orvane_edge_conf "$T/edge" "$1" "$MODULE" "$T/mirror" 127.0.0.1 "$origin_port" 1 "/ll" "$T/player" &&
        # Playlists below a second where the module takes it; blocking
        # reloads are objects of their own and need no TTL.
        if grep -q orvaneTtlMs "$MODULE"; then echo "orvaneTtlMs 250" >>"$T/edge/httpd.conf"; fi &&
        echo "orvaneAgent $AGENT" >>"$T/edge/httpd.conf"
}
[ -n "$origin_port" ] && orvane_player_page "$T/player" &&
    start_server edge "$T/edge" edge_conf && edge_port=$PORT ||
    { fail "the LL-HLS origin and the edge start" "$(tail -n 5 "$T/origin/llorigin.log")"; exit 1; }
origin=http://127.0.0.1:$origin_port
edge=http://127.0.0.1:$edge_port
# Players join three target durations behind live: let the origin have four.
for _ in $(seq 1 40); do
    [ "$(curl -s --max-time 5 "$origin/ll/index.m3u8" | grep -c '\.m4s$')" -ge 4 ] && break
    sleep 0.25
done

# --- hls.js and Shaka, through the edge and straight, at the same time ------
# The same page (the edge's) plays both ways: straight from the origin by
# its address, which answers any page (CORS). One player at a time, both
# ways at once: four browsers on a busy machine starve each other's start.
for player in hls.js shaka; do
    plays=()
    for via in edge origin; do
        if [ "$via" = edge ]; then src=/ll/index.m3u8; else src=$origin/ll/index.m3u8; fi
        (cd "$ORVANE_ROOT/demo" && timeout $((PLAY_SECONDS + 60)) node test/play.mjs \
            "$edge/player/?ll=1&player=$player&src=$src" --advance "$PLAY_SECONDS" --timeout $((PLAY_SECONDS + 40)) \
            >"$T/play-$player-$via.json" 2>&1) &
        plays+=($!)
    done
    wait "${plays[@]}"
done

# latency FILE: the median live latency the player reported.
latency() { tail -n 1 "$1" | sed -n 's/.*"latency":\([0-9.]*\).*/\1/p'; }
for player in hls.js shaka; do
    for via in edge origin; do
        seen=$(tail -n 1 "$T/play-$player-$via.json")
        if grep -q '"ok":true' <<<"$seen" && [ -n "$(latency "$T/play-$player-$via.json")" ]; then
            pass "$player in low-latency mode plays $PLAY_SECONDS s via the $via with no error, latency $(latency "$T/play-$player-$via.json") s"
        else
            fail "$player in low-latency mode plays $PLAY_SECONDS s via the $via with no error" "$(head -c 600 <<<"$seen")"
        fi
    done
    through=$(latency "$T/play-$player-edge.json")
    straight=$(latency "$T/play-$player-origin.json")
    if [ -n "$through" ] && [ -n "$straight" ] &&
        awk -v e="$through" -v o="$straight" -v m="$LATENCY_MARGIN" 'BEGIN { exit !(e <= o + m) }'; then
        pass "$player: live latency through the edge $through s, straight $straight s: at most $LATENCY_MARGIN s more"
    else
        fail "$player: live latency through the edge at most $LATENCY_MARGIN s above straight" \
            "through the edge '$through' s, straight '$straight' s"
    fi
done

# --- what the origin was asked through the edge -----------------------------
# Each blocking reload the edge sends on is asked once, however often its
# player asks for it again.
reloads=$(grep -F "\"$AGENT\"" "$T/origin/access.log" |
    grep -oE '"GET /ll/index\.m3u8\?_HLS_msn=[0-9]+&_HLS_part=[0-9]+ ' | sort | uniq -c)
distinct=$(grep -c . <<<"$reloads")
most=$(awk 'BEGIN { m = 0 } $1 > m { m = $1 } END { print m }' <<<"$reloads")
if [ -n "$reloads" ] && [ "$distinct" -ge $((PLAY_SECONDS * 2)) ] && [ "$most" -eq 1 ]; then
    pass "the edge sent the origin $distinct blocking reloads (_HLS_msn, _HLS_part), each once"
else
    fail "the edge sends the origin each blocking reload once" \
        "$distinct distinct, the most asked $most times: $(sort -rn <<<"$reloads" | head -n 3 | tr '\n' ' ')"
fi

# --- ffmpeg through the edge ------------------------------------------------
remux_live "through the edge" "$edge/ll/index.m3u8" "$T/ll.mp4"

# --- what the edge mirrored --------------------------------------------------
# The origin keeps its last dozen segments and their parts: each one the
# mirror has that the origin still has is the origin's byte for byte.
same=0
different=0
gone=0
while IFS= read -r f; do
    name=${f#"$T/mirror/ll/"}
    status=$(curl -s --max-time 10 -o "$T/from-origin" -w '%{http_code}' "$origin/ll/$name")
    if [ "$status" != 200 ]; then
        gone=$((gone + 1))
    elif cmp -s "$f" "$T/from-origin"; then
        same=$((same + 1))
    else
        different=$((different + 1))
    fi
done < <(find "$T/mirror/ll" -type f \( -name '*.m4s' -o -name 'init.mp4' \))
if [ "$same" -ge 8 ] && [ "$different" -eq 0 ]; then
    pass "the mirror's parts and segments equal the origin's ($same compared, $gone gone from the origin)"
else
    fail "the mirror's parts and segments equal the origin's" "$same equal, $different differ, $gone gone"
fi
