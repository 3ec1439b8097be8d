#!/usr/bin/env bash
# The daemon behind the reverse proxies of contrib/, each over TLS with a certificate of a private
# CA made here, the daemon bound to loopback. Through nginx (contrib/nginx/glimra.conf) and then
# haproxy (contrib/haproxy/glimra.cfg), with the placeholders filled in:
#   - `glimra send` of a 10 MiB file and `glimra get` of it, trusting the CA by SSL_CERT_FILE, give
#     the file back; a second take of the drop is 404 (no copy answers it);
#   - GET / is the page;
#   - a recipient that reads part of a large drop and hangs up is a take cut short for the daemon
#     (its /metrics count a failed take, not a taken one);
#   - nginx buffers no body, of an upload or a take, to a temp file;
#   - HEAD of /download/ID reaches the daemon as HEAD (405), and the drop is taken afterwards.
# Usage: proxy_test.sh GLIMRA. Exits 77 (skipped) when nginx or haproxy is not installed.
set -euo pipefail

glimra=$1
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
PATH=$PATH:/usr/sbin:/sbin
for tool in nginx haproxy openssl curl python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/glimra-proxy.XXXXXX")
pids=()
# Ends what this script started, by pid, also when a check fails half-way.
cleanup() {
  local pid
  for pid in "${pids[@]}"; do stop "$pid"; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

failures=0
pass() { echo "ok: $1"; }
fail() {
  echo "FAIL: $1" >&2
  failures=$((failures + 1))
}
check() {
  local what=$1 expected=$2 actual=$3
  if [[ $expected == "$actual" ]]; then
    pass "$what"
  else
    fail "$what: expected $expected, got $actual"
  fi
}

# SIGTERM, then SIGKILL if the process is still there after 10 s.
stop() {
  local pid=$1 tries
  kill "$pid" 2>/dev/null || return 0
  for ((tries = 0; tries < 100; tries++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Polls a command every 0.1 s for up to 20 s while process `pid` lives.
await() {
  local what=$1 pid=$2 tries
  shift 2
  for ((tries = 0; tries < 200; tries++)); do
    if "$@"; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$what exited" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "$what: timed out" >&2
  return 1
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# --- a private CA and a certificate for 127.0.0.1 and localhost -----------------------------
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=glimra test CA" -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$work/san.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/san.ext" -out "$work/server.pem" 2>/dev/null
cat "$work/server.pem" "$work/server.key" >"$work/server-with-key.pem"
tls=(--cacert "$work/ca.pem")

# --- the daemon, on loopback, with the page and its admin listener ---------------------------
daemon_port=$(free_port)
admin_port=$(free_port)
mkdir "$work/store"
cat >"$work/glimra.json" <<EOF
{"port": "$daemon_port", "bind_address": "127.0.0.1", "storage_path": "$work/store",
 "max_file_size": 41943040, "retention": "1h", "web": true,
 "admin_address": "127.0.0.1:$admin_port",
 "trusted_addresses": ["127.0.0.1"], "forwarded_address_header": "X-Forwarded-For"}
EOF
: >"$work/daemon.log"
"$glimra" server -config "$work/glimra.json" >"$work/daemon.log" 2>&1 &
daemon_pid=$!
pids+=("$daemon_pid")
await "the daemon" "$daemon_pid" grep -q "Health and metrics on" "$work/daemon.log"

# The daemon's count of takes with the given outcome.
takes() {
  curl -sS "http://127.0.0.1:$admin_port/metrics" |
    sed -n "s/^glimra_takes_total{outcome=\"$1\"} //p"
}
# Whether the count of takes with outcome $1 is above $2.
takes_above() { (($(takes "$1") > $2)); }

# Uploads a file as it is (the daemon stores any body) and prints the drop's id.
upload() {
  curl -sS --fail "${tls[@]}" --data-binary "@$2" "$1/upload"
}

head -c 10485760 /dev/urandom >"$work/ten.bin"
# 40 MB: about twice what the socket buffers between the daemon and the recipient can grow to
# (net.ipv4.tcp_rmem and tcp_wmem, 6 and 4 MiB at most by default, on either side of the proxy).
# Larger than the proxies take, it is uploaded to the daemon directly (the cap above allows it).
head -c 30000000 /dev/urandom | base64 -w0 >"$work/large.txt"
echo "small drop" >"$work/small.txt"

# Every check, through the proxy at `url`.
through() {
  local name=$1 url=$2 out id key status failed taken
  export SSL_CERT_FILE=$work/ca.pem
  unset SSL_CERT_DIR

  out=$("$glimra" send -file "$work/ten.bin" -host "$url" 2>&1) || true
  id=$(sed -n 's/^ID:  //p' <<<"$out")
  key=$(sed -n 's/^KEY: //p' <<<"$out")
  mkdir "$work/got-$name"
  if [[ -n $id ]] && (cd "$work/got-$name" && "$glimra" get -id "$id" -key "$key" -host "$url" \
    >"$work/get-$name.log" 2>&1) && cmp -s "$work/ten.bin" "$work/got-$name/downloaded_ten.bin"
  then
    pass "$name: a 10 MiB file goes through glimra send and glimra get"
  else
    fail "$name: a 10 MiB file goes through glimra send and glimra get"
    printf '%s\n' "$out" >&2
    cat "$work/get-$name.log" >&2 || true
  fi
  check "$name: a second take of it is 404" 404 \
    "$(curl -sS "${tls[@]}" -o /dev/null -w '%{http_code}' "$url/download/$id")"

  status=$(curl -sS "${tls[@]}" -o "$work/page-$name.html" -w '%{http_code}' "$url/")
  if [[ $status == 200 ]] && grep -q "<title>Glimra dead drop</title>" "$work/page-$name.html"; then
    pass "$name: GET / is the page"
  else
    fail "$name: GET / is the page (status $status)"
  fi

  id=$(curl -sS --fail --data-binary "@$work/large.txt" "http://127.0.0.1:$daemon_port/upload")
  failed=$(takes failed)
  taken=$(takes taken)
  # The recipient reads 1 MiB of the reply, stalls for a second, and hangs up (curl ends on the
  # closed pipe). A proxy that buffers reads the whole drop in that second; one that streams
  # cannot.
  curl -sS "${tls[@]}" "$url/download/$id" 2>/dev/null |
    { head -c 1048576 >/dev/null; sleep 1; } || true
  if await "$name: the take cut short" "$daemon_pid" takes_above failed "$failed"; then
    pass "$name: a recipient that hangs up is a take cut short for the daemon"
  else
    fail "$name: a recipient that hangs up is a take cut short for the daemon"
  fi
  check "$name: the daemon did not count it as taken" "$taken" "$(takes taken)"

  id=$(upload "$url" "$work/small.txt")
  check "$name: HEAD of a drop reaches the daemon as HEAD" 405 \
    "$(curl -sS "${tls[@]}" -I -o /dev/null -w '%{http_code}' "$url/download/$id")"
  check "$name: the drop is taken after the HEAD" "small drop" \
    "$(curl -sS "${tls[@]}" "$url/download/$id")"
}

# --- nginx -----------------------------------------------------------------------------------
nginx_port=$(free_port)
mkdir "$work/nginx"
# The contrib file with its placeholders filled in, listening on loopback only.
sed -e "s|@SERVER_NAME@|localhost|" -e "s|@CERTIFICATE@|$work/server.pem|" \
  -e "s|@CERTIFICATE_KEY@|$work/server.key|" \
  -e "s|server 127.0.0.1:8080;|server 127.0.0.1:$daemon_port;|" \
  -e "s|listen 443 ssl;|listen 127.0.0.1:$nginx_port ssl;|" -e "/listen \[::\]:443 ssl;/d" \
  "$repo/contrib/nginx/glimra.conf" >"$work/nginx/glimra.conf"
if [[ $(grep -c "@\|:8080;\|listen 443\|\[::\]" "$work/nginx/glimra.conf") != 0 ]]; then
  echo "contrib/nginx/glimra.conf no longer has the lines this test fills in" >&2
  exit 1
fi
# Its own prefix, logs, pid and temp directories; in the foreground.
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
user root;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 64; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/client_temp;
  proxy_temp_path $work/nginx/proxy_temp;
  fastcgi_temp_path $work/nginx/fastcgi_temp;
  uwsgi_temp_path $work/nginx/uwsgi_temp;
  scgi_temp_path $work/nginx/scgi_temp;
  include $work/nginx/glimra.conf;
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
pids+=("$nginx_pid")
await "nginx" "$nginx_pid" \
  curl -s "${tls[@]}" -o /dev/null "https://127.0.0.1:$nginx_port/limits.json"
through nginx "https://127.0.0.1:$nginx_port"
# nginx unlinks a temp file as it makes it, but logs each body it buffers to one (a warning).
check "nginx: no body went to a temp file" 0 \
  "$(grep -c "buffered to a temporary file" "$work/nginx/error.log" || true)"
check "nginx: nothing stays in its temp directories" 0 \
  "$(find "$work/nginx" -path "*_temp/*" -type f | wc -l)"
stop "$nginx_pid"

# --- haproxy ---------------------------------------------------------------------------------
haproxy_port=$(free_port)
sed -e "s|@CERTIFICATE_PEM@|$work/server-with-key.pem|" \
  -e "s|server daemon 127.0.0.1:8080|server daemon 127.0.0.1:$daemon_port|" \
  -e "s|bind :443 |bind 127.0.0.1:$haproxy_port |" -e "/bind :::443 /d" \
  "$repo/contrib/haproxy/glimra.cfg" >"$work/haproxy.cfg"
if [[ $(grep -c "@\|:8080\|:443 " "$work/haproxy.cfg") != 0 ]]; then
  echo "contrib/haproxy/glimra.cfg no longer has the lines this test fills in" >&2
  exit 1
fi
haproxy -db -f "$work/haproxy.cfg" 2>"$work/haproxy.log" &
haproxy_pid=$!
pids+=("$haproxy_pid")
await "haproxy" "$haproxy_pid" \
  curl -s "${tls[@]}" -o /dev/null "https://127.0.0.1:$haproxy_port/limits.json"
through haproxy "https://127.0.0.1:$haproxy_port"
stop "$haproxy_pid"

if ((failures > 0)); then
  echo "$failures check(s) failed; the daemon's log:" >&2
  cat "$work/daemon.log" >&2
  exit 1
fi
echo "all checks passed"
