#!/usr/bin/env bash
# Runs every fuzz target for a bounded time: run.sh BUILD_DIR [SECONDS].
# Each target starts from its seeds in fuzz/corpus/<name> and adds what it
# finds to BUILD_DIR/fuzz/corpus/<name>; a crash leaves its input in
# BUILD_DIR/fuzz/artifacts. Ends with a table of executions per target and
# fails when any target found a fault.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$1" && pwd)"
seconds="${2:-45}"
targets=(parser encoding reader)

mkdir -p "$build/fuzz/artifacts" "$build/fuzz/work"
summary=()
failed=0
for name in "${targets[@]}"; do
    binary="$build/fuzz/fuzz_$name"
    corpus="$build/fuzz/corpus/$name"
    log="$build/fuzz/$name.log"
    mkdir -p "$corpus"
    echo "== fuzz_$name for ${seconds}s"
    status=0
    # Run from a scratch directory: the parser looks up the file names it
    # is given. The targets' own messages are closed off (close_fd_mask);
    # libFuzzer's and the sanitizers' reports still reach the log.
    (cd "$build/fuzz/work" &&
        "$binary" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
            -print_final_stats=1 -close_fd_mask=3 \
            -artifact_prefix="$build/fuzz/artifacts/$name-" \
            "$corpus" "$root/fuzz/corpus/$name") >"$log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    units=$(sed -n 's/^stat::new_units_added: *//p' "$log")
    if [ "$status" -ne 0 ]; then
        failed=1
        echo "fuzz_$name FAILED (exit status $status); log: $log"
        grep -E -A30 '^==[0-9]+==ERROR|^SUMMARY|deadly signal|Test unit written' "$log" | head -60 || true
    fi
    summary+=("$(printf '%-14s %-6s %12s %10s %10s' "fuzz_$name" \
        "$([ "$status" -eq 0 ] && echo ok || echo FAULT)" "${runs:-?}" "${rate:-?}" "${units:-?}")")
done

printf '%-14s %-6s %12s %10s %10s\n' target result executions "exec/s" "new units"
printf '%s\n' "${summary[@]}"
exit "$failed"
