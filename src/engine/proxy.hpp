#pragma once
// Proxies: small edit copies the editor relinks by name. An edit output "NAME.mov" gets
// "Proxy/NAME.mov" in its own folder (so each subfolder of a tree has its own "Proxy"), DNxHR LB
// at half the output's width and height, with the output's frames, sound tracks, timecode,
// creation time and colour tags. The full output's run makes it too (its picture split in the
// filter graph: one decode); an output made without one gets it from the output itself
// (`from_output`), which decodes faster than the source.

#include <string>
#include <vector>

#include "output_check.hpp"

namespace proxy {

// The folder beside an output that holds its proxy, as editors look for it.
inline constexpr const char* FOLDER = "Proxy";
// The proxy's DNxHR profile: the lightest, 8-bit 4:2:2.
inline constexpr const char* PROFILE = "dnxhr_lb";
// The filter graph's name for the proxy's picture (see split_graph).
inline constexpr const char* PICTURE = "[vc_proxy]";
// ... and for the full output's.
inline constexpr const char* FULL_PICTURE = "[vc_full]";

// "<folder of output>/Proxy/<name of output>".
std::string path_for(const std::string& output);

// Makes the folder `proxy_path` (a path_for) goes in when it is missing; false with errno when
// it cannot be made.
bool make_folder(const std::string& proxy_path);

// A proxy's frame for an output of `width` × `height`: half of each, kept at the aspect when that
// would fall below the encoder's minimum frame, and even (what DNxHR takes); never larger than
// the output. The estimate's size and the scale filter's expression follow the same rule.
struct Size {
    long long width = 0;
    long long height = 0;
};
Size size_for(long long width, long long height);

// The filter graph of one run making both: the source's picture through `chain` (the full
// output's filters, "" for none), split into FULL_PICTURE and, scaled by size_for's rule,
// PICTURE.
std::string split_graph(const std::string& chain);

// The proxy's own output options after its picture's map: sound tracks as the full output's
// (`sound_codec`, "" for none), the input's metadata (creation time, the video's timecode),
// DNxHR LB and `colour` (the full output's colour tags).
std::vector<std::string> output_arguments(const std::string& sound_codec,
                                          const std::vector<std::string>& colour);

// The output options making a proxy from a finished full output (input 0): its picture scaled,
// its sound copied as it is.
std::vector<std::string> from_output_arguments();

// What keeps `proxy` from matching its output `full`, in one plain line ("the proxy holds 24
// frames of the output's 25"); "" when it holds the output's frames and sound tracks.
std::string mismatch(const output_check::Found& full, const output_check::Found& proxy);

}  // namespace proxy
