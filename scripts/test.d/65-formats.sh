#!/bin/bash
# The stream kinds that ffmpeg and packagers write today, through a real edge
# with the recommended object types, on loopback ports in a temporary folder:
#  - an fMP4/CMAF on-demand set: a master playlist, two renditions in folders
#    of their own and a default WebVTT subtitle group; headless Chromium
#    plays it with hls.js, then ffmpeg remuxes it whole, the edge making the
#    folders its mirror lacks;
#  - a byte-range on-demand set (one fMP4 file, EXT-X-BYTERANGE); Chromium plays
#    it with hls.js, and ffmpeg remuxes it whole, each asking the edge for
#    each segment's range;
#  - an fMP4 live stream: ffmpeg remuxes 8 s of it, and headless Chromium
#    plays it with hls.js past several segments with no error;
# and every object the edge mirrored equals the origin's byte for byte.
# Keeps its folder and prints the server logs when a check fails.
set -u
umask 022
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/../lib/orvane.sh"
. "$HERE/../lib/players.sh"

players_setup formats

finish() {
    players_finish formats 30 "$T"/edge/error.log
}
trap finish EXIT
trap 'fail "interrupted"; exit 1' INT TERM

# renditions_make DIR SECONDS: index.m3u8 naming v0/index.m3u8 (640x360) and
# v1/index.m3u8 (320x180), each an init_N.mp4 and .m4s segments, and a
# default WebVTT subtitle group whose playlist and cues are in v0/.
renditions_make() {
    local dir=$1 seconds=$2
    mkdir -p "$dir" || return 1
    printf '1\n00:00:00,000 --> 00:00:04,000\nFirst cue\n\n2\n00:00:04,000 --> 00:00:%02d,000\nLast cue\n' \
        "$seconds" >"$T/cues.srt"
    # shellcheck disable=SC2046
    (cd "$dir" && ffmpeg -hide_banner -loglevel error -nostdin -y \
        -f lavfi -i "testsrc=size=640x360:rate=25" \
        -f lavfi -i "sine=frequency=440:sample_rate=48000" -i "$T/cues.srt" -t "$seconds" \
        -map 0:v -map 1:a -map 0:v -map 1:a -map 2:s \
        $(orvane_codec_args) -s:v:1 320x180 -c:s webvtt \
        -f hls -hls_time "$ORVANE_SEGMENT_SECONDS" -hls_playlist_type vod \
        -hls_segment_type fmp4 -var_stream_map "v:0,a:0,s:0,sgroup:subs v:1,a:1" \
        -master_pl_name index.m3u8 -hls_segment_filename 'v%v/seg_%03d.m4s' 'v%v/index.m3u8')
}

# content_type URL: the Content-Type the edge sends.
content_type() { curl -s --max-time 10 -o /dev/null -w '%{content_type}' "$1"; }

www=$T/origin/www
# The mirror starts empty: the edge makes each stream's folders (orvaneFolders).
mkdir -p "$www" "$T/mirror"
chmod 755 "$T/origin" "$www"
orvane_share "$T/mirror"
renditions_make "$www/fmp4vod" 10 || fail "ffmpeg writes the fMP4 renditions"
orvane_vod_make "$www/ranges" 10 ranges || fail "ffmpeg writes the byte-range set"
origin_conf() { orvane_origin_conf "$T/origin" "$1" "$www"; }
edge_conf() {
    orvane_edge_conf "$T/edge" "$1" "$MODULE" "$T/mirror" 127.0.0.1 "$origin_port" 1 \
        "/fmp4live /fmp4vod /ranges" "$T/player"
}
start_server origin "$T/origin" origin_conf && origin_port=$PORT &&
    orvane_live_start "$www/fmp4live" "$T/origin/ffmpeg.log" keep fmp4 &&
    orvane_player_page "$T/player" &&
    start_server edge "$T/edge" edge_conf && edge_port=$PORT ||
    { fail "origin and edge start"; exit 1; }
edge=http://127.0.0.1:$edge_port

# --- fMP4 on demand: renditions in folders and subtitles ------------------
# play CHECK PLAYLIST SECONDS: headless Chromium plays the edge's PLAYLIST
# with hls.js for SECONDS past its start, with no error.
play() {
    local seen
    seen=$(cd "$ORVANE_ROOT/demo" &&
        timeout 120 node test/play.mjs "$edge/player/?src=$2" --advance "$3" --timeout 60 2>&1 | tail -n 1)
    if grep -q '"ok":true' <<<"$seen"; then
        pass "$1: Chromium plays $3 s past its start, no hls.js error: $seen"
    else
        fail "$1: Chromium plays $3 s past its start, no hls.js error" "$seen"
    fi
}

