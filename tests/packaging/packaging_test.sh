#!/usr/bin/env bash
# What an operator gets from `make install` and `make package`, checked from the outside:
#   - `make install PREFIX=/usr/local DESTDIR=<tmp>` lays out exactly the expected files (contrib's
#     proxy configurations among the examples), and the installed program prints the project's
#     version;
#   - the man pages render without a single groff warning and name every settings key the daemon
#     reads;
#   - the bash completion, driven in bash through `complete` and `compgen`, offers the modes and
#     exactly the options each mode's usage lists;
#   - the systemd unit passes `systemd-analyze verify` (where systemd-analyze exists) and the rc.d
#     script passes `sh -n`;
#   - make run, make install and make package need none of the test bench: their packages hold
#     none of it, and their build tree configures without GoogleTest and Google Benchmark;
#   - `make package` gives glimra_<version>_<arch>.deb with the expected files, library
#     dependencies, conffile and paths, and lintian finds no error in it; unpacked into a
#     throwaway root, its program runs.
# Run by `make test` after the tests; as root or not, with nothing installed on the system itself.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/glimra-packaging.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
pass() { echo "ok: $1"; }
fail() {
  echo "FAIL: $1" >&2
  failures=$((failures + 1))
}
# Passes when the two texts are equal; otherwise shows both.
same() {
  local what=$1 expected=$2 actual=$3
  if [[ $expected == "$actual" ]]; then
    pass "$what"
  else
    fail "$what"
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") >&2 || true
  fi
}

version=$(sed -n 's/^project(glimra VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
[[ -n $version ]] || { echo "no project version in CMakeLists.txt" >&2; exit 1; }

# --- make install ---------------------------------------------------------------------------
stage=$work/stage
make -s -C "$repo" install PREFIX=/usr/local DESTDIR="$stage" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; exit 1; }
same "make install lays out the expected files" \
  "usr/local/bin/glimra
usr/local/etc/glimra/glimra.json
usr/local/lib/systemd/system/glimra.service
usr/local/share/bash-completion/completions/glimra
usr/local/share/doc/glimra/changelog.gz
usr/local/share/doc/glimra/copyright
usr/local/share/doc/glimra/examples/glimra-https.json
usr/local/share/doc/glimra/examples/haproxy/glimra.cfg
usr/local/share/doc/glimra/examples/nginx/glimra.conf
usr/local/share/man/man1/glimra.1.gz
usr/local/share/man/man5/glimra.json.5.gz" \
  "$(cd "$stage" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)"
same "the installed program prints the project version" "glimra $version" \
  "$("$stage/usr/local/bin/glimra" -version)"
same "the installed unit runs the installed program with the installed settings" \
  "LoadCredential=glimra.json:/usr/local/etc/glimra/glimra.json
ExecStart=/usr/local/bin/glimra server -config %d/glimra.json
LoadCredential=glimra-certificate.pem
LoadCredential=glimra-private-key.pem
ExecReload=/bin/kill -HUP \$MAINPID" \
  "$(grep -E '^(LoadCredential|ExecStart|ExecReload)=' "$stage/usr/local/lib/systemd/system/glimra.service")"
for example in nginx/glimra.conf haproxy/glimra.cfg; do
  if cmp -s "$repo/contrib/$example" "$stage/usr/local/share/doc/glimra/examples/$example"; then
    pass "the installed example $example is contrib's"
  else
    fail "the installed example $example is contrib's"
  fi
done
same "the installed settings are readable by owner and group only" "640" \
  "$(stat -c %a "$stage/usr/local/etc/glimra/glimra.json")"

# --- man pages ------------------------------------------------------------------------------
for page in man1/glimra.1.gz man5/glimra.json.5.gz; do
  warnings=$(zcat "$stage/usr/local/share/man/$page" | LC_ALL=C.UTF-8 groff -man -ww -z -Tutf8 2>&1)
  same "$page renders without groff warnings" "" "$warnings"
done
rendered=$(zcat "$stage/usr/local/share/man/man1/glimra.1.gz" | LC_ALL=C.UTF-8 groff -man -Tutf8 -P-cbou 2>/dev/null)
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES; do
  grep -q "^$section\$" <<<"$rendered" || fail "glimra(1) has no $section section"
