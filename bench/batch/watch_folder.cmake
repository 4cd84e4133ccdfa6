# Watch folder benchmark.
#   bench_watch_folder [idle_seconds] [arrivals]   processor time and wake-ups of an idle watcher
#                                                  (in this process, and video-converter-cli
#                                                  --watch as a whole), the time from
#                                                  a file's settling to its hand-over, and memory
#                                                  over many arrivals
add_executable(bench_watch_folder ${CMAKE_CURRENT_LIST_DIR}/watch_folder.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/host_support.cpp)
target_include_directories(bench_watch_folder PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(bench_watch_folder PRIVATE batch)
add_dependencies(bench_watch_folder video-converter-cli)
