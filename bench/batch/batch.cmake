# Batch benchmark.
#   bench_batch [runs] [clips] [seconds]        video-converter-cli against the converter's ffmpeg
#                                               command line run once per clip, one after the other
#   bench_batch sweep [runs] [clips] [seconds]  the batch runner at several side-by-side settings
add_executable(bench_batch ${CMAKE_CURRENT_LIST_DIR}/batch.cpp)
target_link_libraries(bench_batch PRIVATE batch)
add_dependencies(bench_batch video-converter-cli)
