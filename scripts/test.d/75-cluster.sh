#!/bin/bash
# The edge cluster of scripts/cluster (front balancer, 3 edges, 2 shields,
# the demo origin behind a link delayed by 50 ms each way), played through
# by real players from the player hosts:
#  - a second scripts/cluster up of the same name, while the first is on its
#    way and once it is up, refuses and leaves the first cluster running;
#  - four ffmpeg players of the live stream and one of the on-demand stream at
#    once: clean remuxes, every mirrored segment on every edge and shield equal
#    to the origin's, one origin request per segment, one home shield each;
#  - ffmpeg plays the live stream over HTTPS, the front terminating TLS with
#    a certificate from the cluster's CA that it verifies, and the front
#    answers HTTP/2;
#  - players start through the cluster no slower than straight at the origin;
#  - a new edge fills from the shields, not from the origin;
#  - an edge killed during playback: ffmpeg and hls.js play on, the front
#    balancer stops sending to it;
#  - a shield killed during playback: playback goes on, the other shield
#    fetches its objects, at most one extra origin request per object.
# Every edge and shield prefetches (orvanePrefetch 3): the origin is still
# asked once per segment, and no edge's request for a live segment misses
# at its shield.
# Removes its cluster at the end, also on failure; keeps the logs when a
# check fails.
set -u
umask 022
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/../lib/orvane.sh"
. "$HERE/../lib/players.sh"

[ "$(id -u)" -eq 0 ] || { echo "cluster: needs root (network namespaces); skipped"; exit 0; }
started=$(date +%s)
# No "." in the folder: the mirrors are below it.
T=$(mktemp -d "/tmp/orvane-cluster-test-$$-XXXXXX")
chmod 755 "$T"
# A name of its own: other runs of this test may be going on beside it.
export ORVANE_CLUSTER_NAME=orvt$$ ORVANE_CLUSTER_STATE=$T/state ORVANE_CLUSTER_DELAY=50
export ORVANE_CLUSTER_PREFETCH=3
S=$T/state
cluster() { "$ORVANE_ROOT/scripts/cluster" "$@"; }
FRONT=http://198.18.0.3
ORIGIN=http://198.18.0.2

