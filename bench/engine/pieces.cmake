# A long source's conversion in pieces.
#   bench_pieces [runs] [seconds] [pieces]   the rerun after a kill at 70 % of the pieces and the
#                                            join, each against a whole conversion (processor time)
add_executable(bench_pieces ${CMAKE_CURRENT_LIST_DIR}/pieces.cpp)
target_link_libraries(bench_pieces PRIVATE engine)
