# Shell functions shared by scripts/edge and the player tests: installing what
# is missing (install.sh), building the module, writing the Apache configurations (conf/standalone.conf.in),
# starting the demo stream and the servers, and stopping what was started.
# Sourced, not run. Every function takes its folders and ports as arguments,
# so a test can run its own origin and edge beside a running demo.

ORVANE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$ORVANE_ROOT/scripts/lib/install.sh"
ORVANE_APACHE_MODULES=${ORVANE_APACHE_MODULES:-/usr/lib/apache2/modules}
ORVANE_SEGMENT_SECONDS=2

# Processes started through orvane_spawn, newest last, and the file that
# lists them for a stop from another shell (empty: none).
ORVANE_PIDS=()
ORVANE_PIDFILE=${ORVANE_PIDFILE:-}

orvane_say() { printf '%s\n' "$*" >&2; }
orvane_die() { orvane_say "error: $*"; exit 1; }

# orvane_build: builds the module and prints the path of mod_orvane.so.
# ORVANE_MODULE names a module built elsewhere; ORVANE_BUILD a build folder.
# By default it builds in build/ once that is configured (by scripts/test or
# by hand); before that in build/edge, configured without the test suites,
# which need more packages than the module, and leaving build/ as it was.
orvane_build() {
    if [ -n "${ORVANE_MODULE:-}" ]; then
        [ -f "$ORVANE_MODULE" ] || { orvane_say "ORVANE_MODULE=$ORVANE_MODULE does not exist"; return 1; }
        echo "$ORVANE_MODULE"
        return 0
    fi
    local build=${ORVANE_BUILD:-} options=()
    if [ -z "$build" ]; then
        build=$ORVANE_ROOT/build
        if [ ! -f "$build/CMakeCache.txt" ]; then
            build=$ORVANE_ROOT/build/edge
            options=(-DORVANE_TESTS=OFF)
        fi
    fi
    if [ ! -f "$build/CMakeCache.txt" ]; then
        cmake -S "$ORVANE_ROOT" -B "$build" "${options[@]}" >&2 || return 1
    fi
    cmake --build "$build" --target mod_orvane -j"$(nproc)" >&2 || return 1
    echo "$build/mod_orvane.so"
}

# orvane_player_deps: the npm packages of demo/ (hls.js, playwright-core),
# installed from the committed lock file when it changed.
orvane_player_deps() {
    local demo=$ORVANE_ROOT/demo
    if [ ! -f "$demo/node_modules/.package-lock.json" ] ||
        [ "$demo/package-lock.json" -nt "$demo/node_modules/.package-lock.json" ]; then
        (cd "$demo" && npm ci --no-audit --no-fund --loglevel=error) >&2 || return 1
    fi
}

# orvane_player_page DIR: the player page and the hls.js and Shaka it loads,
# side by side.
orvane_player_page() {
    local dir=$1
    mkdir -p "$dir" &&
        cp "$ORVANE_ROOT/demo/www/index.html" "$dir/index.html" &&
        cp "$ORVANE_ROOT/demo/node_modules/hls.js/dist/hls.min.js" "$dir/hls.min.js" &&
        cp "$ORVANE_ROOT/demo/node_modules/shaka-player/dist/shaka-player.compiled.js" "$dir/shaka-player.compiled.js"
}

# orvane_free_port VAR: sets VAR to a loopback port that nothing listens on
# now, and that this shell has not handed out before. It lies below the
# kernel's range of ephemeral ports, which busy clients use up at random.
ORVANE_PORTS_GIVEN=" "
orvane_free_port() {
    local var=$1 port tries=0 low=32768 high=60999 first=10000 last
    read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null
    last=$((low - 1))
    if [ "$last" -lt $((first + 1000)) ]; then
        first=$((high + 1))
        last=65000
    fi
    while [ $tries -lt 200 ]; do
        port=$((first + RANDOM % (last - first + 1)))
        tries=$((tries + 1))
        case $ORVANE_PORTS_GIVEN in *" $port "*) continue ;; esac
        if ! orvane_port_open "$port"; then
            ORVANE_PORTS_GIVEN="$ORVANE_PORTS_GIVEN$port "
            printf -v "$var" '%s' "$port"
            return 0
        fi
    done
    return 1
}

