#!/bin/sh
# Runs a test program as the unprivileged user nobody, from a scoped copy that user can read
# (the build folder may sit below a 0700 home). With --grant, a copy of nginx that carries
# cap_net_bind_service is made beside it and named in VORNEK_TEST_GRANTED_NGINX.
# Usage: as_nobody.sh PROGRAM [--grant] [test arguments...]
set -eu
program=$1
shift
grant=no
if [ "${1:-}" = "--grant" ]; then
  grant=yes
  shift
fi
if [ "$(id -u)" != 0 ]; then
  echo "as_nobody.sh: must start as root to drop to nobody" >&2
  exit 1
fi
dir=$(mktemp -d /tmp/vornek-as-nobody.XXXXXX)
trap 'rm -rf "$dir"' EXIT
cp "$program" "$dir/test"
if [ "$grant" = yes ]; then
  cp /usr/sbin/nginx "$dir/nginx-granted"
  setcap cap_net_bind_service=+ep "$dir/nginx-granted"
  VORNEK_TEST_GRANTED_NGINX="$dir/nginx-granted"
  export VORNEK_TEST_GRANTED_NGINX
fi
chmod -R a+rX "$dir"
chmod 755 "$dir"
set +e
setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/nonexistent TMPDIR=/tmp "$dir/test" "$@"
status=$?
exit $status
