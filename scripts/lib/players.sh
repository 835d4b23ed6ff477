# Helpers of the player tests in scripts/test.d: counting checks, reading
# what ffmpeg wrote, what the origin was asked and what the edge mirrored,
# and starting a server on a free port. Sourced after orvane.sh.

started=$(date +%s)
passed=0
failed=0
pass() {
    passed=$((passed + 1))
    echo "ok    $1"
}
fail() {
    failed=$((failed + 1))
    echo "FAIL  $1${2:+: $2}"
}

# players_setup NAME: installs what the player tests need, builds the module
# (MODULE) and the player page's npm packages, and makes the test's folder T;
# a step that fails ends the script as one failed check.
players_setup() {
    local name=$1
    # shellcheck disable=SC2046
    orvane_install $(orvane_build_packages) ffmpeg chromium nodejs npm curl ||
        { echo "$name: cannot install the packages"; echo "0 passed, 1 failed"; exit 1; }
    MODULE=$(orvane_build) || { echo "$name: the module does not build"; echo "0 passed, 1 failed"; exit 1; }
    orvane_player_deps || { echo "$name: npm ci in demo/ failed"; echo "0 passed, 1 failed"; exit 1; }
    T=$(mktemp -d "/tmp/orvane-$name-XXXXXX")
    chmod 755 "$T"
}

# players_finish NAME LINES LOG...: the end of a check script, from its EXIT
# trap once its own servers are stopped: stops the common ones, keeps the
# test's folder and shows the last LINES of each LOG when a check failed,
# prints the tally and exits with the checks' status (a bare exit in an EXIT
# trap would keep the script's own 0).
players_finish() {
    local name=$1 lines=$2 log
    shift 2
    trap - EXIT INT TERM
    orvane_stop_all
    if [ "$failed" -gt 0 ]; then
        echo "$name: kept $T; the logs:"
        for log in "$@"; do
            [ -f "$log" ] && { echo "--- $log"; tail -n "$lines" "$log"; }
        done
    else
        rm -rf "$T"
    fi
    echo "$name: $(($(date +%s) - started)) s"
    echo "$name: $passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit $?
}

# Floating-point range test: within VALUE LOW HIGH.
within() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v != "" && v >= lo && v <= hi) }'; }
duration() { ffprobe -v error -show_entries format=duration -of csv=p=0 "$1" 2>/dev/null; }
# Each stream once, as "codec_type,codec_name", sorted (a transport stream also
# lists its streams under its program).
streams() {
    ffprobe -v error -show_entries stream=index,codec_type,codec_name -of csv=p=0 "$1" 2>/dev/null |
        sort -u | awk -F, 'NF == 3 { print $3 "," $2 }' | sort | tr '\n' ' '
}
# Requests for PATTERN (a grep -E regex on the request line) in an access log.
requests() { grep -cE "\"GET $2 HTTP" "$1" 2>/dev/null; }

# remux_live CHECK URL OUTPUT: ffmpeg remuxes 8 s of the live playlist URL
# into OUTPUT: it exits 0 with one H.264 and one AAC stream of 7.5 to 9 s.
remux_live() {
    local check=$1 url=$2 out=$3 rc got seconds
    timeout 60 ffmpeg -nostdin -v error -y -i "$url" -t 8 -c copy "$out" 2>"$out.log"
    rc=$?
    got=$(streams "$out")
    seconds=$(duration "$out")
    if [ $rc -eq 0 ] && [ "$got" = "audio,aac video,h264 " ] && within "$seconds" 7.5 9; then
        pass "$check: ffmpeg exits 0 and remuxes $seconds s with one H.264 and one AAC stream"
    else
        fail "$check: ffmpeg remuxes 8 s of both streams" "ffmpeg $rc, streams '$got', $seconds s: $(head -c 300 "$out.log")"
    fi
}

# compare_mirror MIRROR_DIR ORIGIN_DIR NAME_PATTERN...: prints "SAME DIFFERENT"
# over the mirror's files below MIRROR_DIR whose names match a pattern.
compare_mirror() {
    local mirror=$1 origin=$2 same=0 different=0 f pattern names=()
    shift 2
    for pattern; do
        names+=(-o -name "$pattern")
    done
    while IFS= read -r f; do
        if cmp -s "$f" "$origin/${f#"$mirror"/}"; then
            same=$((same + 1))
        else
            different=$((different + 1))
        fi
    done < <(find "$mirror" -type f \( "${names[@]:1}" \))
    echo "$same $different"
}

# start_server NAME DIR WRITER: picks a free port, has WRITER PORT write
# DIR/httpd.conf for it and starts the server there; picks again when another
# program took the port first. Sets PORT.
start_server() {
    local name=$1 dir=$2 writer=$3 rc
    for _ in 1 2 3 4 5; do
        orvane_free_port PORT && "$writer" "$PORT" || return 1
        orvane_apache_start "$name" "$dir" "$PORT"
        rc=$?
        [ $rc -ne 2 ] && return $rc
    done
    return 1
}