orvane_port_open() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# orvane_wait_port PORT SECONDS [PID]: waits until something listens on PORT;
# fails early when PID has exited.
orvane_wait_port() {
    local port=$1 limit=$(($2 * 10)) pid=${3:-} n=0
    while [ $n -lt $limit ]; do
        orvane_port_open "$port" && return 0
        if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
            return 1
        fi
        sleep 0.1
        n=$((n + 1))
    done
    return 1
}

# orvane_wait_file FILE SECONDS: waits until FILE exists.
orvane_wait_file() {
    local file=$1 limit=$(($2 * 10)) n=0
    while [ $n -lt $limit ]; do
        [ -e "$file" ] && return 0
        sleep 0.1
        n=$((n + 1))
    done
    return 1
}

# orvane_wait_segments PLAYLIST COUNT SECONDS: waits until PLAYLIST lists
# COUNT segments (transport stream or fMP4).
orvane_wait_segments() {
    local playlist=$1 count=$2 limit=$(($3 * 10)) n=0 listed
    while [ $n -lt $limit ]; do
        listed=$(grep -cE '\.(ts|m4s)$' "$playlist" 2>/dev/null)
        [ "${listed:-0}" -ge "$count" ] && return 0
        sleep 0.1
        n=$((n + 1))
    done
    return 1
}

# orvane_share DIR...: folders the server's workers must reach. Run as root,
# the workers are www-data, and mktemp makes folders only root can enter.
orvane_share() {
    chmod 755 "$@" || return 1
    if [ "$(id -u)" -eq 0 ]; then
        chown www-data:www-data "$@"
    fi
}

