# The check of an output before it is placed.
#   bench_output_check [runs] [long_runs]   the check (one ffprobe run over the output's header
#                                           and index) against the whole conversion, on a 10-s
#                                           1080p source and a 10-min small one
add_executable(bench_output_check ${CMAKE_CURRENT_LIST_DIR}/output_check.cpp)
target_link_libraries(bench_output_check PRIVATE engine)
