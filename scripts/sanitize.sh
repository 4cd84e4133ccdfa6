#!/usr/bin/env bash
# Builds the engine and its tests with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan/ and runs those tests; any sanitizer report fails the run. The window's tests stay
# out: Qt's own code is not built for it.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build-asan/build.ninja ]; then
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVC_ENGINE_ONLY=ON -DVC_SANITIZE=ON
fi
cmake --build build-asan -j "$(nproc)"
cd build-asan
# halt_on_error ends a test at its first report (UBSan keeps going otherwise); exitcode makes that
# end a failure even where the report comes at exit, as leak reports do.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:exitcode=99:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=99"
ctest --output-on-failure --timeout 300 -j "$(nproc)"
