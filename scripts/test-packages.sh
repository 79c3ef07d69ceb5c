#!/usr/bin/env bash
# Makes the two Debian packages from a build folder already built (default: build), checks them with
# lintian, desktop-file-validate and appstreamcli, installs them, runs the installed service the
# way its unit does on a free port, upgrades it, purges both and checks what is left. Needs root;
# leaves the machine as it found it, apart from the system user (Debian keeps those).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "test-packages.sh installs packages: run it as root" >&2; exit 1; }
if dpkg-query -W quillory quillory-server >/dev/null 2>&1; then
    echo "quillory or quillory-server is installed already; purge them first" >&2
    exit 1
fi

work=$(mktemp -d /tmp/quillory-packages.XXXXXX)
stubs="$work/stubs"
stubbed=""
made_run_systemd=""
server=""
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
    dpkg --purge quillory quillory-server >/dev/null 2>&1 || true
    rm -rf /var/lib/quillory-server
    if [ -n "$stubbed" ]; then
        rmdir /run/systemd/system
        [ -z "$made_run_systemd" ] || rmdir /run/systemd
    fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

echo "-- building the packages"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >/dev/null)
client=$(ls "$build"/packages/quillory_*.deb)
service=$(ls "$build"/packages/quillory-server_*.deb)
version=$(dpkg-deb -f "$client" Version)
dpkg-deb -f "$service" Depends | grep -q 'libqt6core6' || fail "no shared library dependencies computed"

echo "-- lintian"
lintian --fail-on error,warning "$client" "$service"

echo "-- installing"
# Without a running systemd the maintainer scripts would skip starting the unit; stand-ins record
# what they ask systemd for, so the start, the restart on upgrade and the stop on removal are checked.
if [ ! -d /run/systemd/system ]; then
    mkdir -p "$stubs"
    printf '#!/bin/sh\necho "deb-systemd-invoke $*" >>%s/systemd.log\n' "$work" >"$stubs/deb-systemd-invoke"
    # Enabling (systemctl preset on a first installation) works on the files alone.
    cat >"$stubs/systemctl" <<STUB
#!/bin/sh
echo "systemctl \$*" >>$work/systemd.log
case " \$* " in *" preset "*|*" enable "*|*" disable "*|*" is-enabled "*) exec /bin/systemctl --root=/ "\$@" ;; esac
STUB
    chmod 755 "$stubs/deb-systemd-invoke" "$stubs/systemctl"
    [ -d /run/systemd ] || made_run_systemd=yes
    mkdir -p /run/systemd/system
    stubbed=yes
    export PATH="$stubs:$PATH"
fi
dpkg -i "$client" "$service" || apt-get -f install -y -q --no-install-recommends
dpkg-query -W -f='${Status}\n' quillory quillory-server | grep -vq 'install ok installed' &&
    fail "the packages are not installed"
[ -z "$stubbed" ] || grep -q '^deb-systemd-invoke start quillory-server.service' "$work/systemd.log" ||
    fail "the service was not started on installation"
[ -L /etc/systemd/system/multi-user.target.wants/quillory-server.service ] || fail "the unit is not enabled"
id quillory >/dev/null || fail "no system user"
[ "$(stat -c %U:%a /var/lib/quillory-server)" = quillory:700 ] || fail "the data folder is not the user's alone"

echo "-- the installed files"
[ "$(QT_QPA_PLATFORM=offscreen quillory --version)" = "quillory $version" ] || fail "quillory --version"
[ "$(quillory-server --version)" = "quillory-server $version" ] || fail "quillory-server --version"
desktop-file-validate /usr/share/applications/org.quillory.Quillory.desktop
appstreamcli validate --no-net /usr/share/metainfo/org.quillory.Quillory.metainfo.xml
for size in 16 24 32 48 64 128 256; do
    [ -s "/usr/share/icons/hicolor/${size}x${size}/apps/org.quillory.Quillory.png" ] || fail "no ${size}px icon"
done
for page in man1/quillory.1.gz man8/quillory-server.8.gz; do
    [ "$(gzip -dc "/usr/share/man/$page" | head -c 3)" = '.\"' ] || fail "no manual page $page"
