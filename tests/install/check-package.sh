#!/usr/bin/env bash
# Installs the Debian package as a user would, checks the installed files and
# that both programs start from them (the window on the offscreen platform and
# under a headless Wayland compositor), then purges the package and checks that
# nothing of it is left. Uses sudo for apt-get when not run as root.
#   check-package.sh PACKAGE.deb
set -euo pipefail
deb=$(realpath "$1")
id=io.github.kavro.Kavro
lock_socket='{247610B8-DF72-4EF9-8D69-1E9F7789E3EA}.socket'
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "check-package: $*" >&2
    exit 1
}

# Waits up to $1 tenths of a second for the command after it to succeed.
poll() {
    local tenths=$1 i
    shift
    for ((i = 0; i < tenths; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# --- The package itself --------------------------------------------------
version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
# Named by hand, and found by dpkg-shlibdeps in the programs' ELF headers.
for package in ffmpeg python3 gpgv libqt6svg6 libssl3 libqt6widgets6 libcurl4 libc6; do
    [[ ", $depends," == *", $package "* || ", $depends," == *", $package,"* ]] ||
        fail "Depends lacks $package: $depends"
done
[ "$(dpkg-deb -f "$deb" Section)" = video ] || fail "section is not video"

"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --reinstall "$deb"
[ "$(dpkg-query -W -f='${Status}' kavro)" = 'install ok installed' ] || fail "kavro not installed"
dpkg -L kavro >"$work/files"

# --- Installed files ------------------------------------------------------
desktop=/usr/share/applications/$id.desktop
metainfo=/usr/share/metainfo/$id.metainfo.xml
for file in /usr/lib/kavro/kavro /usr/lib/kavro/kavro-cli /usr/lib/kavro/libKavro.so \
            /usr/lib/kavro/language/English.ini "$desktop" "$metainfo" \
            /usr/share/icons/hicolor/scalable/apps/kavro.svg \
            /usr/share/man/man1/kavro.1.gz /usr/share/man/man1/kavro-cli.1.gz \
            /usr/share/doc/kavro/copyright; do
    grep -qx "$file" "$work/files" || fail "not in the package: $file"
    [ -f "$file" ] || fail "not installed: $file"
done
[ "$(find /usr/lib/kavro/language -name "*.ini" | wc -l)" -eq 27 ] || fail "not 27 language files"

appstreamcli validate --no-net "$metainfo" || fail "appstreamcli rejects $metainfo"
report=$(desktop-file-validate "$desktop" 2>&1) || true
[ -z "$report" ] || fail "desktop-file-validate: $report"
# The metainfo describes this release: its newest entry is the package's
# version (without a Debian revision).
release=$(grep -o -m1 '<release version="[^"]*"' "$metainfo" | cut -d'"' -f2)
[ "$release" = "${version%%-*}" ] || fail "metainfo's release $release, package $version"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    /usr/share/doc/kavro/copyright || fail "copyright file is not machine-readable"
for page in kavro kavro-cli; do
    title=$(zcat "/usr/share/man/man1/$page.1.gz" | grep '^\.TH ')
    [[ "$title" == *"\"Kavro ${version%%-*}\""* ]] || fail "$page.1 names another version: $title"
    warnings=$(zcat "/usr/share/man/man1/$page.1.gz" | groff -man -Tutf8 -ww -z 2>&1)
    [ -z "$warnings" ] || fail "$page.1 does not render cleanly: $warnings"
done

# --- The programs, from the installed files --------------------------------
home=$work/home
runtime=$work/runtime
mkdir -p "$home" "$runtime"
chmod 700 "$runtime"
# A private home and runtime folder, so no user file is touched, and no
# address outside this machine is asked.
session=(env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/.config"
         XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
         XDG_RUNTIME_DIR="$runtime" TMPDIR="$work"
         KAVRO_ENGINE_RELEASES=http://127.0.0.1:9/ KAVRO_RUNTIME_RELEASES=http://127.0.0.1:9/
         KAVRO_UPDATE_URL=http://127.0.0.1:9/update/zephupdate.php)

list=$("${session[@]}" LANG=C.UTF-8 /usr/bin/kavro-cli --list)
[ "$(printf '%s\n' "$list" | wc -l)" -eq 23 ] || fail "kavro-cli --list: $list"
[[ "${list%%$'\n'*}" == *Resolution* ]] || fail "no English texts: $list"

# German from the locale a German user has; generated here, beside the
# system's, so that the check works whichever locales the machine has.
mkdir "$work/locale"
localedef -i de_DE -f UTF-8 "$work/locale/de_DE.UTF-8"
list=$("${session[@]}" LOCPATH="$work/locale" LANG=de_DE.UTF-8 /usr/bin/kavro-cli --list \
       2>"$work/cli.err")
[ ! -s "$work/cli.err" ] || fail "kavro-cli --list in German: $(cat "$work/cli.err")"
[ "$(printf '%s\n' "$list" | wc -l)" -eq 23 ] || fail "kavro-cli --list in German: $list"
[[ "${list%%$'\n'*}" == *Auflösung* ]] || fail "no German texts: $list"

# Starts the window with the given environment, waits until the program is
# up (its single-instance socket exists, which it makes once the window is
# shown) and until $ready holds, then ends it as a session would.
ready=true
run_window() {
    local name=$1 pid status
    shift
    "${session[@]}" LANG=C.UTF-8 "$@" /usr/bin/kavro >"$work/$name.log" 2>&1 &
    pid=$!
    up() { [ -S "$runtime/$lock_socket" ] && $ready; }
    if ! poll 300 up; then
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" || true
        tail -20 "$work/$name.log" >&2
        fail "kavro ($name) did not come up within 30 s"
    fi
    kill -TERM "$pid"
    gone() { ! kill -0 "$pid" 2>/dev/null; }
    poll 300 gone || fail "kavro ($name) did not end within 30 s of SIGTERM"
    status=0
    wait "$pid" || status=$?
    [ "$status" -eq 0 ] || { tail -20 "$work/$name.log" >&2; fail "kavro ($name) exited $status"; }
    # A clean end lets the next start have the lock.
    [ ! -e "$runtime/$lock_socket" ] || fail "kavro ($name) left its socket behind"
}

run_window offscreen QT_QPA_PLATFORM=offscreen

# Weston without its panel and on-screen keyboard clients: only Kavro talks
# to it.
printf '[core]\nshell=kiosk-shell.so\n[input-method]\npath=\n' >"$work/weston.ini"
"${session[@]}" weston --backend=headless-backend.so --config="$work/weston.ini" \
    --socket=wayland-kavro --idle-time=0 >"$work/weston.log" 2>&1 &
pids+=($!)
compositor_up() { [ -S "$runtime/wayland-kavro" ]; }
poll 300 compositor_up || { cat "$work/weston.log" >&2; fail "weston did not start"; }
# The window is up once the compositor has configured it; the protocol log
# also shows that it names the desktop entry as its app id.
configured() { grep -q 'xdg_surface@[0-9]*\.ack_configure' "$work/wayland.log"; }
ready=configured
run_window wayland QT_QPA_PLATFORM=wayland WAYLAND_DISPLAY=wayland-kavro WAYLAND_DEBUG=client
grep -q "xdg_toplevel@[0-9]*\.set_app_id(\"$id\")" "$work/wayland.log" ||
    fail "the Wayland window does not name $id as its app id"

# The runs wrote nothing beside the package's own files.
find /usr/lib/kavro | LC_ALL=C sort >"$work/now"
comm -23 "$work/now" <(LC_ALL=C sort "$work/files") >"$work/extra"
[ ! -s "$work/extra" ] || fail "files in /usr/lib/kavro that are not the package's: $(cat "$work/extra")"

# --- Purge ----------------------------------------------------------------
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get purge -y kavro
[ "$(dpkg-query -W -f='${Status}' kavro 2>/dev/null)" != 'install ok installed' ] ||
    fail "kavro still installed"
while IFS= read -r path; do
    if [ -d "$path" ] && [ ! -L "$path" ]; then
        # Shared folders (/usr/bin, ...) stay while they hold other files.
        [ -n "$(ls -A "$path")" ] || fail "empty folder left behind: $path"
    elif [ -e "$path" ] || [ -L "$path" ]; then
        fail "left behind: $path"
    fi
done <"$work/files"
for folder in /usr/lib/kavro /usr/share/doc/kavro; do
    [ ! -e "$folder" ] || fail "left behind: $folder"
done
echo "package $(basename "$deb"): installed, checked, started, purged"
