# Installing the Debian packages that are missing: one function for
# scripts/test, scripts/edge, scripts/cluster, the scripts of scripts/test.d
# and bench/deps. Sourced, not run; it needs nothing else from this folder.

# The packages the module builds with; every caller adds its own.
orvane_build_packages() {
    echo apache2 apache2-dev libapr1-dev libaprutil1-dev cmake make g++ pkg-config libssl-dev
}

# orvane_as_root COMMAND...: runs COMMAND as root, through sudo unless this
# shell is root already.
orvane_as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        printf 'error: root or sudo is needed to run: %s\n' "$*" >&2
        return 1
    fi
}

# orvane_install PACKAGE...: installs those of the Debian packages that are
# missing, without questions and without recommended packages; the package
# lists are updated before the first install of this shell and of the
# scripts it starts. A node and npm already on PATH (from any source) count
# as installed. apt waits up to ten minutes for another apt to let go of its
# lock rather than fail. apt's output goes to stderr.
orvane_install() {
    local pkg missing=()
    for pkg in "$@"; do
        case $pkg in
        nodejs) command -v node >/dev/null 2>&1 && continue ;;
        npm) command -v npm >/dev/null 2>&1 && continue ;;
        esac
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q ' installed$' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    printf 'installing %s\n' "${missing[*]}" >&2
    if [ -z "${ORVANE_APT_UPDATED:-}" ]; then
        orvane_as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -q </dev/null >&2 || return 1
        export ORVANE_APT_UPDATED=1
    fi
    orvane_as_root env DEBIAN_FRONTEND=noninteractive \
        apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}" </dev/null >&2
}
