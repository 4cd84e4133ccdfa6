# Window start-up: Video Converter against a bare Qt window (and the same with one label), each
# until its window is mapped on an Xvfb of its own. Run: build/bench/bench_window_startup [runs]
find_package(X11 REQUIRED)
add_executable(bench_bare_window ${CMAKE_CURRENT_LIST_DIR}/bare_window.cpp)
target_link_libraries(bench_bare_window PRIVATE Qt6::Widgets)
add_executable(bench_label_window ${CMAKE_CURRENT_LIST_DIR}/label_window.cpp)
target_link_libraries(bench_label_window PRIVATE Qt6::Widgets)

add_executable(bench_window_startup
    ${CMAKE_CURRENT_LIST_DIR}/window_startup.cpp
    ${PROJECT_SOURCE_DIR}/tests/gui/x11_session.cpp)
target_include_directories(bench_window_startup PRIVATE ${PROJECT_SOURCE_DIR}/tests/gui)
target_link_libraries(bench_window_startup PRIVATE X11::X11 engine)
add_dependencies(bench_window_startup video-converter bench_bare_window bench_label_window)
target_compile_definitions(bench_window_startup PRIVATE
    VC_PROGRAM="$<TARGET_FILE:video-converter>"
    VC_BARE_WINDOW="$<TARGET_FILE:bench_bare_window>"
    VC_LABEL_WINDOW="$<TARGET_FILE:bench_label_window>")
