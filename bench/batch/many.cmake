# Many files benchmark.
#   bench_many [clips] [batch_clips] [runs]   time until the first ffmpeg starts on a folder of
#                                             many short 1080p clips, the plan's processor time
#                                             per file, and a whole batch against bare ffmpeg
add_executable(bench_many ${CMAKE_CURRENT_LIST_DIR}/many.cpp)
target_link_libraries(bench_many PRIVATE batch)
add_dependencies(bench_many video-converter-cli)
