#!/bin/bash
# The Debian package: builds it from the source tree with dpkg-buildpackage,
# runs lintian on it (no error allowed), installs it with apt-get, enables
# the module in Debian's own Apache configuration (apache2ctl -t), serves a
# fill and the .info page through the handler from a copy of that
# configuration on a loopback port, runs the packaged cleaner, then removes
# the package (only its configuration stays) and purges it (nothing stays).
# The machine's /etc/apache2 and /var/lib/apache2 end as they were, and
# Debian's apache2 service is left running only if it ran before.
set -u
umask 022
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/../lib/orvane.sh"
ROOT=$ORVANE_ROOT
PKG=libapache2-mod-orvane
APT=(env DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=600)

fail() {
    echo "FAIL  package: $*"
    exit 1
}
ok() { echo "ok    package: $*"; }

[ "$(id -u)" -eq 0 ] || { echo "package: needs root (it installs the package); skipped"; exit 0; }
if dpkg-query -W -f='${Status}' "$PKG" 2>/dev/null | grep -qv 'not-installed'; then
    echo "package: $PKG is already on this machine; not touching it, skipped"
    exit 0
fi
# shellcheck disable=SC2046
orvane_install $(orvane_build_packages) dpkg-dev debhelper fakeroot lintian man-db curl ||
    fail "cannot install the packaging tools"

