#!/usr/bin/env bash
# Builds the transcript parser's fuzz target (libFuzzer with AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs it for a bounded time on a corpus
# seeded from the real transcripts in ../shared/realdata.
#
#   scripts/fuzz-parser.sh [SECONDS]      default 60
#
# Work files go to $FUZZ_DIR (default /tmp/corvane-fuzz-parser). Exits
# non-zero on a crash, a leak, a sanitizer report or a broken invariant; the
# input that caused it is left in $FUZZ_DIR.
#
# clang++ -fsanitize=fuzzer is used when clang can compile the code base.
# clang 14 cannot (its libstdc++ has no std::expected for it), so the target
# is then built with g++ -fsanitize-coverage=trace-pc,trace-cmp and linked
# with clang's libFuzzer runtime, src/parser/fuzz_gcc_coverage.cpp turning
# the trace-pc callbacks into the counters that libFuzzer reads.
set -euo pipefail

seconds=${1:-60}
[[ $seconds =~ ^[0-9]+$ ]] || { echo "usage: $0 [SECONDS]" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
src=$root/src
work=${FUZZ_DIR:-/tmp/corvane-fuzz-parser}
mkdir -p "$work/obj" "$work/corpus" "$work/seeds"

sources=(parser/jsonl_fuzz.cpp parser/jsonl.cpp parser/byte_reader.cpp parser/records.cpp
         util/json_reader.cpp util/json_reader_fallback.cpp util/json_reader_haswell.cpp
         util/json_string_check_avx512.cpp
         util/json_writer.cpp util/error.cpp util/time.cpp util/strings.cpp)
avx2_flags="-mavx2 -mbmi -mpclmul -mlzcnt -mpopcnt"
avx512_flags="-mavx512f -mavx512bw"

clangxx=$(command -v clang++-14 || command -v clang++ || true)
if [[ -n $clangxx ]] && echo '#include "util/error.h"
int main() { return corvane::Status() ? 0 : 1; }' |
    "$clangxx" -std=c++2b -I"$src" -x c++ -fsyntax-only - 2>/dev/null; then
  cxx=$clangxx
  flags="-std=c++2b -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
  link="-fsanitize=fuzzer,address,undefined"
  extra_objs=()
  echo "building with $cxx -fsanitize=fuzzer"
else
  runtime=""
  for c in clang-14 clang; do
    command -v $c >/dev/null && runtime=$($c -print-file-name=libclang_rt.fuzzer-x86_64.a) && break
  done
  [[ -f $runtime ]] || { echo "no libFuzzer runtime (install libclang-rt-14-dev)" >&2; exit 1; }
  cxx=g++
  flags="-std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize-coverage=trace-pc,trace-cmp"
  link="-fsanitize=address,undefined"
  # The runtime's own trace-pc callback only reports that it is unsupported;
  # weakened, it gives way to ours.
  objcopy -W __sanitizer_cov_trace_pc "$runtime" "$work/libfuzzer.a"
  g++ -std=c++23 -O2 -c "$src/parser/fuzz_gcc_coverage.cpp" -o "$work/obj/coverage.o"
  extra_objs=("$work/obj/coverage.o" "$work/libfuzzer.a")
  echo "building with g++ and $runtime (clang cannot compile std::expected here)"
fi

objs=()
pids=()
for s in "${sources[@]}"; do
  o=$work/obj/$(echo "$s" | tr / _).o
  objs+=("$o")
  f=$flags
  [[ $s == util/json_reader_haswell.cpp ]] && f="$f $avx2_flags"
  [[ $s == util/json_string_check_avx512.cpp ]] && f="$f $avx512_flags"
  $cxx $f -I"$src" -c "$src/$s" -o "$o" &
  pids+=($!)
  if (( ${#pids[@]} >= 2 )); then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
done
for p in "${pids[@]}"; do wait "$p"; done
$cxx $link "${objs[@]}" "${extra_objs[@]}" -lsimdjson -lstdc++ -o "$work/jsonl_fuzz"

# Seeds: the real transcripts cut at line boundaries into pieces of at most
# 16 KiB, and a few hostile lines. The first byte of an input picks the read
# size, so each seed starts with a 0 byte (whole reads).
realdata=$root/../shared/realdata/claude
n=0
if [[ -d $realdata ]]; then
  while IFS= read -r -d '' f; do
    n=$((n + 1))
    split -C 16384 -d -a 3 "$f" "$work/pieces.$n."
  done < <(find "$realdata" -name '*.jsonl' -print0)
else
  echo "no real transcripts at $realdata; seeding with hand-made lines only" >&2
fi
for p in "$work"/pieces.*; do
  [[ -e $p ]] || continue
  { printf '\0'; cat "$p"; } > "$work/seeds/$(basename "$p")"
  rm -f "$p"
done
i=0
while IFS= read -r line; do
  i=$((i + 1))
  printf '\0%s\n' "$line" > "$work/seeds/hand.$i"
done <<'LINES'
{"type":"assistant","sessionId":"s","message":{"id":"m","content":[{"type":"tool_use","id":"t","name":"Bash"}],"usage":{"output_tokens":3}}}
{"type":"user","sessionId":"s","timestamp":"2025-01-01T00:00:01.5Z","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"ok","is_error":true}]}}
{"TYPE":"assistant","message":{"ID":"m","usage":{"cache_creation":{"ephemeral_1h_input_tokens":1},"output_tokens_details":{"thinking_tokens":2}}},"type":"assistant"}
{"type":"assistant","message":null}
null
LINES

cat > "$work/dict" <<'DICT'
"\"type\""
"\"assistant\""
"\"user\""
"\"message\""
"\"usage\""
"\"content\""
"\"tool_use\""
"\"tool_result\""
"\"tool_use_id\""
"\"output_tokens\""
"\"sessionId\""
"\"timestamp\""
"\\u"
"\\ud800"
"null"
"\x0a"
"\x0d\x0a"
DICT

echo "fuzzing for ${seconds}s in $work"
cd "$work"
./jsonl_fuzz -max_total_time="$seconds" -max_len=16384 -timeout=10 -dict=dict \
  -print_final_stats=1 corpus seeds
