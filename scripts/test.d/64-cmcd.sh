#!/bin/bash
# Players that send CMCD through the edge: headless Chromium plays the
# edge's live stream with hls.js and with Shaka from a page on another port
# (the origin's), each with CMCD in the query and then in the CMCD-* fields
# (after a preflight, which the CORS lines of docs/cmcd.md allow), against an
# edge with orvaneCmsd On whose CORS lines expose the CMSD fields. Each play
# has no fatal error, and the edge's log shows each of its requests with the
# CMCD variables filled: a session id, the streaming format, and a buffer
# length on segments. Keeps its folder and prints the logs when a check fails.
set -u
umask 022
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/../lib/orvane.sh"
. "$HERE/../lib/players.sh"

players_setup cmcd

finish() {
    players_finish cmcd 20 "$T"/edge/error.log "$T"/edge/cmcd.log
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
orvaneCmsd On
LogFormat "%r|%>s|%{ORVANE_CACHE}e|%{ORVANE_CMCD}e|%{ORVANE_CMCD_SID}e|%{ORVANE_CMCD_OT}e|%{ORVANE_CMCD_BL}e|%{ORVANE_CMCD_SF}e|%{CMSD-Dynamic}o" cmcd
CustomLog "$T/edge/cmcd.log" cmcd
LoadModule headers_module $ORVANE_APACHE_MODULES/mod_headers.so
<Location "/live/">
    Header always set Access-Control-Allow-Origin "*"
    Header always set Access-Control-Allow-Methods "GET, HEAD, OPTIONS"
    Header always set Access-Control-Allow-Headers "X-Player, Range, CMCD-Request, CMCD-Object, CMCD-Status, CMCD-Session"
    Header always set Access-Control-Max-Age "600"
    Header always set Access-Control-Expose-Headers "Age, Cache-Status, CMSD-Static, CMSD-Dynamic"
</Location>
EOF
}
start_server origin "$T/origin" origin_conf && origin_port=$PORT &&
    orvane_live_start "$www/live" "$T/origin/ffmpeg.log" &&
    orvane_player_page "$www/player" &&
    start_server edge "$T/edge" edge_conf && edge_port=$PORT ||
    { fail "origin and edge start"; exit 1; }
orvane_wait_segments "$www/live/index.m3u8" 3 30

# The edge's answers carry CMSD, exposed to the page.
head=$(curl -s -D - -o /dev/null --max-time 10 -H "Origin: http://127.0.0.1:$origin_port" \
    "http://127.0.0.1:$edge_port/live/index.m3u8" | tr -d '\r')
if grep -q '^CMSD-Static: n="' <<<"$head" && grep -qE '^CMSD-Dynamic: "[^"]*";etp=[0-9]+;rtt=[0-9]+$' <<<"$head" &&
    grep -qi '^Access-Control-Expose-Headers: .*CMSD-Dynamic' <<<"$head"; then
    pass "answers carry CMSD-Static and CMSD-Dynamic, exposed to players: $(grep '^CMSD-Dynamic' <<<"$head")"
    sleep 1 # its log line before the players' own
else
    fail "answers carry CMSD-Static and CMSD-Dynamic, exposed to players" "$(head -c 600 <<<"$head")"
fi

for player in hls.js shaka; do
    for mode in query headers; do
        before=$(wc -l <"$T/edge/cmcd.log")
        page="http://127.0.0.1:$origin_port/player/index.html?src=http://127.0.0.1:$edge_port/live/index.m3u8&player=$player&cmcd=$mode"
        seen=$(cd "$ORVANE_ROOT/demo" && timeout 120 node test/play.mjs "$page" --advance 8 --timeout 60 --fatal-only 2>&1 | tail -n 1)
        sleep 1
        run=$(tail -n +"$((before + 1))" "$T/edge/cmcd.log")
        lines=$(grep '^GET ' <<<"$run")
        requests=$(grep -c . <<<"$lines")
        with=$(awk -F'|' '$4 == "1" && $5 != "-" && $8 == "h"' <<<"$lines" | grep -c .)
        segments=$(awk -F'|' '$1 ~ /\.ts/ && $4 == "1" && $7 ~ /^[0-9]+$/' <<<"$lines" | grep -c .)
        in_query=$(grep -c 'CMCD=' <<<"$lines")
        preflights=$(grep -c '^OPTIONS ' <<<"$run")
        sent=no
        if [ "$mode" = query ] && [ "$in_query" -eq "$requests" ]; then
            sent=yes
        elif [ "$mode" = headers ] && [ "$in_query" -eq 0 ] && [ "$preflights" -ge 1 ]; then
            sent=yes
        fi
        if grep -q '"ok":true' <<<"$seen" && [ "$requests" -ge 3 ] && [ "$with" -eq "$requests" ] &&
            [ "$segments" -ge 1 ] && [ "$sent" = yes ]; then
            pass "$player with CMCD in the $mode plays, $with of $requests requests logged with sid and sf, $segments segments with bl ($preflights preflights): $seen"
        else
            fail "$player with CMCD in the $mode plays with its CMCD logged" \
                "$with of $requests with sid and sf, $segments segments with bl, $in_query in the query, $preflights preflights: $seen"
        fi
    done
done

# Shaka reads CMSD-Dynamic: with the etp weighed whole, its estimate is the
# etp of an answer the edge sent it, in bit/s.
before=$(wc -l <"$T/edge/cmcd.log")
page="http://127.0.0.1:$origin_port/player/index.html?src=http://127.0.0.1:$edge_port/live/index.m3u8&player=shaka&etp=1"
seen=$(cd "$ORVANE_ROOT/demo" && timeout 120 node test/play.mjs "$page" --advance 6 --timeout 60 --fatal-only 2>&1 | tail -n 1)
sleep 1
bandwidth=$(sed -n 's/.*"bandwidth":\([0-9.e+]*\).*/\1/p' <<<"$seen")
sent=$(tail -n +"$((before + 1))" "$T/edge/cmcd.log" | grep '^GET ' | sed -n 's/.*;etp=\([0-9]*\);rtt=.*/\1/p' | sort -u)
kbps=$(awk -v b="${bandwidth:-0}" 'BEGIN { printf "%d", b / 1000 }')
if grep -q '"ok":true' <<<"$seen" && [ -n "$bandwidth" ] && grep -qx "$kbps" <<<"$sent"; then
    pass "Shaka's bandwidth estimate is an etp the edge sent it: $kbps kbit/s of $(grep -c . <<<"$sent") sent"
else
    fail "Shaka's bandwidth estimate is an etp the edge sent it" "estimate ${bandwidth:-none}, sent $(tr '\n' ' ' <<<"$sent"): $seen"
fi
