#!/usr/bin/env bash
# Runs a command with a throwaway PostgreSQL cluster on a free loopback port when PostgreSQL is
# installed, exporting QUILLORY_TEST_PG_URL for the storage and cluster tests, and removes the
# cluster afterwards. Without PostgreSQL the command runs alone and those tests skip.
set -euo pipefail
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$pgbin" ] || [ ! -x "$pgbin/initdb" ]; then
    exec "$@"
fi

owner=$(id -un)
run_as=()
if [ "$(id -u)" -eq 0 ]; then
    # PostgreSQL refuses to run as root.
    owner=postgres
    id "$owner" >/dev/null 2>&1 || useradd --system --no-create-home "$owner"
    run_as=(runuser -u "$owner" --)
fi

dir=$(mktemp -d /tmp/quillory-pg.XXXXXX)
chown "$owner" "$dir"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
pwfile="$dir/pw"
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
printf '%s\n' "$password" >"$pwfile"
chown "$owner" "$pwfile"

cleanup() {
    "${run_as[@]}" "$pgbin/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
    rm -rf "$dir"
}
trap cleanup EXIT

"${run_as[@]}" "$pgbin/initdb" -D "$dir/data" -U quillory --pwfile="$pwfile" -A scram-sha-256 >/dev/null
"${run_as[@]}" "$pgbin/pg_ctl" -D "$dir/data" -l "$dir/log" -w \
    -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$dir -c fsync=off" start >/dev/null
PGPASSWORD="$password" "$pgbin/createdb" -h 127.0.0.1 -p "$port" -U quillory quillory_test

export QUILLORY_TEST_PG_URL="postgresql://quillory:$password@127.0.0.1:$port/quillory_test"
"$@"
