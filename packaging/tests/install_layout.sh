#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR and checks the layout a package would ship: exactly
# the expected files with their modes, owned by whoever installs, nothing writable by others, a
# desktop entry and a polkit action that their validators accept, and an action naming the
# installed helper.
set -euo pipefail
build=$1
expected=$2
locate=$3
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
# The installed program finds the installed helper from its own folder, with nothing set.
cp "$locate" "$stage/usr/local/bin/vornek-locate-helper"
found=$(env -u VORNEK_HELPER PATH=/usr/bin:/bin "$stage/usr/local/bin/vornek-locate-helper")
rm -f "$stage/usr/local/bin/vornek-locate-helper"
[ "$found" = "$stage/usr/local/libexec/vornek/vornek-helper" ] || { echo "the helper found is $found"; exit 1; }
echo "helper found: $found"

# The installed program starts under Xvfb and answers list_sites through its page, driven by
# the probe switch, with folders of its own.
home="$stage/home"
mkdir -p "$home/data" "$home/config" "$home/cache"
# The runtime folder stays under /tmp, as a session's is, wherever TMPDIR points: the web view's
# sandbox cannot bind one below /var/tmp.
runtime=$(mktemp -d -p /tmp vornek-install-runtime-XXXXXX)
trap 'rm -rf "$stage" "$runtime"' EXIT
cat > "$home/probe.js" <<'JS'
(async () => {
  try {
    const sites = await window.vornek.invoke('list_sites');
    window.vornekProbeDone({ sites });
  } catch (e) {
    window.vornekProbeDone({ error: String(e && (e.detail || e.message || e)) });
  }
})();
JS
status=0
env -u VORNEK_HELPER HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$runtime" GDK_BACKEND=x11 WAYLAND_DISPLAY= \
  NO_AT_BRIDGE=1 ASAN_OPTIONS=detect_leaks=0 VORNEK_UI_PROBE="$home/probe.js" \
  VORNEK_UI_PROBE_OUT="$home/probe.json" \
  timeout 120 xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$stage/usr/local/bin/vornek-app" \
  >"$home/app.log" 2>&1 || status=$?
if [ "$status" -ne 0 ] || [ "$(cat "$home/probe.json" 2>/dev/null)" != '{"sites":[]}' ]; then
  echo "the installed program's probe run failed (exit $status):"
  cat "$home/probe.json" 2>/dev/null; echo; tail -20 "$home/app.log"
  exit 1
fi
echo "installed program answered list_sites: $(cat "$home/probe.json")"
echo "install layout ok"
