#include "downloader.hpp"

#include "diag.hpp"

namespace downloader {

std::optional<std::string> download_video(const std::string&, const std::optional<std::string>&,
                                          const std::optional<std::string>&, std::stop_token) {
    diag::err("Error: downloading is not available yet.");
    return std::nullopt;
}

}  // namespace downloader
