# Sourced by ./test, ./run and bench/run: what a script needs, found by what shows it on any
# system, and installed from Debian's packages only where dpkg and apt-get are at hand. Elsewhere
# (or without the right to install) it says what is missing, and the script goes on where it can.
#
# need ITEM...: each ITEM is "packages:check". check is a command (also looked for in /usr/sbin),
# a header in angle brackets that the C++ compiler must find, or the name of a shell function that
# the script defines. packages is a Debian package, or several joined by "|", of which the first
# that this Debian release has is installed. Returns 1 when something is still missing.

# shellcheck shell=bash
package_manager=0
command -v dpkg-query >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1 && package_manager=1
as_root=""
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then as_root=sudo; else package_manager=0; fi
fi
packages_updated=0

have() {
    if declare -F "$1" >/dev/null; then
        "$1"
    elif [ "${1#<}" != "$1" ]; then
        printf '#include %s\nint main() {}\n' "$1" |
            "${CXX:-c++}" -x c++ -fsyntax-only - >/dev/null 2>&1
    else
        command -v "$1" >/dev/null 2>&1 || [ -x "/usr/sbin/$1" ]
    fi
}

# The first of the "|"-joined packages that this Debian release knows.
known_package() {
    local choice
    for choice in ${1//|/ }; do
        if [ -n "$(apt-cache show --no-all-versions "$choice" 2>/dev/null |
            sed -n 's/^Package: //p')" ]; then
            echo "$choice"
            return 0
        fi
    done
    return 1
}

install_packages() {
    local item wanted=() choice
    if [ $packages_updated -eq 0 ]; then
        $as_root apt-get update -q || echo "apt-get update failed" >&2
        packages_updated=1
    fi
    for item; do
        if choice=$(known_package "${item%%:*}"); then
            wanted+=("$choice")
        else
            echo "none of these packages is in this Debian release: ${item%%:*}" >&2
        fi
    done
    [ ${#wanted[@]} -eq 0 ] && return 0
    echo "installing: ${wanted[*]}"
    DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y -q "${wanted[@]}" ||
        echo "apt-get install failed: ${wanted[*]}" >&2
}

need() {
    local item absent=() still=()
    for item; do
        have "${item#*:}" || absent+=("$item")
    done
    [ ${#absent[@]} -eq 0 ] && return 0
    [ $package_manager -eq 1 ] && install_packages "${absent[@]}"
    for item in "${absent[@]}"; do
        have "${item#*:}" || still+=("${item#*:} (Debian: ${item%%:*})")
    done
    [ ${#still[@]} -eq 0 ] && return 0
    echo "missing: ${still[*]}" >&2
    return 1
}