completed=
finish() {
    trap - EXIT INT TERM
    [ -n "$completed" ] || fail "the test runs to its end"
    kill $(jobs -p) 2>/dev/null
    wait 2>/dev/null
    cluster down >/dev/null
    if [ -n "$(ip netns list | grep "^$ORVANE_CLUSTER_NAME-")" ]; then
        fail "scripts/cluster down leaves no namespace" "$(ip netns list | grep "^$ORVANE_CLUSTER_NAME-" | tr '\n' ' ')"
    fi
    if [ "$failed" -gt 0 ]; then
        echo "cluster: kept $T; the logs:"
        for log in "$T"/up.log "$S"/front/haproxy.log "$S"/*/error.log; do
            [ -f "$log" ] && { echo "--- $log"; grep -v "orvane declined" "$log" | tail -n 15; }
        done
    else
        rm -rf "$T"
    fi
    echo "cluster: $(($(date +%s) - started)) s"
    echo "cluster: $passed passed, $failed failed"
    # An exit without a status in an EXIT trap keeps the script's own (0).
    [ "$failed" -eq 0 ]
    exit $?
}
trap finish EXIT
trap 'fail "interrupted"; exit 1' INT TERM

# Clusters left by runs of this test that were killed: their shell is gone.
for stale in $(ip netns list | sed -n 's/^orvt\([0-9]*\)-net.*/\1/p'); do
    kill -0 "$stale" 2>/dev/null && continue
    state=$(ls -d /tmp/orvane-cluster-test-"$stale"-*/state 2>/dev/null | head -n 1)
    ORVANE_CLUSTER_NAME=orvt$stale ORVANE_CLUSTER_STATE=${state:-/nonexistent} cluster down >/dev/null 2>&1
done
# The first start is held at its first package check (a dpkg-query on PATH
# that waits for a file) while a second start of the same name runs: that
# one must refuse, and the first must then come up untouched.
gate=$T/gate
mkdir -p "$gate"
cat >"$gate/dpkg-query" <<EOF
#!/bin/sh
if [ ! -e "$gate/open" ]; then
    touch "$gate/reached"
    n=0
    while [ ! -e "$gate/open" ] && [ \$n -lt 600 ]; do sleep 0.1; n=\$((n + 1)); done
fi
exec "$(command -v dpkg-query)" "\$@"
EOF
chmod 755 "$gate/dpkg-query"
up_started=$(date +%s)
PATH=$gate:$PATH cluster up >"$T/up.log" 2>&1 &
up_pid=$!
for _ in $(seq 1 300); do
    [ -e "$gate/reached" ] && break
    sleep 0.1
done
cluster up >"$T/up-during.log" 2>&1
during=$?
touch "$gate/open"
wait "$up_pid"
up=$?
if [ "$during" -ne 0 ] && grep -q "cluster $ORVANE_CLUSTER_NAME is being started" "$T/up-during.log"; then
    pass "a second scripts/cluster up while the first starts exits $during: $(tail -n 1 "$T/up-during.log")"
else
    fail "a second scripts/cluster up while the first starts refuses" "exit $during: $(tail -n 5 "$T/up-during.log")"
fi
if [ "$up" -ne 0 ]; then
    fail "scripts/cluster up" "$(tail -n 20 "$T/up.log")"
    exit 1
fi
pass "scripts/cluster up: 3 edges, 2 shields, origin link delayed, in $(($(date +%s) - up_started)) s (packages and build included)"
cluster up >"$T/up-after.log" 2>&1
after=$?
edges_up=$(cluster status | sed -n '/^front:/,/^[^ ]/p' | grep -c ' UP ')
if [ "$after" -ne 0 ] && grep -q "cluster $ORVANE_CLUSTER_NAME is up already" "$T/up-after.log" &&
    [ "$edges_up" -eq 3 ] && cluster exec player1 curl -sf -o /dev/null --max-time 5 "$FRONT/live/index.m3u8"; then
    pass "scripts/cluster up of a cluster that is up exits $after; the front still has its 3 edges up and answers"
else
    fail "scripts/cluster up of a cluster that is up refuses and leaves it running" \
        "exit $after ($(tail -n 1 "$T/up-after.log")); $edges_up edges up at the front"
fi
chromium_ready=
orvane_install chromium && orvane_player_deps && chromium_ready=1

# play HOST URL SECONDS NAME: ffmpeg on HOST remuxes SECONDS of URL into
# T/NAME.ts in the background; check_play NAME reads its result.
declare -A play_pid
play() {
    cluster exec "$1" timeout 90 ffmpeg -nostdin -v error -y -i "$2" -t "$3" -c copy "$T/$4.ts" \
        2>"$T/$4.log" &
    play_pid[$4]=$!
}
# check_play NAME SECONDS WHAT: ffmpeg exited 0 with SECONDS of H.264 and AAC.
check_play() {
    local rc length kinds
    wait "${play_pid[$1]}"
    rc=$?
    length=$(duration "$T/$1.ts")
    kinds=$(streams "$T/$1.ts")
    if [ $rc -eq 0 ] && [ "$kinds" = "audio,aac video,h264 " ] && within "$length" "$(($2 - 1)).5" "$2.5"; then
        pass "$3: $1 exits 0 with $length s of H.264 and AAC"
    else
        fail "$3: $1 plays $2 s" "ffmpeg $rc, streams '$kinds', $length s: $(head -c 300 "$T/$1.log")"
    fi
}
# The shields' requests per live segment in the origin's access log, as
# "COUNT NUMBER" lines (players straight at the origin are not counted).
origin_counts() {
    grep -E '^198\.18\.0\.1[0-9] ' "$S/origin/access.log" | grep -oE '"GET /live/seg_[0-9]+\.ts' |
        tr -dc '0-9\n' | sort -n | uniq -c
}
# front_stat FIELD SERVER: a field of the front balancer's stats of an edge
# (8: requests sent to it, 18: its state).
front_stat() {
    cluster exec front curl -s 'http://127.0.0.1:8404/stats;csv' |
        awk -F, -v f="$1" -v s="$2" '$1 == "edges" && $2 == s { print $f }'
}
sent_to() { local n; n=$(front_stat 8 "$1"); echo "${n:-0}"; }
status_of() { front_stat 18 "$1"; }
last_live() { grep -oE 'seg_[0-9]+' "$S/origin/www/live/index.m3u8" | tail -n 1 | tr -dc 0-9; }
www=$S/origin/www

# --- live and on demand through the front balancer ----------------------------
for i in 1 2 3 4; do
    play "player$((i % 2 + 1))" "$FRONT/live/index.m3u8" 10 "live$i"
done
play player1 "$FRONT/vod/index.m3u8" 10 vod
# Over HTTPS, the front's certificate checked against the cluster's CA.
cluster exec player2 timeout 90 ffmpeg -nostdin -v error -y -tls_verify 1 -ca_file "$S/tls/ca.pem" \
    -i "https://${FRONT#http://}/live/index.m3u8" -t 10 -c copy "$T/tls.ts" 2>"$T/tls.log" &
play_pid[tls]=$!
for i in 1 2 3 4; do check_play "live$i" 10 "live through the front"; done
check_play vod 10 "on demand through the front"
check_play tls 10 "live over HTTPS through the front"
version=$(cluster exec player1 curl -s --cacert "$S/tls/ca.pem" --http2 -o /dev/null --max-time 10 \
    -w '%{http_version} %{http_code}' "https://${FRONT#http://}/vod/index.m3u8")
if [ "$version" = "2 200" ]; then
    pass "the front answers HTTPS over HTTP/2 with its certificate from the cluster's CA (200)"
else
    fail "the front answers HTTPS over HTTP/2 with its certificate from the cluster's CA" "'$version'"
fi

bad=
summary=
for host in edge1 edge2 edge3 shield1 shield2; do
    read -r same different < <(compare_mirror "$S/$host/mirror/live" "$www/live" "*.ts")
    read -r vsame vdifferent < <(compare_mirror "$S/$host/mirror/vod" "$www/vod" "*.ts")
    [ $((same + vsame)) -ge 1 ] && [ "$different" -eq 0 ] && [ "$vdifferent" -eq 0 ] || bad="$bad $host: $same/$different live, $vsame/$vdifferent on demand;"
    summary="$summary $host $same+$vsame"
done
if [ -z "$bad" ]; then
    pass "every mirrored segment on every edge and shield equals the origin's (live+on demand:$summary)"
else
    fail "mirrored segments equal the origin's" "$bad"
fi

counts=$(origin_counts)
vod_segments=$(grep -c '\.ts$' "$www/vod/index.m3u8")
vod_asked=$(grep -oE '"GET /vod/seg_[0-9]+\.ts' "$S/origin/access.log" | sort | uniq -c)
if [ "$(awk '$1 != 1' <<<"$counts" | wc -l)" -eq 0 ] && [ "$(wc -l <<<"$counts")" -ge 5 ] &&
    [ "$(awk '$1 == 1' <<<"$vod_asked" | wc -l)" -eq "$vod_segments" ]; then
    pass "the origin was asked once for each of $(wc -l <<<"$counts") live and $vod_segments on-demand segments"
else
    fail "the origin is asked once per segment" "live: $(tr '\n' ' ' <<<"$counts"); on demand: $(tr '\n' ' ' <<<"$vod_asked")"
fi

# The shields' answers to the edges for live segments, by cache status: each
# new segment is prefetched by its home shield on the refresh that first
# names it, before that refresh answers any edge, so an edge never misses.
at_shields=$(cat "$S"/shield*/cache.log | grep -E '^198\.18\.0\.5[0-9] "GET /live/seg_[0-9]+\.ts' |
    awk '{ print $NF }' | sort | uniq -c | tr '\n' ' ')
at_edges=$(cat "$S"/edge*/cache.log | grep -E '"GET /live/seg_[0-9]+\.ts' | awk '{ print $NF }' |
    sort | uniq -c | tr '\n' ' ')
if [ -n "$at_shields" ] && [[ "$at_shields" != *MISS* ]]; then
    pass "with prefetch, no edge request for a live segment missed at its shield (shields: $at_shields; players at the edges: $at_edges)"
else
    fail "with prefetch, edges find each live segment in their shield" "shields answered: ${at_shields:-nothing}; edges: $at_edges"
fi

both=$(comm -12 <(ls "$S/shield1/mirror/vod" "$S/shield1/mirror/live" | grep '\.ts$' | sort) \
    <(ls "$S/shield2/mirror/vod" "$S/shield2/mirror/live" | grep '\.ts$' | sort))
homed1=$(ls "$S/shield1/mirror/vod" "$S/shield1/mirror/live" | grep -c '\.ts$')
homed2=$(ls "$S/shield2/mirror/vod" "$S/shield2/mirror/live" | grep -c '\.ts$')
if [ -z "$both" ] && [ $((homed1 + homed2)) -ge 1 ]; then
    pass "each segment has one home shield, that of its folder ($homed1 on shield1, $homed2 on shield2, none on both)"
else
    fail "each segment has one home shield" "$homed1 and $homed2 segments; on both: $(tr '\n' ' ' <<<"$both")"
fi

# --- start-up time with a delayed origin ------------------------------------------
rtt=$(cluster exec player1 curl -s -o /dev/null -w '%{time_connect}' "$ORIGIN/vod/index.m3u8")
if within "$rtt" 0.095 1; then
    pass "the origin's link is delayed: connecting to it takes $rtt s"
else
    fail "the origin's link is delayed by 50 ms each way" "connecting took $rtt s"
fi
# A live stream has its audience: one player watches through the cluster
# while others join, alternately straight at the origin and through it.
play player2 "$FRONT/live/index.m3u8" 24 audience
sleep 2
startup() {
    local t0
    t0=$(date +%s%N)
    cluster exec "$1" timeout 30 ffmpeg -nostdin -v error -y -i "$2" -t 2 -c copy -f mpegts /dev/null 2>/dev/null ||
        echo failed
    echo $((($(date +%s%N) - t0) / 1000000))
}
straight=()
through=()
for _ in 1 2 3 4 5; do
    straight+=("$(startup player1 "$ORIGIN/live/index.m3u8")")
    through+=("$(startup player1 "$FRONT/live/index.m3u8")")
done
median() { printf '%s\n' "$@" | sort -n | sed -n 3p; }
ms_straight=$(median "${straight[@]}")
ms_through=$(median "${through[@]}")
# Margin: a fifth, and 100 ms, for a busy machine.
if [[ "${straight[*]} ${through[*]}" != *failed* ]] && [ "$ms_through" -le $((ms_straight * 6 / 5 + 100)) ]; then
    pass "players start through the cluster in $ms_through ms (median; ${through[*]}), straight at the origin in $ms_straight ms (${straight[*]})"
else
    fail "players start through the cluster no slower than straight at the origin" \
        "through: ${through[*]} ms; straight: ${straight[*]} ms"
fi
check_play audience 24 "live audience"

# --- a new edge joins --------------------------------------------------------------
vod_before=$(requests "$S/origin/access.log" '/vod/[^ ]*\.ts')
if cluster add-edge >"$T/add-edge.log" 2>&1 && [ "$(status_of edge4)" = UP ]; then
    pass "scripts/cluster add-edge: edge4 starts and the front balancer has it up"
    play player1 http://198.18.0.54/vod/index.m3u8 10 joined
    check_play joined 10 "on demand through the new edge"
    from_edge4=$(cat "$S"/shield*/access.log | grep '^198\.18\.0\.54 ' | grep -cE '"GET /vod/[^ ]*\.ts')
    asked=$(($(requests "$S/origin/access.log" '/vod/[^ ]*\.ts') - vod_before))
    read -r same different < <(compare_mirror "$S/edge4/mirror/vod" "$www/vod" "*.ts")
    if [ "$asked" -eq 0 ] && [ "$from_edge4" -eq "$vod_segments" ] && [ "$same" -eq "$vod_segments" ] &&
        [ "$different" -eq 0 ]; then
        pass "the new edge filled all $vod_segments segments from the shields, equal to the origin's, 0 origin requests"
    else
        fail "the new edge fills from the shields" "$asked origin requests, $from_edge4 shield requests, $same equal, $different differ"
    fi
else
    fail "scripts/cluster add-edge" "$(tail -n 10 "$T/add-edge.log")"
fi

# --- an edge dies during playback ------------------------------------------------
front_log_mark=$(wc -l <"$S/front/haproxy.log")
for i in 1 2 3; do
    play "player$((i % 2 + 1))" "$FRONT/live/index.m3u8" 16 "edgekill$i"
done
if [ -n "$chromium_ready" ]; then
    (cd "$ORVANE_ROOT/demo" && cluster exec player1 timeout 90 node test/play.mjs "$FRONT/player/" \
        --advance 14 --timeout 60 --fatal-only >"$T/chromium.log" 2>&1) &
    chromium_pid=$!
fi
sleep 6
cluster kill edge2
killed=$(date +%s)
for _ in $(seq 1 50); do
    [ "$(status_of edge2)" = DOWN ] && break
    sleep 0.2
done
down_after=$(($(date +%s) - killed))
sent_down=$(sent_to edge2)
others_down=$(($(sent_to edge1) + $(sent_to edge3) + $(sent_to edge4)))
for i in 1 2 3; do check_play "edgekill$i" 16 "edge2 killed during playback"; done
if [ -n "$chromium_ready" ]; then
    wait "$chromium_pid"
    seen=$(tail -n 1 "$T/chromium.log")
    if grep -q '"ok":true' <<<"$seen"; then
        pass "edge2 killed: Chromium (hls.js) plays 14 s with no fatal error: $seen"
    else
        fail "edge2 killed: Chromium plays on" "$seen"
    fi
else
    fail "Chromium and hls.js install"
fi
sent_end=$(sent_to edge2)
others_end=$(($(sent_to edge1) + $(sent_to edge3) + $(sent_to edge4)))
if [ "$(status_of edge2)" = DOWN ] && [ "$sent_end" = "$sent_down" ] && [ "$others_end" -gt "$others_down" ]; then
    pass "the front balancer marked edge2 down within $down_after s and sent it nothing since ($((others_end - others_down)) requests to the others)"
else
    fail "the front balancer stops sending to edge2" "status $(status_of edge2) after $down_after s; sent $sent_down, then $sent_end; others $others_down, then $others_end"
fi

# What the players were answered meanwhile: no error status, and (not
# counted as a failure, since no balancer can resend half a response) the
# responses that the dying edge cut short.
answers=$(tail -n +"$((front_log_mark + 1))" "$S/front/haproxy.log" | awk '$3 == "players"')
errors=$(awk '$6 >= 500 || $6 < 0' <<<"$answers")
cut=$(awk '$6 < 500 && $10 ~ /^S/' <<<"$answers" | wc -l)
if [ -n "$answers" ] && [ -z "$errors" ]; then
    pass "the front answered none of $(wc -l <<<"$answers") requests with an error while edge2 died ($cut cut short by it)"
else
    fail "the front answers no request with an error while an edge dies" "$(head -n 5 <<<"$errors")"
fi

# --- a shield dies during playback ----------------------------------------------
for i in 1 2 3; do
    play "player$((i % 2 + 1))" "$FRONT/live/index.m3u8" 20 "shieldkill$i"
done
sleep 6
cluster kill shield1
after_kill=$(($(last_live) + 1))
for i in 1 2 3; do check_play "shieldkill$i" 20 "shield1 killed during playback"; done
counts=$(origin_counts)
later=$(awk -v n="$after_kill" '$2 >= n' <<<"$counts")
twice=$(awk '$1 == 2' <<<"$counts" | wc -l)
missing=
for n in $(awk '{ print $2 }' <<<"$later"); do
    cmp -s "$S/shield2/mirror/live/seg_$n.ts" "$www/live/seg_$n.ts" || missing="$missing $n"
done
if [ "$(awk '$1 > 2' <<<"$counts" | wc -l)" -eq 0 ] && [ "$(wc -l <<<"$later")" -ge 3 ] &&
    [ "$(awk '$1 != 1' <<<"$later" | wc -l)" -eq 0 ] && [ -z "$missing" ]; then
    pass "shield1 killed: $(wc -l <<<"$later") later segments fetched once each, all by shield2; $twice segments asked twice, none more"
else
    fail "shield1 killed: shield2 takes its objects" "later segments (count, number): $(tr '\n' ' ' <<<"$later"); not in shield2's mirror:${missing:- none}; all: $(tr '\n' ' ' <<<"$counts")"
fi
completed=1
