# Upload output benchmark.
#   bench_upload [runs] [seconds]   the engine's upload job against bare ffmpeg with the same
#                                   arguments, the command line on one master, and the cost of
#                                   evening out the loudness
add_executable(bench_upload ${CMAKE_CURRENT_LIST_DIR}/upload.cpp)
target_link_libraries(bench_upload PRIVATE engine)
add_dependencies(bench_upload video-converter-cli)