# orvane_fill TEMPLATE NAME=VALUE...: TEMPLATE filled in, as the test harness
# and the benchmarks fill it: @NAME@ alone on a line stands for lines,
# dropped when empty; within a line for a word; lines opening with "##" are
# notes.
orvane_fill() {
    local template=$1 arg line name
    local -A values=()
    shift
    for arg in "$@"; do
        values[${arg%%=*}]=${arg#*=}
    done
    while IFS= read -r line || [ -n "$line" ]; do
        case $line in '##'*) continue ;; esac
        if [[ $line =~ ^@([A-Z_]+)@$ ]]; then
            name=${BASH_REMATCH[1]}
            [ -n "${values[$name]+set}" ] || { orvane_say "$template: no value for @$name@"; return 1; }
            [ -n "${values[$name]}" ] && printf '%s\n' "${values[$name]}"
            continue
        fi
        for name in "${!values[@]}"; do
            line=${line//@$name@/${values[$name]}}
        done
        if [[ $line =~ @([A-Z_]+)@ ]]; then
            orvane_say "$template: no value for @${BASH_REMATCH[1]}@"
            return 1
        fi
        printf '%s\n' "$line"
    done <"$template"
}

# orvane_server_conf DIR PORT ADDRESS DOCROOT LOAD GLOBAL [LOCATION [TAIL]]:
# the configuration every server of the scripts has (conf/standalone.conf.in):
# one port on ADDRESS (loopback when empty), its logs and run files under
# DIR, an access log, and the content types of HLS; LOAD, GLOBAL, LOCATION
# and TAIL are the template's blocks of the same names.
orvane_server_conf() {
    local dir=$1 port=$2 address=${3:-127.0.0.1} m=$ORVANE_APACHE_MODULES user=
    # Started as root without a user, the children die and are respawned.
    if [ "$(id -u)" -eq 0 ]; then
        user=$'User www-data\nGroup www-data'
    fi
    orvane_fill "$ORVANE_ROOT/conf/standalone.conf.in" ROOT="$dir" ADDRESS="$address" PORT="$port" \
        USER="$user" LOG_LEVEL=warn MPM=event MODULES="$m" DOCROOT="$4" \
        LOAD="LoadModule mime_module $m/mod_mime.so${5:+$'\n'$5}" \
        GLOBAL="LogFormat \"%h %t \\\"%r\\\" %>s %b\" orvane
CustomLog \"$dir/access.log\" orvane
TypesConfig /etc/mime.types
AddType application/vnd.apple.mpegurl .m3u8
AddType video/mp2t .ts${6:+$'\n'$6}" \
        LOCATION="${7:-}" TAIL="${8:-}"
}

# orvane_docroot_conf DOCROOT: the document root open to all.
orvane_docroot_conf() {
    printf '<Directory "%s">\n    Require all granted\n</Directory>\n' "$1"
}

# orvane_origin_conf DIR PORT DOCROOT [ADDRESS]: writes DIR/httpd.conf for a
# plain static server of DOCROOT, the demo origin.
orvane_origin_conf() {
    local dir=$1 port=$2 docroot=$3
    mkdir -p "$dir/run" || return 1
    orvane_server_conf "$dir" "$port" "${4:-}" "$docroot" "" "$(orvane_docroot_conf "$docroot")" \
        >"$dir/httpd.conf"
}

# orvane_audience_conf VIEWERS: the server settings for an audience of up to
# VIEWERS viewers, as conf/orvane-audience.conf has them for 5,000
# (docs/sizing.md). While a viewer reads a segment the module holds a worker
# thread, so there is a worker per viewer, in children
# of 64 threads; each child takes up to 64 + 2 x its idle workers connections.
orvane_audience_conf() {
    local viewers=$1 children start spare
    children=$(((viewers + 63) / 64))
    [ "$children" -lt 2 ] && children=2
    start=$((children < 4 ? children : 4))
    spare=$((children < 16 ? children : 16))
    [ "$spare" -le "$start" ] && spare=$((start + 1))
    cat <<EOF
# Sized for $viewers viewers: a worker per viewer, in children of 64 threads.
<IfModule mpm_event_module>
    StartServers             $start
    ServerLimit              $children
    ThreadLimit              64
    ThreadsPerChild          64
    MaxRequestWorkers        $((children * 64))
    MinSpareThreads          $((start * 64))
    MaxSpareThreads          $((spare * 64))
    AsyncRequestWorkerFactor 2
    MaxConnectionsPerChild   0
</IfModule>
# Segments through sendfile, finished by the MPM without a worker.
EnableSendfile On
# A viewer keeps its connection: 1.5 requests a second, reloads within 5 s.
MaxKeepAliveRequests 0
KeepAliveTimeout 5
EOF
}

# orvane_edge_conf DIR PORT MODULE MIRROR ORIGIN_HOST ORIGIN_PORT TTL LOCATIONS PLAYER [VIEWERS]:
# writes DIR/httpd.conf for the edge. MIRROR is both the DocumentRoot and
# orvanePath; each of LOCATIONS (blank-separated, like "/live /vod") gets the
# handler; PLAYER is served as /player/ by the static handler. With VIEWERS,
# the server is sized for that audience (orvane_audience_conf); without, it
# keeps the server's own MPM defaults.
orvane_edge_conf() {
    local dir=$1 port=$2 module=$3 mirror=$4 host=$5 oport=$6 ttl=$7 locations=$8 player=$9
    local viewers=${10:-} m=$ORVANE_APACHE_MODULES loc global handlers=
    mkdir -p "$dir/run" || return 1
    global=$(
        if [ -n "$viewers" ]; then orvane_audience_conf "$viewers"; fi
        orvane_docroot_conf "$mirror"
        cat <<EOF

orvaneEnabled On
orvaneHost $host
orvanePort $oport
orvanePath "$mirror"
orvaneTtl $ttl
# The streams of today besides transport streams; listed extensions take
# mod_mime's types.
orvanePlaylists m3u8
orvaneSegments ts mp4 m4s m4a m4v aac ac3 ec3 vtt webvtt
# Renditions in folders of their own: the fills make the mirror's folders.
orvaneFolders On
AddType audio/eac3 .ec3
AddType text/vtt .webvtt
EOF
    )
    for loc in $locations; do
        handlers+=$(printf '<Location "%s/">\n    SetHandler orvane-handler\n</Location>' "$loc")$'\n'
    done
    orvane_server_conf "$dir" "$port" "" "$mirror" "LoadModule alias_module $m/mod_alias.so
LoadModule dir_module $m/mod_dir.so
LoadModule orvane_module \"$module\"" "$global" "$handlers" "
Alias \"/player\" \"$player\"
<Directory \"$player\">
    Require all granted
    DirectoryIndex index.html
</Directory>" >"$dir/httpd.conf"
}

# orvane_spawn NAME LOG COMMAND...: starts COMMAND in the background with its
# output in LOG, and remembers its pid (in ORVANE_PIDFILE too, if set).
# The pid is in ORVANE_SPAWNED afterwards.
orvane_spawn() {
    local name=$1 log=$2
    shift 2
    "$@" </dev/null >"$log" 2>&1 &
    ORVANE_SPAWNED=$!
    ORVANE_PIDS+=("$ORVANE_SPAWNED")
    if [ -n "$ORVANE_PIDFILE" ]; then
        echo "$ORVANE_SPAWNED $name" >>"$ORVANE_PIDFILE"
    fi
}

# orvane_server_checked NAME DIR PORT CHECK...: runs the server's
# configuration test CHECK (its output in DIR/configtest.log) and makes sure
# no other program holds its port. 1: refused; 2: the port is taken.
orvane_server_checked() {
    local name=$1 dir=$2 port=$3
    shift 3
    if ! "$@" >"$dir/configtest.log" 2>&1; then
        orvane_say "$name: configuration refused:"
        cat "$dir/configtest.log" >&2
        return 1
    fi
    if orvane_port_open "$port"; then
        orvane_say "$name: port 127.0.0.1:$port is already in use"
        return 2
    fi
}

# orvane_server_up NAME PORT BUSY LOG...: waits for the server just spawned
# (ORVANE_SPAWNED) on its port. A server that lost the port to another
# program ends at once: the port answering is not enough, the server must
# still run after it. On failure the LOGs are shown; 2 when the first one
# says BUSY (the port was taken), else 1.
orvane_server_up() {
    local name=$1 port=$2 busy=$3
    shift 3
    if ! orvane_wait_port "$port" 20 "$ORVANE_SPAWNED" || ! sleep 0.2 ||
        ! orvane_alive "$ORVANE_SPAWNED"; then
        orvane_say "$name: did not start on port $port; its logs:"
        cat "$@" >&2 2>/dev/null
        grep -q "$busy" "$1" 2>/dev/null && return 2
        return 1
    fi
}

# orvane_apache_start NAME DIR PORT: checks and starts the server configured
# in DIR/httpd.conf in the foreground mode, and waits for its port. Returns 2
# when another program holds the port.
orvane_apache_start() {
    local name=$1 dir=$2 port=$3
    orvane_server_checked "$name" "$dir" "$port" apache2 -f "$dir/httpd.conf" -t || return
    orvane_spawn "$name" "$dir/stderr.log" apache2 -f "$dir/httpd.conf" -DFOREGROUND
    orvane_server_up "$name" "$port" 'Address already in use' "$dir/stderr.log" "$dir/error.log"
}

# orvane_live_start DIR LOG [keep] [fmp4]: ffmpeg writes a live stream into
# DIR/index.m3u8 in real time: a test picture and a tone, H.264 baseline and
# AAC-LC (avc1.42E01E, mp4a.40.2, which Chromium plays), 2-second segments,
# a sliding playlist of 6. Old segments are deleted unless "keep" is given.
# Segments are transport streams (seg_N.ts), or with "fmp4" fragmented MP4
# (init.mp4 and seg_N.m4s). Segment numbers start at the clock's seconds, so
# a restarted stream never reuses a name that an edge has mirrored before.
orvane_live_start() {
    local dir=$1 log=$2 flags=delete_segments+temp_file kind=(-hls_segment_filename "$1/seg_%d.ts") option
    for option in "${@:3}"; do
        case $option in
        keep) flags=temp_file ;;
        fmp4) kind=(-hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4 -hls_segment_filename "$dir/seg_%d.m4s") ;;
        esac
    done
    mkdir -p "$dir" || return 1
    orvane_spawn ffmpeg "$log" ffmpeg -hide_banner -loglevel warning -nostdin \
        -re -f lavfi -i "testsrc=size=640x360:rate=25" \
        -re -f lavfi -i "sine=frequency=1000:sample_rate=48000" \
        $(orvane_codec_args) \
        -f hls -hls_time "$ORVANE_SEGMENT_SECONDS" -hls_list_size 6 -hls_flags "$flags" \
        -hls_start_number_source epoch "${kind[@]}" "$dir/index.m3u8"
}

