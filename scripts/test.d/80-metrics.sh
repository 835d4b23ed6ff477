#!/bin/bash
# The status handler as monitoring reads it, on loopback ports in a
# temporary folder: an edge in front of a static origin, with
# /orvane-status restricted to loopback as the README shows, serves a
# miss, hits, a refresh and a missing segment; then
#  - promtool check metrics passes on the Prometheus text format, both as
#    ?format=prometheus and as an Accept of text/plain;version=0.0.4, and the
#    OpenMetrics answer ends with "# EOF";
#  - a real Prometheus server (scrape interval 1 s, its data in the folder)
#    scrapes the edge: its API shows the target up with no error, and its
#    values of a counter and of the origin fetches equal the edge's ?auto page;
#  - 500 scrapes over one connection: the server's own time for each (%D)
#    is printed, as a figure, not a check.
# Keeps its folder and prints the logs when a check fails.
set -u
umask 022
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/../lib/orvane.sh"
. "$HERE/../lib/players.sh"

# shellcheck disable=SC2046
orvane_install $(orvane_build_packages) prometheus curl ||
    { echo "metrics: cannot install the packages"; echo "0 passed, 1 failed"; exit 1; }
MODULE=$(orvane_build) || { echo "metrics: the module does not build"; echo "0 passed, 1 failed"; exit 1; }
T=$(mktemp -d /tmp/orvane-metrics-XXXXXX)
chmod 755 "$T"

finish() {
    players_finish metrics 20 "$T"/edge/error.log "$T"/prometheus.log
}
trap finish EXIT
trap 'fail "interrupted"; exit 1' INT TERM

www=$T/origin/www
mkdir -p "$www/live" "$T/mirror/live" "$T/player"
chmod 755 "$T/origin" "$www"
head -c 300000 /dev/urandom >"$www/live/seg_1.ts"
printf '#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nseg_1.ts\n' >"$www/live/index.m3u8"
orvane_share "$T/mirror" "$T/mirror/live"
origin_conf() { orvane_origin_conf "$T/origin" "$1" "$www"; }
edge_conf() {
    orvane_edge_conf "$T/edge" "$1" "$MODULE" "$T/mirror" 127.0.0.1 "$origin_port" 1 "/live" \
        "$T/player" && cat >>"$T/edge/httpd.conf" <<EOF
LoadModule authz_host_module $ORVANE_APACHE_MODULES/mod_authz_host.so
LogFormat "%D %U%q" took
CustomLog "$T/edge/took.log" took
<Location "/orvane-status">
    SetHandler orvane-status
    Require ip 127.0.0.1 ::1
</Location>
EOF
}
start_server origin "$T/origin" origin_conf && origin_port=$PORT &&
    start_server edge "$T/edge" edge_conf && edge_port=$PORT ||
    { fail "origin and edge start"; exit 1; }
status=http://127.0.0.1:$edge_port/orvane-status

# --- traffic ------------------------------------------------------------------
for path in seg_1.ts seg_1.ts seg_1.ts index.m3u8 none.ts; do
    curl -s -o /dev/null "http://127.0.0.1:$edge_port/live/$path"
