#!/usr/bin/env bash
# Peak resident set size of `glimra send` and `glimra get` for a 3-byte and a 10 MiB file, three
# runs each, against a daemon on a free loopback port whose cap takes the larger envelope, then of
# the same 3-byte round trip with a passphrase (its scrypt's 64 MiB). Prints one line per run:
# "<mode> <size> <KB>", the passphrase's as "<mode>-passphrase". Usage:
# bench/client_memory.sh [path/to/glimra]
set -euo pipefail

glimra="$(realpath "${1:-build/glimra}")"
work="$(mktemp -d)"
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A port in the dynamic range that nothing on loopback answers at.
while true; do
  port=$((49152 + RANDOM % 16000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
done
cat >"$work/glimra.json" <<JSON
{"port": "$port", "bind_address": "127.0.0.1", "storage_path": "uploads", "max_file_size": 30000000}
JSON
(cd "$work" && exec "$glimra" server -config glimra.json >"$work/daemon.out" 2>"$work/daemon.log") &
daemon_pid=$!
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done

mkdir -p "$work/send" "$work/get"
printf 'abc' >"$work/send/small.bin"
head -c 10485760 /dev/urandom >"$work/send/big.bin"

peak() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }

for file in small.bin big.bin; do
  for run in 1 2 3; do
    (cd "$work/send" && /usr/bin/time -v -o "$work/time.send" \
      "$glimra" send -file "$file" -host "http://127.0.0.1:$port" >"$work/send.out")
    id="$(sed -n 's/^ID:  //p' "$work/send.out")"
    key="$(sed -n 's/^KEY: //p' "$work/send.out")"
    (cd "$work/get" && /usr/bin/time -v -o "$work/time.get" \
      "$glimra" get -id "$id" -key "$key" -host "http://127.0.0.1:$port" >/dev/null)
    cmp -s "$work/send/$file" "$work/get/downloaded_$file" || { echo "round trip of $file differs" >&2; exit 1; }
    echo "send $file $(peak "$work/time.send")"
    echo "get $file $(peak "$work/time.get")"
  done
done

printf 'correct horse\n' >"$work/passphrase"
for run in 1 2 3; do
  (cd "$work/send" && /usr/bin/time -v -o "$work/time.send" \
    "$glimra" send -file small.bin -passphrase-file "$work/passphrase" \
    -host "http://127.0.0.1:$port" >"$work/send.out")
  id="$(sed -n 's/^ID:  //p' "$work/send.out")"
  key="$(sed -n 's/^KEY: //p' "$work/send.out")"
  rm -f "$work/get/downloaded_small.bin"
  (cd "$work/get" && /usr/bin/time -v -o "$work/time.get" \
    "$glimra" get -id "$id" -key "$key" -passphrase-file "$work/passphrase" \
    -host "http://127.0.0.1:$port" >/dev/null)
  cmp -s "$work/send/small.bin" "$work/get/downloaded_small.bin" ||
    { echo "round trip of small.bin with a passphrase differs" >&2; exit 1; }
  echo "send-passphrase small.bin $(peak "$work/time.send")"
  echo "get-passphrase small.bin $(peak "$work/time.get")"
done
