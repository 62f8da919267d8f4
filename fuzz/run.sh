#!/usr/bin/env bash
# Runs each fuzz target for SECONDS over its committed seeds and dictionary;
# exits non-zero at the first target that finds a crash, a leak, a timeout or
# a broken invariant (the input is kept in BUILD/fuzz-artifacts).
#   fuzz/run.sh BUILD [SECONDS] [TARGET...]
set -euo pipefail
build=$(cd "${1:?usage: fuzz/run.sh BUILD [SECONDS] [TARGET...]}" && pwd)
seconds=${2:-60}
shift $(($# < 2 ? $# : 2))
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(envelope dispatcher hostile_token vtoken_config settings)

export UBSAN_OPTIONS="suppressions=$here/ubsan.supp:halt_on_error=1:print_stacktrace=1"
mkdir -p "$build/fuzz-artifacts"
for target in "${targets[@]}"; do
  # New inputs go to the build's own corpus; the committed seeds stay small.
  corpus="$build/fuzz-corpus/$target"
  mkdir -p "$corpus"
  echo "== $target: ${seconds}s"
  "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -dict="$here/dict/$target.dict" -artifact_prefix="$build/fuzz-artifacts/$target-" \
    "$corpus" "$here/corpus/$target"
done