done
sleep 1.1 # past the TTL of 1: the next playlist request refreshes it
curl -s -o /dev/null "http://127.0.0.1:$edge_port/live/index.m3u8"
# An answer is counted when it is logged, just after its last byte went out.
for _ in $(seq 1 50); do
    [ "$(grep -c ' "GET /live/' "$T/edge/access.log")" -ge 6 ] && break
    sleep 0.1
done
auto=$(curl -s "$status?auto")
value() { printf '%s\n' "$auto" | sed -n "s/^$1: //p"; }
if [ "$(value HitRequests)" = 2 ] && [ "$(value MissRequests)" = 2 ] &&
    [ "$(value RefreshRequests)" = 1 ] && [ "$(value ErrorRequests)" = 1 ] &&
    [ "$(value OriginWhole)" = 3 ] && [ "$(value OriginStatus)" = 1 ]; then
    pass "?auto: 2 hits, 2 misses, 1 refresh, 1 error; 3 whole fetches, 1 refused by status"
else
    fail "?auto counts the traffic" "$auto"
fi

# --- promtool ------------------------------------------------------------------
text=$(curl -s "$status?format=prometheus")
if out=$(printf '%s\n' "$text" | promtool check metrics 2>&1) && [ -z "$out" ]; then
    pass "promtool check metrics: ?format=prometheus ($(printf '%s\n' "$text" | grep -vc '^#') samples)"
else
    fail "promtool check metrics on ?format=prometheus" "$out"
fi
accepted=$(curl -s -H 'Accept: text/plain;version=0.0.4' -D "$T/accepted.head" "$status")
if out=$(printf '%s\n' "$accepted" | promtool check metrics 2>&1) && [ -z "$out" ] &&
    grep -qi '^Content-Type: text/plain; version=0.0.4' "$T/accepted.head"; then
    pass "promtool check metrics: Accept text/plain;version=0.0.4"
else
    fail "promtool check metrics on Accept text/plain;version=0.0.4" "$out $(cat "$T/accepted.head")"
fi
openmetrics=$(curl -s -H 'Accept: application/openmetrics-text;version=1.0.0' "$status")
if [ "$(printf '%s\n' "$openmetrics" | tail -n 1)" = "# EOF" ] &&
    printf '%s\n' "$openmetrics" | grep -qx '# TYPE orvane_requests counter'; then
    pass "OpenMetrics: counter families without _total, ends with # EOF"
else
    fail "OpenMetrics answer" "$(printf '%s\n' "$openmetrics" | tail -n 3)"
fi

# --- a Prometheus server -------------------------------------------------------
orvane_free_port prom_port || { fail "a port for Prometheus"; exit 1; }
cat >"$T/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: edge
    metrics_path: /orvane-status
    static_configs:
      - targets: ['127.0.0.1:$edge_port']
EOF
orvane_spawn prometheus "$T/prometheus.log" prometheus --config.file="$T/prometheus.yml" \
    --storage.tsdb.path="$T/prometheus" --web.listen-address="127.0.0.1:$prom_port"
api=http://127.0.0.1:$prom_port/api/v1
targets=
for _ in $(seq 1 60); do
    targets=$(curl -s "$api/targets" 2>/dev/null)
    case $targets in *'"health":"up"'*) break ;; esac
    sleep 0.5
done
case $targets in
*'"health":"up"'*'"lastError":""'* | *'"lastError":""'*'"health":"up"'*)
    pass "Prometheus: the edge's target is up, no scrape error" ;;
*) fail "Prometheus scrapes the edge" "$(printf '%s' "$targets" | head -c 600)" ;;
esac
# The value Prometheus holds for a query, or empty.
query() {
    curl -s --data-urlencode "query=$1" "$api/query" |
        sed -n 's/.*"value":\[[0-9.]*,"\([^"]*\)"\].*/\1/p'
}
auto=$(curl -s "$status?auto")
hits=$(query 'orvane_requests_total{cache="HIT"}')
whole=$(query 'orvane_origin_fetches_total{outcome="whole"}')
if [ -n "$hits" ] && [ "$hits" = "$(value HitRequests)" ] && [ "$whole" = "$(value OriginWhole)" ]; then
    pass "Prometheus: orvane_requests_total{cache=\"HIT\"} $hits and fetches whole $whole, as ?auto"
else
    fail "Prometheus's values" "hits '$hits' whole '$whole' against: $auto"
fi

# --- how long a scrape takes in the server --------------------------------------
urls=()
for _ in $(seq 1 500); do
    urls+=("$status?format=prometheus")
done
curl -s "${urls[@]}" >/dev/null
grep ' /orvane-status?format=prometheus$' "$T/edge/took.log" | awk '{ print $1 }' | sort -n >"$T/took"
n=$(wc -l <"$T/took")
if [ "$n" -ge 500 ]; then
    echo "metrics: a scrape in the server (%D over $n): median $(sed -n "$((n / 2))p" "$T/took") us," \
        "99th percentile $(sed -n "$((n * 99 / 100))p" "$T/took") us, most $(tail -n 1 "$T/took") us"
    pass "500 scrapes over one connection answered"
else
    fail "500 scrapes logged" "$n"
fi