done
settings=$(zcat "$stage/usr/local/share/man/man5/glimra.json.5.gz" | LC_ALL=C.UTF-8 groff -man -Tutf8 -P-cbou 2>/dev/null)
# Every key of the settings table has its entry in glimra.json(5) (the tests check the entries
# of the page's source against the table; this checks the installed page).
keys=$(grep -o '^    {{"[a-z_]*", "' "$repo/src/server/config.cpp" | sed 's/.*{{"\([a-z_]*\)".*/\1/')
[[ -n $keys ]] || fail "no settings keys found in src/server/config.cpp"
missing=""
for key in $keys; do
  grep -Eq "^ +$key \(" <<<"$settings" || missing+=" $key"
done
same "glimra.json(5) describes every settings key" "" "$missing"

# --- bash completion ------------------------------------------------------------------------
# Offers for the words of a command line whose last word is being completed, one per line, sorted.
complete_line() {
  bash --norc --noprofile -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}
    function=$(complete -p glimra | sed -n "s/.*-F \([^ ]*\) glimra$/\1/p")
    [[ -n $function ]] || { echo "no completion registered for glimra" >&2; exit 1; }
    "$function" glimra "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"
  ' complete "$stage/usr/local/share/bash-completion/completions/glimra" "$@" | LC_ALL=C sort
}
same "the modes and -version are offered first" "$(printf '%s\n' -version delete get send server)" \
  "$(complete_line glimra '')"
same "a started mode name is completed" "send
server" "$(complete_line glimra se)"
for mode in server send get delete; do
  # The options each mode defines, as its usage lists them: "  -name string", or "  -name" for a
  # flag.
  expected=$("$stage/usr/local/bin/glimra" "$mode" -h 2>&1 |
    sed -n 's/^  \(-[a-z][a-z-]*\)\( string\)\{0,1\}$/\1/p' | LC_ALL=C sort)
  [[ -n $expected ]] || fail "no options in the usage of $mode"
  same "the options of $mode match its usage" "$expected" "$(complete_line glimra "$mode" -)"
done
same "options are offered again after an option's value" "-host" \
  "$(complete_line glimra send -file notes.txt -h)"
mkdir "$work/files" && touch "$work/files/notes.txt" "$work/files/other.bin"
same "a path option completes file names" "$work/files/notes.txt" \
  "$(complete_line glimra send -file "$work/files/no")"
same "a value that is typed gets no offers" "" "$(complete_line glimra get -id '')"
same "a word that is no mode gets no offers" "" "$(complete_line glimra upload -)"

# --- service files --------------------------------------------------------------------------
if sh -n "$repo/build-release/packaging/rc.d/glimra"; then
  pass "the rc.d script is valid sh"
else
  fail "the rc.d script is valid sh"
fi

# --- what running needs ----------------------------------------------------------------------
# make run, make install and make package install only the build's own packages: none of the test
# bench, and the build tree they configure needs none of its libraries.
build_set=$(bash "$repo/scripts/install-deps.sh" --list build)
bench_in_build=""
for package in libgtest-dev libbenchmark-dev redis-server chromium chromium-driver firefox-esr \
  clang clang-tidy wrk systemd lintian python3-selenium; do
  if grep -qxF "$package" <<<"$build_set"; then bench_in_build+=" $package"; fi
done
same "the build's set of packages holds nothing of the test bench" "" "$bench_in_build"
if cmake -S "$repo" -B "$work/bare" -G Ninja -DGLIMRA_TESTS=OFF -DGLIMRA_BENCHMARKS=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  >"$work/bare.log" 2>&1; then
  pass "the build configures without GoogleTest and Google Benchmark"
  same "that build tree holds no tests" "Total Tests: 0" \
    "$(ctest --test-dir "$work/bare" -N | grep -o 'Total Tests: [0-9]*')"
else
  fail "the build configures without GoogleTest and Google Benchmark"
  cat "$work/bare.log" >&2
fi

# --- make package ---------------------------------------------------------------------------
make -s -C "$repo" package >"$work/package.log" 2>&1 || { cat "$work/package.log" >&2; exit 1; }
deb=$repo/build-release/glimra_${version}_$(dpkg --print-architecture).deb
if [[ ! -f $deb ]]; then
  fail "make package gives $(basename "$deb")"
  exit 1