WORK=$(mktemp -d /tmp/orvane-package-XXXXXX)
chmod 755 "$WORK"
STATE="etc/apache2 var/lib/apache2"
snapshot() {
    (cd / && find $STATE -printf '%p %y %m %u:%g %l\n' | sort &&
        find $STATE -type f -exec md5sum {} + | sort)
}
apache_running() {
    local pid
    pid=$(cat /var/run/apache2/apache2.pid 2>/dev/null) && [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null
}
snapshot >"$WORK/before" || fail "cannot read $STATE"
tar -C / -cpf "$WORK/state.tar" $STATE || fail "cannot save $STATE"
was_running=0
apache_running && was_running=1

cleanup() {
    orvane_stop_all
    [ -f "$WORK/run/apache2.pid" ] && APACHE_CONFDIR=$WORK/conf apache2ctl stop >/dev/null 2>&1
    if dpkg-query -W -f='${Status}' "$PKG" 2>/dev/null | grep -qv 'not-installed'; then
        "${APT[@]}" purge "$PKG" >>"$WORK/apt.log" 2>&1 </dev/null
    fi
    if ! snapshot | cmp -s - "$WORK/before"; then
        echo "package: restoring $STATE as it was"
        (cd / && rm -rf $STATE && tar -C / -xpf "$WORK/state.tar")
    fi
    if [ $was_running -eq 0 ] && apache_running; then
        echo "package: stopping the apache2 service that the package operations started"
        apache2ctl stop >/dev/null 2>&1
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT

# Build from a copy of the tree: dpkg-buildpackage writes beside the source.
mkdir "$WORK/src"
(cd "$ROOT" && git ls-files -co --exclude-standard | grep -v -e '^build' -e '^obj-' |
    tar -cf - -T -) | tar -C "$WORK/src" -xf - || fail "cannot copy the source tree"
(cd "$WORK/src" && DEB_BUILD_OPTIONS=parallel=4 dpkg-buildpackage -b -us -uc) >"$WORK/build.log" 2>&1 ||
    { tail -40 "$WORK/build.log"; fail "dpkg-buildpackage failed"; }
DEB=$(ls "$WORK"/${PKG}_*_"$(dpkg --print-architecture)".deb 2>/dev/null)
[ -f "$DEB" ] || fail "no ${PKG}_VERSION_ARCH.deb was built"
ok "built $(basename "$DEB")"

contents=$(dpkg-deb -c "$DEB" | awk '{print $6}')
for f in ./usr/lib/apache2/modules/mod_orvane.so ./etc/apache2/mods-available/orvane.load \
    ./etc/apache2/mods-available/orvane.conf ./etc/apache2/conf-available/orvane-audience.conf \
    ./etc/apache2/conf-available/orvane-front.conf ./usr/share/doc/libapache2-mod-orvane/examples/orvane-front.cfg \
    ./usr/sbin/orvane-clean ./usr/bin/orvane-token ./usr/share/man/man1/orvane-token.1.gz \
    ./usr/share/man/man8/orvane-clean.8.gz ./lib/systemd/system/orvane-clean.service \
    ./lib/systemd/system/orvane-clean.timer ./etc/default/orvane-clean; do
    grep -qxF "$f" <<<"$contents" || fail "the package lacks $f"
done
dpkg-deb -f "$DEB" Depends | grep -qE '(^|, )apache2(,|$)' || fail "the package does not depend on apache2"
ok "holds the module, its a2enmod files, the audience settings, the HTTPS front, the cleaner and the token command with their manuals, units and defaults"

lintian --fail-on error --tag-display-limit 0 "$DEB" >"$WORK/lintian.log" 2>&1
status=$?
grep -v 'running with root privileges' "$WORK/lintian.log"
[ $status -eq 0 ] || fail "lintian reports errors"
ok "lintian: no error"

"${APT[@]}" install "$DEB" >"$WORK/apt.log" 2>&1 </dev/null ||
    { tail -20 "$WORK/apt.log"; fail "apt-get install failed"; }
dpkg-query -W -f='${Status}' "$PKG" | grep -q ' installed$' || fail "not installed after apt-get install"
[ -e /etc/apache2/mods-enabled/orvane.load ] && fail "installing enabled the module by itself"
[ -e /etc/systemd/system/timers.target.wants/orvane-clean.timer ] && fail "the timer is enabled"
files=$(dpkg-query -L "$PKG")
conffiles=$(dpkg-query -W -f='${Conffiles}\n' "$PKG" | awk 'NF {print $1}')
ok "installed with apt-get; module and timer disabled"

for unit in orvane-clean.service orvane-clean.timer; do
    out=$(systemd-analyze verify "/lib/systemd/system/$unit" 2>&1)
    [ -z "$out" ] || { echo "$out"; fail "systemd-analyze verify $unit"; }
done

a2enmod -q orvane >"$WORK/a2enmod.log" 2>&1 || { cat "$WORK/a2enmod.log"; fail "a2enmod orvane"; }
apache2ctl -t >"$WORK/configtest.log" 2>&1 ||
    { cat "$WORK/configtest.log"; fail "apache2ctl -t with the module enabled"; }
ok "a2enmod orvane; apache2ctl -t: Syntax OK"

# Debian's configuration with the module, copied to serve on a loopback port
# and with its run files here, so nothing of the machine's server moves.
orvane_free_port PORT && orvane_free_port ORIGIN_PORT || fail "no free port"
MIRROR=$WORK/mirror
mkdir -p "$MIRROR/live" "$WORK/origin/live" "$WORK/run" "$WORK/lock" "$WORK/log"
orvane_share "$MIRROR" "$MIRROR/live"
head -c 300000 /dev/urandom >"$WORK/origin/live/seg_1.ts"
chmod -R a+rX "$WORK/origin"
orvane_origin_conf "$WORK/origin-server" "$ORIGIN_PORT" "$WORK/origin" &&
    orvane_apache_start origin "$WORK/origin-server" "$ORIGIN_PORT" || fail "the origin did not start"

cp -a /etc/apache2 "$WORK/conf"
rm -f "$WORK/conf/sites-enabled/"*
# The copy serves with the packaged audience settings on, as a2enconf would
# link them (the machine's own conf-enabled stays as it was).
ln -s ../conf-available/orvane-audience.conf "$WORK/conf/conf-enabled/orvane-audience.conf" ||
    fail "cannot enable the audience settings in the copy"
for f in status.load status.conf; do
    [ -e "$WORK/conf/mods-enabled/$f" ] || ln -s "../mods-available/$f" "$WORK/conf/mods-enabled/$f"
done
echo "Listen 127.0.0.1:$PORT" >"$WORK/conf/ports.conf"
cat >>"$WORK/conf/envvars" <<EOF
export APACHE_RUN_DIR=$WORK/run
export APACHE_PID_FILE=$WORK/run/apache2.pid
export APACHE_LOCK_DIR=$WORK/lock
export APACHE_LOG_DIR=$WORK/log
EOF
cat >"$WORK/conf/sites-enabled/edge.conf" <<EOF
orvaneEnabled On
orvaneHost    127.0.0.1
orvanePort    $ORIGIN_PORT
orvanePath    $MIRROR
<VirtualHost 127.0.0.1:$PORT>
    DocumentRoot $MIRROR
    <Directory $MIRROR>
        Require all granted
    </Directory>
    <Location "/live/">
        SetHandler orvane-handler
    </Location>
</VirtualHost>
EOF
APACHE_CONFDIR=$WORK/conf apache2ctl start >"$WORK/start.log" 2>&1 && orvane_wait_port "$PORT" 20 ||
    { cat "$WORK/start.log" "$WORK/log/error.log" 2>/dev/null; fail "Debian's configuration did not start"; }

get() { curl -s -o "$2" -w '%{http_code}' --max-time 20 "http://127.0.0.1:$PORT$1"; }
[ "$(get /live/seg_1.ts "$WORK/got.ts")" = 200 ] && cmp -s "$WORK/got.ts" "$WORK/origin/live/seg_1.ts" ||
    fail "a segment through the handler is not the origin's"
cmp -s "$MIRROR/live/seg_1.ts" "$WORK/origin/live/seg_1.ts" || fail "the segment was not mirrored"
[ "$(get /live/orvane.info "$WORK/info.html")" = 200 ] && grep -q "<th>PORT<th>$ORIGIN_PORT<" "$WORK/info.html" ||
    fail "the .info page through the handler"
# The status page's scoreboard has a slot per worker: 5120 with the audience
# settings, 150 with Debian's.
board=$(curl -s --max-time 20 "http://127.0.0.1:$PORT/server-status?auto" | awk -F': ' '$1 == "Scoreboard" { print length($2) }')
[ "$board" = 5120 ] || fail "the audience settings are not in force: a scoreboard of '$board' slots, not 5120"
ok "a fill and the .info page through the handler in Debian's configuration with the audience settings"

# The packaged cleaner as its service runs it, with the packaged defaults.
(
    . /etc/default/orvane-clean
    ORVANE_CLEAN_PATH=$MIRROR
    # shellcheck disable=SC2086
    /usr/sbin/orvane-clean --dry-run --limit=0 --max-age="$ORVANE_CLEAN_MAX_AGE" \
        --min-free="$ORVANE_CLEAN_MIN_FREE" --inodes="$ORVANE_CLEAN_INODES" \
        $ORVANE_CLEAN_OPTIONS "$ORVANE_CLEAN_PATH"
) >"$WORK/clean.out" 2>"$WORK/clean.err" ||
    { cat "$WORK/clean.err"; fail "orvane-clean with the packaged defaults"; }
grep -qxF "300000	$MIRROR/live/seg_1.ts" "$WORK/clean.out" ||
    { cat "$WORK/clean.out" "$WORK/clean.err"; fail "orvane-clean --dry-run did not list the segment"; }
/usr/sbin/orvane-clean --limit 0 "$MIRROR" 2>"$WORK/clean.err" && [ ! -e "$MIRROR/live/seg_1.ts" ] ||
    { cat "$WORK/clean.err"; fail "orvane-clean did not remove the segment"; }
[ "$(get /live/seg_1.ts "$WORK/again.ts")" = 200 ] && cmp -s "$WORK/again.ts" "$WORK/origin/live/seg_1.ts" ||
    fail "a removed segment was not fetched again"
ok "orvane-clean lists and removes; the removed segment is fetched again"
APACHE_CONFDIR=$WORK/conf apache2ctl stop >/dev/null 2>&1
orvane_stop_all

# Removal leaves the configuration only, and a server configuration that works.
"${APT[@]}" remove "$PKG" >>"$WORK/apt.log" 2>&1 </dev/null || fail "apt-get remove failed"
dpkg-query -W -f='${Status}' "$PKG" | grep -q 'config-files' || fail "not in config-files state after removal"
ls /etc/apache2/mods-enabled/orvane.* >/dev/null 2>&1 && fail "the module is still enabled after removal"
apache2ctl -t >"$WORK/configtest.log" 2>&1 ||
    { cat "$WORK/configtest.log"; fail "apache2ctl -t after removal"; }
while read -r f; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    [ -d "$f" ] && continue
    grep -qxF "$f" <<<"$conffiles" || fail "removal left $f"
done <<<"$files"
ok "removed: only the configuration stays, Apache's configuration passes"

"${APT[@]}" purge "$PKG" >>"$WORK/apt.log" 2>&1 </dev/null || fail "apt-get purge failed"
dpkg-query -W -f='${Status}' "$PKG" 2>/dev/null | grep -qv 'not-installed' && fail "still known to dpkg after purge"
while read -r f; do
    [ -d "$f" ] && continue
    { [ -e "$f" ] || [ -L "$f" ]; } && fail "purge left $f"
done <<<"$files"
# a2enmod keeps the admin's choices in folders it makes on first use: the
# ones this run made are empty again and go.
for d in /var/lib/apache2/module/*_by_*; do
    grep -q "^${d#/} d " "$WORK/before" || rmdir "$d" 2>/dev/null
done
snapshot | diff "$WORK/before" - >"$WORK/state.diff" || { cat "$WORK/state.diff"; fail "$STATE changed"; }
ok "purged: no file of the package stays; $STATE as it was"
