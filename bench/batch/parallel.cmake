# Many machines benchmark.
#   bench_parallel [runs=5] [seconds=2] [items=4]   items through GNU parallel and ssh to a loopback
#       sshd (a new connection per job, and one shared connection) against the same items run by
#       video-converter-cli directly
add_executable(bench_parallel ${CMAKE_CURRENT_LIST_DIR}/parallel.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/sshd_session.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/host_support.cpp)
target_include_directories(bench_parallel PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(bench_parallel PRIVATE engine)
add_dependencies(bench_parallel video-converter-cli)
