#!/bin/sh
# The shell peer of a whole update, for bench/window_bench.py --only whole:
# the updater's steps done by the usual tools, one after the other.
#
#   update_peer.sh SERVER SKU DOWNLOADS PLATFORM_ROOT PROGRAM [ARGUMENT]...
#
# asks SERVER for SKU's latest release (curl), downloads the installer into
# DOWNLOADS (curl -o), checks its MD5 (md5sum -c) and, when the answer gives
# one, its SHA-256 (openssl dgst, faster here than sha256sum), installs it
# with the platform root's own tools (hdiutil attach, installer -pkg,
# umount -f, as the updater and its helper run them), deletes it, and runs
# PROGRAM.
set -e
server="$1" sku="$2" downloads="$3" root="$4"
shift 4
answer="$(curl -sSf "http://$server/api/resources/soft/$sku/mac/latest")"
permalink="$(printf '%s' "$answer" | sed -n 's/.*"permalink": *"\([^"]*\)".*/\1/p')"
checksum="$(printf '%s' "$answer" | sed -n 's/.*"checksum": *"\([0-9a-f]*\)".*/\1/p')"
sha256="$(printf '%s' "$answer" | sed -n 's/.*"sha256": *"\([0-9a-f]*\)".*/\1/p')"
file="$downloads/${permalink##*/}"
curl -sSf -o "$file" "$permalink"
printf '%s  %s\n' "$checksum" "$file" | md5sum -c --status
if [ -n "$sha256" ]; then
    computed="$(openssl dgst -sha256 -r "$file")"
    [ "${computed%% *}" = "$sha256" ]
fi
mountpoint="$root/Volumes/peer.$$"
"$root/usr/bin/hdiutil" attach "$file" -mountpoint "$mountpoint"
"$root/usr/sbin/installer" -verboseR -target / -pkg "$mountpoint/Demo.pkg" > /dev/null
"$root/sbin/umount" -f "$mountpoint"
rm -f -- "$file"
exec "$@"
