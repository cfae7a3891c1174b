#!/usr/bin/env bash
# Builds the suite three ways (plain, AddressSanitizer with UBSan, ThreadSanitizer) and
# runs it in each, then builds a release exactly as README.md tells users to. A failing
# step does not stop the others (one flaky test must not hide the sanitizers' findings):
# at the end it prints how long each step took and which failed, and exits 1 if any did.
# --quick: the plain build and its tests only, for the edit-compile-test loop.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=false
case "${1:-}" in
    --quick) quick=true ;;
    "") ;;
    *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac

steps=()
failed=()
# Runs a step and notes its time; a failure is noted too, and returned.
timed() {
    local name=$1 start=$SECONDS status=0
    shift
    "$@" || status=$?
    local outcome=""
    if [ "$status" -ne 0 ]; then
        outcome="  FAILED (status $status)"
        failed+=("$name")
    fi
    steps+=("$(printf '%-24s %4d s%s' "$name" $((SECONDS - start)) "$outcome")")
    return "$status"
}

report() {
    echo "=== time per step"
    printf '%s\n' "${steps[@]}"
    if [ ${#failed[@]} -gt 0 ]; then
        echo "=== failed: ${failed[*]}"
        exit 1
    fi
}
trap report EXIT

timed "install-deps" scripts/install-deps.sh

# Most tests wait on phases and peers rather than compute: more at once than there are
# cores, while those that measure a rate or a loss hold a lock that keeps them apart.
jobs=$(( $(nproc) * 2 ))

# A variant whose build fails runs no tests; either failure leaves the next variant to run.
run_variant() {
    local name=$1 sanitize=$2
    echo "=== $name build"
    timed "$name configure" cmake -S . -B "build/$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DFLENKO_WERROR=ON -DFLENKO_TESTS=ON -DFLENKO_SANITIZE="$sanitize" >/dev/null &&
        timed "$name build" cmake --build "build/$name" -j "$(nproc)" &&
        timed "$name tests" bash -c "cd build/$name && ctest --output-on-failure -j $jobs"
}

run_variant plain "" || true
if $quick; then
    exit 0
fi
run_variant asan "address,undefined" || true
run_variant tsan "thread" || true

# README.md's build-by-hand command, word for word; CXXFLAGS makes its warnings fail here
# and takes effect only on a fresh configuration.
echo "=== release build, as README.md gives it"
rm -f build/CMakeCache.txt
export CXXFLAGS="-Werror ${CXXFLAGS:-}"
# Every core, as the variants above use, without changing the command's words.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
timed "release build" bash -c "cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build" ||
    true
