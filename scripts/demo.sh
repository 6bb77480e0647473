#!/usr/bin/env bash
# The tool at work: builds everything, installs a small sample application under build/demo/, publishes
# version 1.1.0 on our TCP update server (update-server) and version 1.2.0 as an HTTP tree
# (update-publish, served by nginx), then runs "update.exe console" twice: the first run updates over
# TCP, the second, with the TCP server stopped, falls back to HTTP. Shows the JSON line, the files that
# changed and the end of update.log of each run. Leaves nothing running; safe to run again.
#   scripts/demo.sh           HTTP fallback over plain http
#   scripts/demo.sh --https   the same over HTTPS: a CA made on the spot, nginx with its certificate, [Update] CaFile
set -euo pipefail
scheme=http
case "${1:-}" in
"") ;;
--https) scheme=https ;;
*)
    echo "usage: scripts/demo.sh [--https]" >&2
    exit 2
    ;;
esac
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/build.sh"

bin="$root/build/bin"
demo="$root/build/demo"
app="$demo/app"
releases="$demo/releases"
web="$demo/web"
server_pid=""
nginx_pid=""

stop_servers() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
    server_pid=""
    nginx_pid=""
}
trap stop_servers EXIT

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Manifest lines "<md5>\t/<path>" of the given files, relative to the current folder.
manifest() {
    for f in "$@"; do printf '%s\t/%s\n' "$(md5sum "$f" | cut -d' ' -f1)" "$f"; done
}

# Every file of the installation with its digest, the tool's own work files aside.
fingerprint() {
    (cd "$app" && find . -type f ! -name '*.log' ! -name 'host-started.txt' ! -path './update/*Tmp*' \
        -printf '%P\n' | sort | xargs md5sum)
}

echo "== Sample installation in $app (version 1.0.0)"
rm -rf "$demo"
mkdir -p "$app/bin" "$app/update" "$releases" "$web"
cp "$bin/update.exe" "$bin/update-helper" "$app/"
cat > "$app/host.sh" <<'HOST'
#!/bin/sh
# The sample application: it only records that it was started.
echo "host program started $(date '+%H:%M:%S')" >> "$(dirname "$0")/host-started.txt"
HOST
chmod +x "$app/host.sh"
echo "core library 1.0.0" > "$app/bin/core.dll"
echo "Sample application 1.0.0" > "$app/readme.txt"
printf '[Version]\nVersion=1.0.0\nFolder=1.0.0\n' > "$app/update/update.ini"
(cd "$app" && manifest bin/core.dll readme.txt > md5.txt)
tcp_port="$(free_port)"
http_port="$(free_port)"
ca_setting=""
tls=""
if [ "$scheme" = https ]; then
    # A CA of the demo's own and a certificate for 127.0.0.1 signed by it; update.exe trusts the CA through
    # [Update] CaFile, beside the system's CAs.
    tls="$demo/tls"
    mkdir -p "$tls"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tls/ca.key" \
        -out "$tls/ca.pem" -days 2 -subj "/CN=update.exe demo CA" 2> /dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tls/server.key" \
        -out "$tls/server.csr" -subj "/CN=127.0.0.1" 2> /dev/null
    printf 'subjectAltName=IP:127.0.0.1\n' > "$tls/server.ext"
    openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
        -out "$tls/server.pem" -days 2 -extfile "$tls/server.ext" 2> /dev/null
    cp "$tls/ca.pem" "$app/demo-ca.pem"
    ca_setting="CaFile=demo-ca.pem"
fi
cat > "$app/system.cfg" <<CFG
[Update]
URL=$scheme://127.0.0.1:$http_port/app/
$ca_setting
HostExe=host.sh
UpdateExe=update.exe
UpdateHelperExe=update-helper
HttpEnable=true

[Server]
UpdateServer=127.0.0.1
UpdatePort=$tcp_port

[General]
Version=1.0.0

[Paths]
Temp=UpdateTmp/
Backup=Backup/
Log=

[Project]
Name=Sample
Type=1
CFG
before="$(fingerprint)"

