#!/usr/bin/env bash
# Set-up for a fresh Debian 12 machine: installs the Debian packages Kavro needs
# that are missing, builds, then starts Kavro or runs the whole test suite.
#   tools/kavro.sh run               build the release tree and start Kavro's
#                                    window
#   tools/kavro.sh test              format check, full suite under ASan+UBSan,
#                                    UI-free suite under TSan, a bounded run of
#                                    the INI reader's fuzz target, then the
#                                    Debian package installed, started and
#                                    purged
#   tools/kavro.sh package           build the release tree and pack it as
#                                    build/package/kavro_<version>_<arch>.deb
set -euo pipefail
cd "$(dirname "$0")/.."

# The last two lines serve the Debian package: dpkg-dev and file to build it
# (dpkg-shlibdeps), the tools that validate and start what it installs, and
# what it recommends, so that installing it fetches nothing more.
PACKAGES=(cmake ninja-build g++ pkg-config python3 qt6-base-dev qt6-base-dev-tools
          libcurl4-openssl-dev libgtest-dev ffmpeg yt-dlp clang-format clang libclang-rt-14-dev
          libqt6svg6 gpgv gpg gpg-agent openssl iproute2 dbus-daemon
          xvfb openbox xdotool x11-utils at-spi2-core python3-gi gir1.2-atspi-2.0
          dpkg-dev file appstream desktop-file-utils groff-base locales weston qt6-wayland
          xdg-utils fonts-noto-cjk)

install_packages() {
    local missing=() package
    for package in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

check_format() {
    git ls-files -- '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
}

build() {
    cmake --preset "$1" >/dev/null
    shift
    cmake --build "$@"
}

# The release tree as a Debian package; CPack asks dpkg-shlibdeps for the
# libraries it depends on.
make_package() {
    build release build/release
    rm -rf build/package
    cpack --config build/release/CPackConfig.cmake -B build/package
}

case "${1:-}" in
run)
    shift
    install_packages
    build release build/release
    exec build/release/bin/kavro "$@"
    ;;
test)
    install_packages
    check_format
    build asan build/asan
    ctest --test-dir build/asan --output-on-failure -j2
    # An uninstrumented Qt gives ThreadSanitizer false alarms in widget code, so
    # this leg builds and runs the UI-free tests only.
    cmake --preset tsan >/dev/null
    cmake --build build/tsan --target kavro_core_tests
    ctest --test-dir build/tsan --output-on-failure -j2 -L core
    # Hand-written and damaged settings files: the INI reader and writer under
    # libFuzzer, seeded with the shipped language files.
    cmake --preset fuzz >/dev/null
    cmake --build build/fuzz --target ini_fuzz
    corpus=$(mktemp -d)
    trap 'rm -rf "$corpus"' EXIT
    build/fuzz/bin/ini_fuzz -max_total_time=60 -max_len=65536 -print_final_stats=1 \
        "$corpus" language/
    make_package
    tests/install/check-package.sh build/package/kavro_*.deb
    ;;
package)
    install_packages
    make_package
    ;;
*)
    echo "usage: $0 run | test | package" >&2
    exit 2
    ;;
esac
