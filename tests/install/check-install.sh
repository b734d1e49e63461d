#!/usr/bin/env bash
# Installs the build tree into a fresh prefix, as `cmake --install` would for a
# user, and checks the layout and that the launchers run from the path.
#   check-install.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

id=io.github.kavro.Kavro
desktop=$prefix/share/applications/$id.desktop
metainfo=$prefix/share/metainfo/$id.metainfo.xml
for file in lib/kavro/kavro lib/kavro/kavro-cli lib/kavro/libKavro.so \
            lib/kavro/language/English.ini lib/kavro/language/georgian.ini \
            share/applications/$id.desktop share/icons/hicolor/scalable/apps/kavro.svg \
            share/metainfo/$id.metainfo.xml share/doc/kavro/copyright \
            share/man/man1/kavro.1.gz share/man/man1/kavro-cli.1.gz; do
    [ -f "$prefix/$file" ] || { echo "missing: $file" >&2; exit 1; }
done
[ "$(ls "$prefix/lib/kavro/language" | wc -l)" -eq 27 ] || { echo "not 27 language files" >&2; exit 1; }
[ "$(readlink "$prefix/bin/kavro")" = ../lib/kavro/kavro ] || { echo "no kavro launcher" >&2; exit 1; }
grep -qx 'Exec=kavro' "$desktop"
grep -qx 'Icon=kavro' "$desktop"
# The catalogue finds the program through the desktop entry of the same id.
grep -q "<id>$id</id>" "$metainfo" || { echo "metainfo id is not $id" >&2; exit 1; }
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
    { echo "metainfo does not launch $id.desktop" >&2; exit 1; }
for page in kavro kavro-cli; do
    gzip -t "$prefix/share/man/man1/$page.1.gz" || { echo "$page.1.gz is damaged" >&2; exit 1; }
done

# Through the launcher on the path, the program finds its language files.
home=$(mktemp -d)
trap 'rm -rf "$prefix" "$home"' EXIT
list=$(env -i PATH="$prefix/bin:/usr/bin:/bin" HOME="$home" LC_ALL=de_AT.UTF-8 kavro-cli --list)
[ "$(printf '%s\n' "$list" | wc -l)" -eq 23 ] || { echo "kavro-cli --list failed" >&2; exit 1; }
printf '%s\n' "$list" | head -1 | grep -q 'Auflösung' || { echo "no German texts: $list" >&2; exit 1; }
echo "install layout complete"
