# Job runner benchmarks.
#   bench_job_progress_turn [runs] [turns]      the progress monitor's cost per turn
#   bench_job_window [cancel|stall|whole|all] [runs] [seconds]
#                                               Cancel to the tool's exit, the longest stall of the
#                                               event loop during a job (quiet, and with one busy
#                                               loop per core besides), a whole job through the
#                                               window against bare ffmpeg
add_executable(bench_job_progress_turn ${CMAKE_CURRENT_LIST_DIR}/job_progress_turn.cpp)
target_link_libraries(bench_job_progress_turn PRIVATE gui)

add_executable(bench_job_window ${CMAKE_CURRENT_LIST_DIR}/job_window.cpp
    ${CMAKE_CURRENT_LIST_DIR}/job_window_cancel.cpp ${CMAKE_CURRENT_LIST_DIR}/job_window_stall.cpp
    ${CMAKE_CURRENT_LIST_DIR}/job_window_whole.cpp)
target_link_libraries(bench_job_window PRIVATE gui Qt6::Test)