# orvane_vod_make DIR SECONDS [ranges]: a finished playlist (with its end tag)
# and its segments, written as fast as ffmpeg can; with "ranges" the init
# section and the segments are byte ranges (EXT-X-BYTERANGE) of the one
# fragmented MP4 file index.mp4.
orvane_vod_make() {
    local dir=$1 seconds=$2 segments=(-hls_segment_filename "$1/seg_%03d.ts")
    [ "${3:-}" = ranges ] &&
        segments=(-hls_segment_type fmp4 -hls_flags single_file -hls_segment_filename "$dir/index.mp4")
    mkdir -p "$dir" || return 1
    ffmpeg -hide_banner -loglevel error -nostdin -y \
        -f lavfi -i "testsrc=size=640x360:rate=25" \
        -f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$seconds" \
        $(orvane_codec_args) \
        -f hls -hls_time "$ORVANE_SEGMENT_SECONDS" -hls_playlist_type vod \
        "${segments[@]}" "$dir/index.m3u8"
}

# A key frame every segment, so every segment starts one.
orvane_codec_args() {
    local gop=$((25 * ORVANE_SEGMENT_SECONDS))
    echo -c:v libx264 -profile:v baseline -level 3.0 -pix_fmt yuv420p -preset veryfast \
        -g $gop -keyint_min $gop -sc_threshold 0 -c:a aac -b:a 96k -ac 2
}

# orvane_stop PID...: stops the given processes, newest first: TERM, then
# KILL for whatever still runs after 10 seconds.
orvane_stop() {
    local pid i n
    for ((i = $#; i > 0; i--)); do
        pid=${!i}
        kill -TERM "$pid" 2>/dev/null
    done
    for pid in "$@"; do
        n=0
        while orvane_alive "$pid" && [ $n -lt 100 ]; do
            sleep 0.1
            n=$((n + 1))
        done
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    return 0
}

# orvane_stop_all: stops everything this shell spawned.
orvane_stop_all() {
    [ ${#ORVANE_PIDS[@]} -eq 0 ] && return 0
    orvane_stop "${ORVANE_PIDS[@]}"
    ORVANE_PIDS=()
    if [ -n "$ORVANE_PIDFILE" ]; then
        rm -f "$ORVANE_PIDFILE"
    fi
}

# orvane_alive PID: the process runs (an exited child that nobody has waited
# for yet does not count).
orvane_alive() {
    local state
    kill -0 "$1" 2>/dev/null || return 1
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
    [ -n "$state" ] && [ "$state" != Z ]
}
