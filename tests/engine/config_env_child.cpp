// Started by config_test with FFMPEG_PATH and FFPROBE_PATH set: shows which tool paths a program
// holds, and uses them, after its environment has changed.
#include <cstdlib>
#include <iostream>

#include "config.hpp"
#include "converter.hpp"

int main() {
    std::cout << config::FFMPEG_PATH << "\n" << config::FFPROBE_PATH << std::endl;
    ::setenv("FFMPEG_PATH", "changed-ffmpeg", 1);
    ::setenv("FFPROBE_PATH", "changed-ffprobe", 1);
    converter::ConvertOptions options;
    options.settings.quality = "low";
    return converter::convert_video("clip.mp4", ".", options).succeeded ? 0 : 1;
}