done
gzip -dc /usr/share/man/man8/quillory-server.8.gz | grep -q 'from\\-data\\-dir' || fail "migrate is not in the manual"
# Every setting of the shipped configuration is one the service reads, and the manual describes it.
manual=$(gzip -dc /usr/share/man/man8/quillory-server.8.gz)
sed -n 's/^; \([a-z_]*\) =.*/\1/p' /etc/quillory-server/quillory-server.ini >"$work/keys"
[ "$(wc -l <"$work/keys")" -gt 20 ] || fail "the configuration lists too few settings"
while read -r key; do
    flag=$(printf -- '--%s' "$key" | tr _ -)
    grep -qF -- "$(printf '%s' "$flag" | sed 's/-/\\-/g')" <<<"$manual" || fail "$flag is not in the manual"
done <"$work/keys"
sed 's/^; \([a-z_]* =\)/\1/' /etc/quillory-server/quillory-server.ini >"$work/all-set.ini"
quillory-server user list --config "$work/all-set.ini" --data-dir "$work/settings" >/dev/null ||
    fail "the service does not read every setting of its configuration"

echo "-- running the service as its unit does"
unit=/lib/systemd/system/quillory-server.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
user=$(sed -n 's/^User=//p' "$unit")
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
read -r -a command <<<"$exec_start"
# "init" with the unit's configuration and data folder, then "serve" exactly as ExecStart says.
runuser -u "$user" -- "${command[0]}" init "${command[@]:2}" >/dev/null
(umask 0077 && exec runuser -u "$user" -- "${command[@]}" --port "$port" 2>"$work/service.log") &
server=$!
for _ in $(seq 1 100); do
    curl -fsS "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
    kill -0 "$server" 2>/dev/null || { cat "$work/service.log" >&2; fail "the service did not start"; }
    sleep 0.1
done
curl -fsS "http://127.0.0.1:$port/healthz" >/dev/null || fail "/healthz"
# The password goes from init's private file to the request body without a command line.
python3 - /var/lib/quillory-server/first-login.txt <<'PY' >"$work/login.json"
import json, re, sys
text = open(sys.argv[1]).read()
print(json.dumps({"email": re.search(r"E-mail:\s*(\S+)", text).group(1),
                  "password": re.search(r"Password:\s*(\S+)", text).group(1)}))
PY
curl -fsS -H 'Content-Type: application/json' --data-binary "@$work/login.json" \
    "http://127.0.0.1:$port/api/auth/native-login" | grep -q '"token"' || fail "sign-in with init's account"
kill "$server"
wait "$server" || true
server=""

echo "-- upgrading with an edited configuration"
ini=/etc/quillory-server/quillory-server.ini
sed -i 's/^; version_retention = 50$/version_retention = 40/' "$ini"
grep -q '^version_retention = 40$' "$ini" || fail "could not edit the configuration"
dpkg-deb -R "$service" "$work/next"
sed -i "s/^Version: .*/Version: $version.1/" "$work/next/DEBIAN/control"
dpkg-deb -b "$work/next" "$work/quillory-server-next.deb" >/dev/null
: >"$work/systemd.log"
dpkg -i "$work/quillory-server-next.deb" </dev/null
[ "$(dpkg-query -W -f='${Version}' quillory-server)" = "$version.1" ] || fail "the upgrade was not installed"
grep -q '^version_retention = 40$' "$ini" || fail "the upgrade dropped the configuration edit"
[ -z "$stubbed" ] || grep -q '^deb-systemd-invoke restart quillory-server.service' "$work/systemd.log" ||
    fail "the service was not restarted on upgrade"

echo "-- purging"
: >"$work/systemd.log"
dpkg --purge quillory quillory-server
[ -z "$stubbed" ] || grep -q '^deb-systemd-invoke stop quillory-server.service' "$work/systemd.log" ||
    fail "the service was not stopped on removal"
left=()
for path in /usr/bin/quillory /usr/bin/quillory-server /etc/quillory-server "$unit" \
    /etc/systemd/system/multi-user.target.wants/quillory-server.service /usr/lib/sysusers.d/quillory-server.conf \
    /usr/share/doc/quillory /usr/share/doc/quillory-server /usr/share/man/man8/quillory-server.8.gz \
    /usr/share/applications/org.quillory.Quillory.desktop /var/lib/systemd/deb-systemd-helper-enabled/quillory-server.service.dsh-also; do
    [ -e "$path" ] && left+=("$path")
done
[ ${#left[@]} -eq 0 ] || fail "left after purge: ${left[*]}"
[ -f /var/lib/quillory-server/quillory.db ] || fail "purge removed the data"
echo "packages: all checks passed"
