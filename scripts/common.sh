# shellcheck shell=bash
# Shared by the scripts beside it: installs what the build needs and
# configures and builds one preset.

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Installs the Debian packages named in the arguments that are missing.
install_packages() {
    local missing=()
    local package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    [[ ${#missing[@]} -eq 0 ]] && return 0

    local sudo=()
    if [[ $(id -u) -ne 0 ]]; then
        if ! command -v sudo >/dev/null; then
            echo "missing packages: ${missing[*]}; install them as root with apt-get" >&2
            return 1
        fi
        sudo=(sudo)
    fi
    echo "installing ${missing[*]}"
    "${sudo[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Installs the build's dependencies, then configures and builds the preset.
build_preset() {
    local preset=$1
    mapfile -t packages <"$repo_root/scripts/packages.txt"
    install_packages "${packages[@]}"
    cmake --preset "$preset" -S "$repo_root" >/dev/null
    cmake --build --preset "$preset"
}
