# Checking outputs benchmark.
#   bench_verify [seconds] [runs]   xxh3-128 against SHA-256 in memory; --verify against one plain
#                                   read of the same DNxHR output (read from the disk, not the
#                                   cache); --verify=decode against the output's conversion
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
pkg_check_modules(BENCH_XXHASH REQUIRED IMPORTED_TARGET libxxhash)
add_executable(bench_verify ${CMAKE_CURRENT_LIST_DIR}/verify.cpp)
target_link_libraries(bench_verify PRIVATE batch OpenSSL::Crypto PkgConfig::BENCH_XXHASH)
add_dependencies(bench_verify video-converter-cli)
