#!/usr/bin/env bash
# Runs the tests labelled timing (they hold a rate, a loss, a length or a latency to a bound)
# again and again in variants that scripts/run-tests.sh built, beside one spinning process
# per core at normal priority, as on a machine whose cores another user's work shares: each
# test up to N times, ending at its first failure. Prints per variant what failed; exits 1
# if anything did.
# Usage: scripts/run-timing-tests.sh [-n N] [-R REGEX] [VARIANT...]
#   -n N      runs per test (default 20)
#   -R REGEX  only the tests whose names match
#   VARIANT   build/VARIANT (default: plain asan tsan)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=20
only=()
while getopts "n:R:" option; do
    case $option in
        n) runs=$OPTARG ;;
        R) only=(-R "$OPTARG") ;;
        *) echo "usage: $0 [-n N] [-R REGEX] [VARIANT...]" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
variants=("$@")
[ ${#variants[@]} -gt 0 ] || variants=(plain asan tsan)

spinners=()
stop_spinners() {
    [ ${#spinners[@]} -gt 0 ] && kill "${spinners[@]}" 2>/dev/null
    wait "${spinners[@]}" 2>/dev/null || true
}
trap stop_spinners EXIT
for _ in $(seq "$(nproc)"); do
    ( trap - EXIT; while :; do :; done ) &
    spinners+=($!)
done

failed=()
for variant in "${variants[@]}"; do
    echo "=== $variant: timing tests, up to $runs runs each, beside $(nproc) spinning processes"
    start=$SECONDS
    if ! (cd "build/$variant" && ctest -L timing "${only[@]}" --repeat "until-fail:$runs" \
        --output-on-failure -j $(($(nproc) * 2))); then
        failed+=("$variant")
    fi
    echo "=== $variant: $((SECONDS - start)) s"
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "=== failed in: ${failed[*]}"
    exit 1
fi
