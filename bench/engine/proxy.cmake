# Proxies made in the same pass.
#   bench_proxy [runs] [seconds]   the edit output alone against the output with its proxy from
#                                  the same run, on a 1080p and a 4K source: processor time and
#                                  wall clock, and the proxy's size against the output's
add_executable(bench_proxy ${CMAKE_CURRENT_LIST_DIR}/proxy.cpp)
target_link_libraries(bench_proxy PRIVATE engine)
