#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR and checks the layout a package would ship: exactly
# the expected files with their modes, owned by whoever installs, nothing writable by others, a
# desktop entry and a polkit action that their validators accept, and an action naming the
# installed helper.
set -euo pipefail
build=$1
expected=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
[ "$prefix" = /usr/local ] || { echo "this check expects the default prefix /usr/local, not $prefix"; exit 1; }

DESTDIR="$stage" cmake --install "$build" >/dev/null

actual=$(cd "$stage" && find . -type f -printf '%m %P\n' | sort)
want=$(sort "$expected")
if [ "$actual" != "$want" ]; then
  echo "installed files differ from the expected list:"
  diff <(echo "$want") <(echo "$actual") || true
  exit 1
fi
echo "installed:"
echo "$actual"

if [ -n "$(find "$stage" -perm -o+w ! -type l)" ]; then
  echo "world-writable entries:"; find "$stage" -perm -o+w ! -type l; exit 1
fi
if [ -n "$(find "$stage" ! -user "$(id -u)")" ]; then
  echo "entries not owned by the installing user:"; find "$stage" ! -user "$(id -u)"; exit 1
fi

desktop-file-validate "$stage/usr/local/share/applications/io.kestrovan.vornek.desktop"
policy="$stage/usr/local/share/polkit-1/actions/io.kestrovan.vornek.helper.policy"
xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd "$policy"
path=$(xmllint --xpath 'string(//annotate[@key="org.freedesktop.policykit.exec.path"])' "$policy")
[ "$path" = /usr/local/libexec/vornek/vornek-helper ] || { echo "the action names $path"; exit 1; }
xmllint --noout "$stage/usr/local/share/icons/hicolor/scalable/apps/io.kestrovan.vornek.svg"
echo "install layout ok"
