/*
 * Builds the paths and ffmpeg arguments for a smaller copy of an output, kept in a folder beside
 * it, and compares the finished copy with that output. The copy comes either from the output's own
 * run, where split_graph() and output_arguments() are tied together by the PICTURE label, or from
 * the finished output through from_output_arguments(). Both ways scale by the same expression,
 * which size_for() repeats in numbers, so the two must change together.
 */
#include "proxy.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "config.hpp"
#include "footage.hpp"
#include "paths.hpp"

namespace proxy {

namespace {

// size_for's rule as scale's expressions of the picture's own size (`iw`, `ih`), so that it holds
// whatever the filters before it made of the picture (a rotated phone clip's turn included).
std::string scale_filter() {
    const std::string min_w = std::to_string(footage::DNXHR_MIN_WIDTH);
    const std::string min_h = std::to_string(footage::DNXHR_MIN_HEIGHT);
    const std::string factor = "max(0.5,max(" + min_w + "/iw," + min_h + "/ih))";
    auto side = [&](const std::string& whole) {
        // The single quotes keep the expression's commas from ending the filter in the graph.
        return "'min(" + whole + ",2*ceil(" + whole + "*" + factor + "/2))'";
    };
    return "scale=w=" + side("iw") + ":h=" + side("ih");
}

// "-map_metadata" for the picture: a picture out of a filter graph takes none of its source
// stream's tags (the timecode among them) unless told to.
const std::vector<std::string> PICTURE_TAGS = {"-map_metadata", "0", "-map_metadata:s:v",
                                               "0:s:v:0"};

std::vector<std::string> lb_video() {
    return {"-c:v", config::DEFAULT_VIDEO_CODEC, "-profile:v", PROFILE, "-pix_fmt",
            config::pix_fmt_for_profile(PROFILE)};
}

}  // namespace

std::string path_for(const std::string& output) {
    return paths::join_path(paths::join_path(paths::dir_name(output), FOLDER),
                            paths::base_name(output));
}

// Makes only the last folder, so the output's own folder must exist already; a proxy folder left
// by an earlier run counts as success.
bool make_folder(const std::string& proxy_path) {
    return ::mkdir(paths::dir_name(proxy_path).c_str(), 0777) == 0 || errno == EEXIST;
}

// Both sides must be above zero, since they are divisors. The largest factor wins, so halving
// gives way where it would take a side below its minimum.
Size size_for(long long width, long long height) {
    const double factor =
        std::max({0.5, static_cast<double>(footage::DNXHR_MIN_WIDTH) / static_cast<double>(width),
                  static_cast<double>(footage::DNXHR_MIN_HEIGHT) / static_cast<double>(height)});
    auto side = [factor](long long whole) {
        // Halving, rounding up and doubling gives an even side: 1082 at 0.5 becomes 270.5, then
        // 271, then 542. The 1e-9 keeps a floating-point excess from adding two pixels.
        const long long even = 2 * static_cast<long long>(
                                       std::ceil(static_cast<double>(whole) * factor / 2 - 1e-9));
        // Never enlarges: 101 at factor 1 would round to 102, so it stays 101.
        return std::min(whole, even);
    };
    return {side(width), side(height)};
}

// The chain runs before the split, so both pictures carry its filters.
std::string split_graph(const std::string& chain) {
    return "[0:v:0]" + (chain.empty() ? std::string() : chain + ",") + "split=2" + FULL_PICTURE +
           "[vc_proxy_in];[vc_proxy_in]" + scale_filter() + PICTURE;
}

std::vector<std::string> output_arguments(const std::string& sound_codec,
                                          const std::vector<std::string>& colour) {
    std::vector<std::string> arguments = {"-map", PICTURE};
    if (!sound_codec.empty()) arguments.insert(arguments.end(), {"-map", "0:a"});
    arguments.insert(arguments.end(), PICTURE_TAGS.begin(), PICTURE_TAGS.end());
    const auto video = lb_video();
    arguments.insert(arguments.end(), video.begin(), video.end());
    arguments.insert(arguments.end(), colour.begin(), colour.end());
    if (sound_codec.empty())
        arguments.push_back("-an");
    else
        arguments.insert(arguments.end(), {"-c:a", sound_codec});
    return arguments;
}

std::vector<std::string> from_output_arguments() {
    // The "?" lets an output without sound through instead of failing the run.
    std::vector<std::string> arguments = {"-map", "0:v:0", "-map", "0:a?"};
    arguments.insert(arguments.end(), PICTURE_TAGS.begin(), PICTURE_TAGS.end());
    arguments.insert(arguments.end(), {"-vf", scale_filter()});
    const auto video = lb_video();
    arguments.insert(arguments.end(), video.begin(), video.end());
    arguments.insert(arguments.end(), {"-c:a", "copy"});
    return arguments;
}

std::string mismatch(const output_check::Found& full, const output_check::Found& proxy) {
    using output_check::Kind;
    const auto* picture = full.first(Kind::video);
    const auto* small = proxy.first(Kind::video);
    if (!small) return "the proxy holds no picture";
    const long long frames = picture ? picture->frames.value_or(0) : 0;
    // The different fallbacks, 0 and -1, make two unknown counts a mismatch.
    if (small->frames.value_or(-1) != frames)
        return "the proxy holds " + std::to_string(small->frames.value_or(0)) +
               " frames of the output's " + std::to_string(frames);
    if (proxy.count(Kind::sound) != full.count(Kind::sound))
        return "the proxy holds " + std::to_string(proxy.count(Kind::sound)) +
               " sound tracks of the output's " + std::to_string(full.count(Kind::sound));
    return "";
}

}  // namespace proxy