echo "== Release 1.1.0 on update-server (TCP, port $tcp_port)"
tcp="$releases/tcp/1"
mkdir -p "$tcp/1.0.0" "$tcp/1.1.0/bin" "$tcp/1.1.0/plugins"
cp -r "$app/bin" "$app/readme.txt" "$tcp/1.0.0/"
echo "core library 1.1.0" > "$tcp/1.1.0/bin/core.dll"
echo "Sample application 1.0.0" > "$tcp/1.1.0/readme.txt"
echo "new plug-in 1.1.0" > "$tcp/1.1.0/plugins/extra.dll"
printf '[Version]\nVersion=1.1.0\nFolder=1.1.0\n' > "$tcp/1.1.0/update.ini"
(cd "$tcp/1.1.0" && manifest bin/core.dll plugins/extra.dll readme.txt > md5.txt)
echo "1.1.0" > "$tcp/latest.txt"
"$bin/update-server" --port "$tcp_port" "$releases/tcp" > "$demo/update-server.out" 2> "$demo/update-server.err" &
server_pid=$!
for _ in $(seq 50); do grep -q "listening on" "$demo/update-server.out" 2>/dev/null && break; sleep 0.1; done
cat "$demo/update-server.out"

# Runs update.exe console, shows its JSON line and exit code, waits for the host program, shows what changed.
run_update() {
    local starts_before=0 rc=0
    [ -f "$app/host-started.txt" ] && starts_before="$(wc -l < "$app/host-started.txt")"
    (cd "$app" && QT_QPA_PLATFORM=offscreen timeout 120 ./update.exe console > "$demo/console.out" 2>&1) || rc=$?
    echo "JSON line: $(grep '^{' "$demo/console.out" | tail -n 1)"
    echo "exit code: $rc"
    for _ in $(seq 100); do
        [ -f "$app/host-started.txt" ] && [ "$(wc -l < "$app/host-started.txt")" -gt "$starts_before" ] && break
        sleep 0.1
    done
    [ -f "$app/host-started.txt" ] && tail -n 1 "$app/host-started.txt"
    local after changes
    after="$(fingerprint)"
    changes="$(diff <(echo "$before") <(echo "$after") | grep '^[<>]' | sed 's/^</  before:/; s/^>/  after: /' || true)"
    echo "-- files that changed:"
    echo "${changes:-  (none)}"
    before="$after"
    echo "-- end of update.log:"
    tail -n 12 "$app/update.log" | tr -d '\r'
}

echo
echo "== update.exe console (TCP)"
run_update
stop_servers

echo
echo "== Release 1.2.0 published with update-publish, served by nginx (${scheme^^}, port $http_port)"
mkdir -p "$releases/http"
cp -r "$app/bin" "$app/plugins" "$app/readme.txt" "$releases/http/" 2>/dev/null || cp -r "$app/bin" "$app/readme.txt" "$releases/http/"
echo "core library 1.2.0" > "$releases/http/bin/core.dll"
echo "Sample application 1.2.0" > "$releases/http/readme.txt"
"$bin/update-publish" "$releases/http" 1.2.0 "$web/app"
mkdir -p "$demo/nginx"
cat > "$demo/nginx/nginx.conf" <<NGINX
error_log $demo/nginx/error.log;
pid $demo/nginx/nginx.pid;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $demo/nginx/body;
    proxy_temp_path $demo/nginx/proxy;
    fastcgi_temp_path $demo/nginx/fastcgi;
    uwsgi_temp_path $demo/nginx/uwsgi;
    scgi_temp_path $demo/nginx/scgi;
    server {
        listen 127.0.0.1:$http_port${tls:+ ssl};
        ${tls:+ssl_certificate $tls/server.pem; ssl_certificate_key $tls/server.key;}
        root $web;
        location / { }
    }
}
NGINX
/usr/sbin/nginx -p "$demo/nginx" -c "$demo/nginx/nginx.conf" -g 'daemon off; master_process off;' &
nginx_pid=$!
for _ in $(seq 50); do
    curl -sf ${tls:+--cacert "$tls/ca.pem"} "$scheme://127.0.0.1:$http_port/app/update.ini" > /dev/null && break
    sleep 0.1
done

echo
echo "== update.exe console (TCP server stopped: ${scheme^^})"
run_update
echo
echo "Demo folder: $demo"
