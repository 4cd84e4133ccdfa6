# The upload output's speed presets against its look.
#   bench_upload_presets [seconds] [runs] [qualities] [presets] [kinds] [crfs]
#                                   each kind of master at each x264 preset for each quality:
#                                   speed, size, SSIM and PSNR against the master
#   bench_upload_presets hdr [seconds] [runs]
#                                   what each step of an HLG master's tone-mapping chain costs
add_executable(bench_upload_presets ${CMAKE_CURRENT_LIST_DIR}/upload_presets.cpp)
target_link_libraries(bench_upload_presets PRIVATE engine)
