#!/usr/bin/env bash
# Runs a command with a throwaway PostgreSQL cluster on a free loopback port when PostgreSQL is
# installed, exporting QUILLORY_TEST_PG_URL for the storage and cluster tests and
# QUILLORY_TEST_PG_CTL, a command taking "stop" or "start", for the tests that take the cluster
# away under a running service; removes the cluster afterwards. Without PostgreSQL the command
# runs alone and those tests skip.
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
# Tests need no durability from a throwaway cluster; QUILLORY_TEST_PG_FSYNC=on gives a benchmark the
# disk writes a real installation makes.
options="-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$dir -c fsync=${QUILLORY_TEST_PG_FSYNC:-off}"
"${run_as[@]}" "$pgbin/pg_ctl" -D "$dir/data" -l "$dir/log" -w -o "$options" start >/dev/null
PGPASSWORD="$password" "$pgbin/createdb" -h 127.0.0.1 -p "$port" -U quillory quillory_test

# Stops as an operator would (fast: sessions are ended) and starts again on the same port.
ctl="$dir/cluster-ctl"
pgctl=("${run_as[@]}" "$pgbin/pg_ctl" -D "$dir/data")
{
    echo '#!/usr/bin/env bash'
    echo 'case "${1:-}" in'
    echo "stop) exec $(printf '%q ' "${pgctl[@]}" -m fast -w stop) >/dev/null ;;"
    echo "start) exec $(printf '%q ' "${pgctl[@]}" -l "$dir/log" -w -o "$options" start) >/dev/null ;;"
    echo '*) echo "usage: $0 stop|start" >&2; exit 2 ;;'
    echo 'esac'
} >"$ctl"
chmod 755 "$ctl"
export QUILLORY_TEST_PG_CTL="$ctl"
export QUILLORY_TEST_PG_URL="postgresql://quillory:$password@127.0.0.1:$port/quillory_test"
"$@"
