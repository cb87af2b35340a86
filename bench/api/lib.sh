# Shared by the API benchmark scripts (sourced, not run): a work directory removed on exit with
# every server the script started, and nginx serving one static JSON file on a UNIX socket.
#
#   bench_work_dir PARENT NAME   sets `work` to a new directory PARENT/NAME-XXXXXX
#   bench_started PID SIGNAL     stops PID with SIGNAL on exit (kestrane: HUP; nginx: TERM,
#                                since HUP only makes nginx reload)
#   bench_start_nginx FILE       serves FILE for every path on $work/nginx.sock with NGINX_WORKERS
#                                workers (default auto, one per core, as an operator runs it)
#   bench_nginx_workers          prints that setting and the worker processes nginx runs
#   bench_ext4_image PARENT MB   mounts a new ext4 file system with a journal, made in an image
#                                file under PARENT, and sets `mounted` to it (root only; it is
#                                unmounted and removed on exit)
#   bench_describe_fs DIR        prints DIR's file system type, and for ext4 whether it journals
#   bench_require PROGRAM... -- TOOL...
#                                exits unless each PROGRAM is built and each TOOL installed
#   bench_copy_task DB COUNT     grows the store DB to COUNT copies of its task 1

bench_servers=()
bench_cleanup() {
  local entry
  for entry in "${bench_servers[@]}"; do
    kill "-${entry#*:}" "${entry%%:*}" 2>/dev/null || true
    wait "${entry%%:*}" 2>/dev/null || true
  done
  if [ -n "${work:-}" ]; then rm -rf "$work"; fi
  if [ -n "${bench_image:-}" ]; then
    umount "$mounted" 2>/dev/null || true
    rmdir "$mounted" 2>/dev/null || true
    rm -f "$bench_image"
  fi
}

bench_ext4_image() {
  bench_image=$(mktemp "$1/kestrane-ext4-XXXXXX.img")
  mounted=$(mktemp -d /mnt/kestrane-bench-XXXXXX 2>/dev/null || mktemp -d)
  trap bench_cleanup EXIT
  truncate -s "${2}M" "$bench_image"
  mkfs.ext4 -q -F "$bench_image"
  mount -o loop "$bench_image" "$mounted"
}

bench_describe_fs() {
  local type device
  type=$(df --output=fstype "$1" | tail -1)
  device=$(basename "$(df --output=source "$1" | tail -1)")
  if [ "$type" = ext4 ] && [ -d "/proc/fs/ext4/$device" ]; then
    # The kernel lists each journal it runs in /proc/fs/jbd2, as <device>-<journal inode>.
    if compgen -G "/proc/fs/jbd2/$device-*" >/dev/null; then
      type="$type with a journal"
    else
      type="$type without a journal"
    fi
  fi
  echo "$type"
}

bench_work_dir() {
  work=$(mktemp -d "$1/$2-XXXXXX")
  trap bench_cleanup EXIT
}

bench_started() { bench_servers+=("$1:$2"); }

bench_start_nginx() {
  local file=$1 workers=${NGINX_WORKERS:-auto}
  chmod 755 "$work"  # nginx's workers may run as another user and read the document
  chmod 644 "$file"
  mkdir -p "$work/tmp"
  cat >"$work/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  keepalive_requests 10000000;
  keepalive_timeout 30s;
  server {
    listen unix:$work/nginx.sock;
    root $(dirname "$file");
    location / { default_type application/json; rewrite ^ /$(basename "$file") break; }
  }
}
CONF
  nginx -e "$work/error.log" -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
  nginx_master=$!
  bench_started $nginx_master TERM
  bench_wait_socket "$work/nginx.sock" nginx
}

bench_nginx_workers() { echo "${NGINX_WORKERS:-auto} ($(pgrep -c -P "$nginx_master") processes)"; }

# Waits up to 10 s for a socket file to appear.
bench_wait_socket() {
  local _
  for _ in $(seq 100); do
    [ -S "$1" ] && return 0
    sleep 0.1
  done
  echo "$2 did not start" >&2
  return 1
}

bench_require() {
  local program
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    [ -x "$1" ] || { echo "missing $1: build with -DKESTRANE_BENCHMARKS=ON" >&2; exit 1; }
    shift
  done
  [ $# -gt 0 ] && shift
  for program in "$@"; do
    command -v "$program" >/dev/null || { echo "$program not found: run scripts/install-deps" >&2; exit 1; }
  done
}

# In one transaction, beside the running service.
bench_copy_task() {
  sqlite3 "$1" >/dev/null <<SQL
PRAGMA busy_timeout = 10000;
INSERT INTO tasks (requestor_id, description, cmd, env, timeout, concurrency_rules, status, created, updated)
  SELECT requestor_id, description, cmd, env, timeout, concurrency_rules, status, created, updated
  FROM tasks, generate_series(2, $2) WHERE tasks.id = 1;
SQL
}
