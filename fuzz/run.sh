#!/usr/bin/env bash
# Runs each fuzz target for SECONDS over its committed seeds and dictionary,
# as many at once as there are cores (FUZZ_JOBS), each on a core of its own;
# exits non-zero when any target finds a crash, a leak, a timeout or a broken
# invariant (the input is kept in BUILD/fuzz-artifacts).
#   fuzz/run.sh BUILD [SECONDS] [TARGET...]
set -euo pipefail
build=$(cd "${1:?usage: fuzz/run.sh BUILD [SECONDS] [TARGET...]}" && pwd)
seconds=${2:-60}
shift $(($# < 2 ? $# : 2))
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(envelope dispatcher hostile_token vtoken_config settings)
at_once=${FUZZ_JOBS:-$(nproc)}

export UBSAN_OPTIONS="suppressions=$here/ubsan.supp:halt_on_error=1:print_stacktrace=1"
mkdir -p "$build/fuzz-artifacts" "$build/fuzz-logs"

fuzz_one() {
  local target=$1
  # New inputs go to the build's own corpus; the committed seeds stay small.
  local corpus="$build/fuzz-corpus/$target"
  mkdir -p "$corpus"
  "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -dict="$here/dict/$target.dict" -artifact_prefix="$build/fuzz-artifacts/$target-" \
    "$corpus" "$here/corpus/$target" >"$build/fuzz-logs/$target.log" 2>&1
}

failed=()
for ((first = 0; first < ${#targets[@]}; first += at_once)); do
  batch=("${targets[@]:first:at_once}")
  pids=()
  for target in "${batch[@]}"; do
    echo "== $target: ${seconds}s"
    fuzz_one "$target" &
    pids+=($!)
  done
  for i in "${!batch[@]}"; do
    status=0
    wait "${pids[$i]}" || status=$?
    # Each target's log whole, after its run, so that runs side by side do
    # not interleave their lines.
    echo "== ${batch[$i]}: exit status $status"
    cat "$build/fuzz-logs/${batch[$i]}.log"
    [ "$status" -eq 0 ] || failed+=("${batch[$i]}")
  done
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]} (inputs in $build/fuzz-artifacts)" >&2
  exit 1
fi
