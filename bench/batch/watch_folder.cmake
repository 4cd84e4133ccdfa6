# Watch folder benchmark.
#   bench_watch_folder [idle_seconds] [arrivals]   processor time of an idle watcher, the time from
#                                                  a file's settling to its hand-over, and memory
#                                                  over many arrivals
add_executable(bench_watch_folder ${CMAKE_CURRENT_LIST_DIR}/watch_folder.cpp)
target_link_libraries(bench_watch_folder PRIVATE batch)
