#!/usr/bin/env bash
# Builds the suite three ways (plain, AddressSanitizer with UBSan, ThreadSanitizer) and
# runs it in each, then builds a release exactly as README.md tells users to; fails when
# any test or build fails, and prints how long each step took.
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
timed() {
    local name=$1 start=$SECONDS
    shift
    "$@"
    steps+=("$(printf '%-24s %4d s' "$name" $((SECONDS - start)))")
}

report_times() {
    echo "=== time per step"
    printf '%s\n' "${steps[@]}"
}
trap report_times EXIT

timed "install-deps" scripts/install-deps.sh

# Most tests wait on phases and peers rather than compute: more at once than there are
# cores, while those that measure a rate or a loss hold a lock that keeps them apart.
jobs=$(( $(nproc) * 2 ))

run_variant() {
    local name=$1 sanitize=$2
    echo "=== $name build"
    cmake -S . -B "build/$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLENKO_WERROR=ON \
        -DFLENKO_TESTS=ON -DFLENKO_SANITIZE="$sanitize" >/dev/null
    timed "$name build" cmake --build "build/$name" -j "$(nproc)"
    timed "$name tests" bash -c "cd build/$name && ctest --output-on-failure -j $jobs"
}

run_variant plain ""
if $quick; then
    exit 0
fi
run_variant asan "address,undefined"
run_variant tsan "thread"

# README.md's build-by-hand command, word for word; CXXFLAGS makes its warnings fail here
# and takes effect only on a fresh configuration.
echo "=== release build, as README.md gives it"
rm -f build/CMakeCache.txt
export CXXFLAGS="-Werror ${CXXFLAGS:-}"
# Every core, as the variants above use, without changing the command's words.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
timed "release build" bash -c "cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build"