play "fMP4 on demand with the subtitle group" /fmp4vod/index.m3u8 6
# ffmpeg reads subtitle renditions only when told to take experimental paths.
timeout 60 ffmpeg -nostdin -v error -y -strict experimental -i "$edge/fmp4vod/index.m3u8" -map 0 -c copy \
    "$T/vod.mkv" 2>"$T/vod.log"
rc=$?
vod_streams=$(streams "$T/vod.mkv")
want="audio,aac audio,aac subtitle,webvtt video,h264 video,h264 "
if [ $rc -eq 0 ] && [ "$vod_streams" = "$want" ] && within "$(duration "$T/vod.mkv")" 9.5 10.5; then
    pass "fMP4 on demand: ffmpeg exits 0 and remuxes 10 s of both renditions, their audio and the subtitles"
else
    fail "fMP4 on demand: ffmpeg remuxes it whole" "ffmpeg $rc, streams '$vod_streams', $(duration "$T/vod.mkv") s: $(head -c 300 "$T/vod.log")"
fi
objects=$(find "$www/fmp4vod" -type f | wc -l)
read -r same different < <(compare_mirror "$T/mirror/fmp4vod" "$www/fmp4vod" '*')
if [ "$same" -eq "$objects" ] && [ "$different" -eq 0 ]; then
    pass "fMP4 on demand: all $same objects mirrored, equal to the origin's"
else
    fail "fMP4 on demand: every object mirrored and equal" "$same equal, $different differ, $objects at the origin"
fi
types="$(content_type "$edge/fmp4vod/index.m3u8") $(content_type "$edge/fmp4vod/v1/init_1.mp4")"
types="$types $(content_type "$edge/fmp4vod/v1/seg_000.m4s") $(content_type "$edge/fmp4vod/v0/index0.vtt")"
if [ "$types" = "application/vnd.apple.mpegurl video/mp4 video/iso.segment text/vtt" ]; then
    pass "fMP4 on demand: playlist, init, segment and cues go out with their types ($types)"
else
    fail "fMP4 on demand: the objects' types" "$types"
fi

# --- byte ranges of one file -------------------------------------------------
play "byte ranges" /ranges/index.m3u8 6
ranges=$(grep -c '^#EXT-X-BYTERANGE' "$www/ranges/index.m3u8")
timeout 60 ffmpeg -nostdin -v error -y -i "$edge/ranges/index.m3u8" -c copy "$T/ranges.mkv" \
    2>"$T/ranges.log"
rc=$?
asked=$(grep -c '" 206 ' "$T/edge/access.log")
if [ $rc -eq 0 ] && within "$(duration "$T/ranges.mkv")" 9.5 10.5 && [ "$asked" -ge "$ranges" ]; then
    pass "byte ranges: ffmpeg exits 0 and remuxes 10 s from $asked ranges of one file ($ranges segments)"
else
    fail "byte ranges: ffmpeg remuxes it whole" "ffmpeg $rc, $(duration "$T/ranges.mkv") s, $asked answers 206 for $ranges segments: $(head -c 300 "$T/ranges.log")"
fi
read -r same different < <(compare_mirror "$T/mirror/ranges" "$www/ranges" '*')
if [ "$same" -eq 2 ] && [ "$different" -eq 0 ]; then
    pass "byte ranges: the playlist and the file mirrored, equal to the origin's"
else
    fail "byte ranges: the playlist and the file mirrored and equal" "$same equal, $different differ"
fi

# --- fMP4 live ----------------------------------------------------------------
# Players start three segments from the end: let the origin have four.
orvane_wait_segments "$www/fmp4live/index.m3u8" 4 30
remux_live "fMP4 live" "$edge/fmp4live/index.m3u8" "$T/live.mkv"

play "fMP4 live" /fmp4live/index.m3u8 8

read -r same different < <(compare_mirror "$T/mirror/fmp4live" "$www/fmp4live" init.mp4 '*.m4s')
if [ "$same" -ge 5 ] && [ "$different" -eq 0 ]; then
    pass "fMP4 live: the init and all $((same - 1)) mirrored segments equal the origin's"
else
    fail "fMP4 live: mirrored objects equal the origin's" "$same equal, $different differ"
fi