fi
pass "make package gives $(basename "$deb")"
same "the package holds the expected files" \
  "./etc/glimra/glimra.json
./usr/bin/glimra
./usr/lib/systemd/system/glimra.service
./usr/share/bash-completion/completions/glimra
./usr/share/doc/glimra/changelog.gz
./usr/share/doc/glimra/copyright
./usr/share/doc/glimra/examples/glimra-https.json
./usr/share/doc/glimra/examples/haproxy/glimra.cfg
./usr/share/doc/glimra/examples/nginx/glimra.conf
./usr/share/man/man1/glimra.1.gz
./usr/share/man/man5/glimra.json.5.gz" \
  "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | LC_ALL=C sort)"
same "the settings are a conffile" "/etc/glimra/glimra.json" "$(dpkg-deb -I "$deb" conffiles)"
same "the packaged settings are root's, readable by owner and group only" \
  "-rw-r----- root/root" \
  "$(dpkg-deb -c "$deb" | awk '$6 == "./etc/glimra/glimra.json" {print $1, $2}')"
same "the package's name and version" "glimra $version" \
  "$(dpkg-deb -f "$deb" Package Version | sed 's/^[A-Za-z]*: //' | paste -sd' ')"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libssl3 libcurl4 libboost-json1.81.0 libstdc++6; do
  if tr ',' '\n' <<<"$depends" | awk '{print $1}' | grep -qxF "$library"; then
    pass "the package depends on $library"
  else
    fail "the package depends on $library (Depends: $depends)"
  fi
done

# Debian's own checker: any error fails (warnings and notes are shown, not counted).
if lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1; then
  pass "lintian finds no error in the package"
else
  fail "lintian finds no error in the package"
fi
cat "$work/lintian.log"
same "the package names its maintainer from the build's setting" \
  "glimra maintainers <maintainers@glimra.invalid>" "$(dpkg-deb -f "$deb" Maintainer)"

root=$work/root
dpkg -x "$deb" "$root"
set +e
help=$("$root/usr/bin/glimra" -h)
status=$?
set -e
same "the unpacked program runs: -h prints the help and exits 1" \
  "1 Glimra - Zero Knowledge Dead Drop" "$status $(head -1 <<<"$help")"
same "the unpacked program prints the project version" "glimra $version" \
  "$("$root/usr/bin/glimra" -version)"
unit=$root/usr/lib/systemd/system/glimra.service
same "the packaged unit runs the packaged program with the packaged settings" \
  "LoadCredential=glimra.json:/etc/glimra/glimra.json
ExecStart=/usr/bin/glimra server -config %d/glimra.json
LoadCredential=glimra-certificate.pem
LoadCredential=glimra-private-key.pem
ExecReload=/bin/kill -HUP \$MAINPID" \
  "$(grep -E '^(LoadCredential|ExecStart|ExecReload)=' "$unit")"
same "the packaged settings keep the items in the service's state directory" \
  '"storage_path": "/var/lib/glimra",' "$(grep -o '"storage_path": .*' "$root/etc/glimra/glimra.json")"
grep -q '^StateDirectory=glimra$' "$unit" || fail "the unit has no StateDirectory=glimra"
grep -q '^DynamicUser=yes$' "$unit" || fail "the unit has no DynamicUser=yes"

if command -v systemd-analyze >/dev/null; then
  # Verified as written but for the program's path, which points into the unpacked root, since
  # systemd-analyze wants the program to exist. Any output is a complaint.
  sed "s|^ExecStart=/usr/bin/glimra|ExecStart=$root/usr/bin/glimra|" "$unit" >"$work/glimra.service"
  complaints=$(systemd-analyze verify --man=no "$work/glimra.service" 2>&1) || complaints+=" (failed)"
  same "systemd-analyze verify accepts the unit" "" "$complaints"
else
  echo "skipped: systemd-analyze is not installed"
fi

if ((failures > 0)); then
  echo "packaging: $failures checks failed" >&2
  exit 1
fi
echo "packaging: all checks passed"
