#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks it as a user would
# meet it: its dependencies (derived by dpkg-shlibdeps), its files, every
# installed program's version and help, and the main job end to end with the
# installed programs: a receiver, `enroll --key-file -`, `once`. Also checks
# that `cmake --install --prefix` points the systemd unit at that prefix.
#
#   bash scripts/package-test.sh [BUILD_DIR]      default build
#
# The package is unpacked into a temporary root with `dpkg -x`, which touches
# nothing on the machine. Under CI (CI=true) it is also installed for real
# with dpkg, when that is allowed, and removed again afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=$(cd "${1:-build}" && pwd)

fail() { echo "package test: $*" >&2; exit 1; }
step() { printf '==> %s\n' "$*" >&2; }

work=$(mktemp -d)
receiver_pid=
installed=
cleanup() {
  if [[ -n $receiver_pid ]]; then kill "$receiver_pid" 2> /dev/null || true; wait "$receiver_pid" 2> /dev/null || true; fi
  if [[ -n $installed ]]; then "${sudo_cmd[@]}" dpkg -r corvane-agent > /dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo -n); fi

step "building the package (cpack -G DEB)"
cmake --build "$build" > /dev/null
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB > "$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$build"/packages/corvane-agent_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one .deb in $build/packages"
deb=${debs[0]}
echo "package: $deb ($(stat -c %s "$deb") bytes)"

step "checking its control fields and files"
version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
echo "Version: $version"
echo "Depends: $depends"
[[ $version == 0.1.0 ]] || fail "package version $version"
for lib in libc6 libstdc++6 libcurl4 libssl3 libdeflate0 libsqlite3-0 libpq5 libsimdjson; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' | sort > "$work/files"
for f in /usr/bin/corvane-agent /usr/bin/corvane-cron /usr/bin/corvane-receiver \
         /usr/share/man/man1/corvane-agent.1.gz /usr/share/man/man1/corvane-cron.1.gz \
         /usr/share/man/man1/corvane-receiver.1.gz /usr/lib/systemd/user/corvane-agent.service \
         /usr/share/doc/corvane-agent/README.md /usr/share/doc/corvane-agent/LICENSE \
         /usr/share/doc/corvane-agent/copyright /usr/share/doc/corvane-agent/crontab.example \
         /usr/share/corvane-agent/pricing.txt; do
  grep -qx "$f" "$work/files" || fail "the package lacks $f"
done
if grep -Eq '/(include|lib/.*\.a$)|_test$|_bench$|corvane-sample' "$work/files"; then
  fail "the package holds build-only files: $(grep -E '/(include|lib/.*\.a$)|_test$|_bench$|corvane-sample' "$work/files")"
fi

root=$work/root
dpkg -x "$deb" "$root"
bin=$root/usr/bin
if [[ ${CI:-} == true ]] && "${sudo_cmd[@]}" true 2> /dev/null; then
  step "installing it with dpkg -i (CI)"
  "${sudo_cmd[@]}" dpkg -i "$deb" > /dev/null
  installed=1
  bin=/usr/bin
fi
grep -qx 'ExecStart=/usr/bin/corvane-agent run' "$root/usr/lib/systemd/user/corvane-agent.service" ||
  fail "the unit does not run /usr/bin/corvane-agent"
for page in "$root"/usr/share/man/man1/*.1.gz; do
  warnings=$(zcat "$page" | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1 || true)
  [[ -z $warnings ]] || fail "$(basename "$page"): $warnings"
done

step "running each installed program's version and help"
expect_line() {  # PATTERN COMMAND...: the command succeeds and its first line matches
  local pattern=$1; shift
  local out
  out=$("$@") || fail "$* exited with $?"
  [[ $(head -n 1 <<< "$out") =~ $pattern ]] || fail "$*: unexpected output: $out"
  echo "\$ $(basename "$1") ${*:2}"
  head -n 1 <<< "$out"
}
target='\(linux/[a-z0-9]+, .+\)$'
expect_line "^corvane-agent $version $target" "$bin/corvane-agent" version
expect_line '^corvane-agent — ' "$bin/corvane-agent" --help
expect_line "^corvane-cron $version $target" "$bin/corvane-cron" --version
expect_line '^usage: corvane-cron ' "$bin/corvane-cron" --help
expect_line '^usage: corvane-receiver ' "$bin/corvane-receiver" --help
expect_line "^corvane-receiver $version" "$bin/corvane-receiver" --version

step "the main job with the installed programs: receiver, enroll --key-file -, once"
export HOME=$work/home
mkdir -p "$HOME"
key="pkg-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s\n' "$key" > "$work/keys"
chmod 600 "$work/keys"
"$bin/corvane-receiver" --listen 127.0.0.1:0 --db "$work/receiver.db" --keys-file "$work/keys" \
  --max-request-bytes 67108864 > "$work/receiver.out" 2> "$work/receiver.err" &
receiver_pid=$!
url=
for _ in $(seq 1 100); do
  url=$(head -n 1 "$work/receiver.out" 2> /dev/null || true)
  [[ $url == http* ]] && break
  url=
  sleep 0.1
done
[[ -n $url ]] || fail "the receiver did not start: $(cat "$work/receiver.err")"
enrolled=$("$bin/corvane-agent" enroll --key-file - --endpoint "$url" --claude-dir "$repo/samples/claude" < "$work/keys")
[[ $enrolled != *"$key"* ]] || fail "enroll echoed the key"
grep -q '^Enrolled\.$' <<< "$enrolled" || fail "enroll: $enrolled"
"$bin/corvane-cron" --name package-test -- true
summary=$("$bin/corvane-agent" once)
echo "$summary"
[[ $summary =~ ^files=[1-9][0-9]*\ changed=[1-9][0-9]*\ .*\|\ accepted=[1-9][0-9]*\ duplicates=0\ rejected=0$ ]] ||
  fail "once: $summary"
report=$("$bin/corvane-receiver" report --db "$work/receiver.db")
grep -q 'package-test' <<< "$report" || fail "the cron run did not arrive: $report"

step "cmake --install into a prefix points the unit at that prefix"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > /dev/null
for f in bin/corvane-agent bin/corvane-cron bin/corvane-receiver share/man/man1/corvane-agent.1.gz \
         share/doc/corvane-agent/README.md; do
  [[ -e $prefix/$f ]] || fail "cmake --install did not install $f"
done
grep -qx "ExecStart=$prefix/bin/corvane-agent run" "$prefix/lib/systemd/user/corvane-agent.service" ||
  fail "the unit installed under $prefix does not run $prefix/bin/corvane-agent"

echo "package test passed"
