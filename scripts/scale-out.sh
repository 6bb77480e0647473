#!/usr/bin/env bash
# Runs several update-server instances on one release folder behind nginx's stream module (TCP load
# balancing, least_conn). nginx passes each client connection to the instance with the fewest open ones and
# tries the next instance when one does not answer, so an instance can be stopped (or restarted with a new
# build) while clients keep updating.
#
#   scripts/scale-out.sh [--listen ADDRESS:PORT] [--instances N] [--work FOLDER] [--bin-dir DIR] RELEASE-FOLDER
#       [-- extra update-server options]
#
# --listen     where clients connect (default 127.0.0.1:8888): [Server] UpdateServer/UpdatePort of update.exe
# --instances  how many update-server instances (default 3), each on a port the system picks
# --work       folder for nginx.conf, nginx's logs and the instances' logs (default: a new temporary folder)
# --bin-dir    where update-server is (default: build/bin of this checkout, else update-server from PATH)
#
# Prints "instance I pid PID port PORT" per instance and "balancing on ADDRESS:PORT" once nginx accepts clients,
# then runs until it is stopped (Ctrl-C or SIGTERM), stopping the instances and nginx with it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

listen="127.0.0.1:8888"
instances=3
work=""
bin_dir="$root/build/bin"
while [ $# -gt 0 ]; do
    case "$1" in
    --listen) listen="$2"; shift 2 ;;
    --instances) instances="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --bin-dir) bin_dir="$2"; shift 2 ;;
    --help | -h) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    --) shift; break ;;
    -*) echo "scale-out: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) break ;;
    esac
done
[ $# -ge 1 ] || { echo "scale-out: expected a release folder (see --help)" >&2; exit 2; }
release="$1"
shift
[ "${1:-}" = "--" ] && shift

server="$bin_dir/update-server"
[ -x "$server" ] || server="$(command -v update-server || true)"
[ -n "$server" ] || { echo "scale-out: update-server not found (build it or give --bin-dir)" >&2; exit 1; }
module=/usr/lib/nginx/modules/ngx_stream_module.so
[ -f "$module" ] || { echo "scale-out: $module missing (install libnginx-mod-stream)" >&2; exit 1; }
[ -n "$work" ] || work="$(mktemp -d -t update-scale-out-XXXXXX)"
mkdir -p "$work"

pids=()
stop_all() {
    trap - EXIT INT TERM
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT
trap 'exit 0' INT TERM

upstreams=""
for i in $(seq 1 "$instances"); do
    fifo="$work/instance-$i.ready"
    rm -f "$fifo"
    mkfifo "$fifo"
    "$server" --host 127.0.0.1 --port 0 "$@" "$release" >"$fifo" 2>"$work/instance-$i.log" &
    pids+=("$!")
    if ! read -r line <"$fifo" || [[ "$line" != "listening on "* ]]; then
        echo "scale-out: instance $i did not start:" >&2
        cat "$work/instance-$i.log" >&2
        exit 1
    fi
    rm -f "$fifo"
    port="${line##*:}"
    echo "instance $i pid ${pids[-1]} port $port"
    # A refused connection marks the instance failed for 5 s; nginx tries the next one meanwhile.
    upstreams+="        server 127.0.0.1:$port max_fails=1 fail_timeout=5s;"$'\n'
done

cat >"$work/nginx.conf" <<CONF
load_module $module;
$( [ "$(id -u)" -eq 0 ] && echo "user root;" )
worker_processes auto;
worker_rlimit_nofile $(ulimit -Hn);
error_log $work/nginx-error.log;
pid $work/nginx.pid;
events { worker_connections 16384; }
stream {
    upstream update_servers {
        # Shared by all workers: the connection counts of least_conn and which instance has failed.
        zone update_servers 64k;
        least_conn;
$upstreams    }
    server {
        listen $listen backlog=4096;
        proxy_pass update_servers;
        proxy_connect_timeout 1s;
        # Clients send a heartbeat every 30 s; the instances close idle clients themselves.
        proxy_timeout 10m;
    }
}
CONF

/usr/sbin/nginx -c "$work/nginx.conf" -p "$work" -g "daemon off;" 2>>"$work/nginx-error.log" &
pids+=("$!")
host="${listen%:*}"
lport="${listen##*:}"
for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/$host/$lport") 2>/dev/null; then
        echo "balancing on $listen"
        wait "${pids[-1]}"
        exit 0
    fi
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.05
done
echo "scale-out: nginx did not start:" >&2
cat "$work/nginx-error.log" >&2
exit 1
