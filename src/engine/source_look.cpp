/*
 * Puts one question about a file to ffprobe and turns the JSON answer into a Look, from which
 * streams, length and ffprobe's remarks are read without another run. look and ask share the
 * asking and the stamping but differ on failure: look writes nothing and can hand the run back,
 * while ask tells the person or throws. The stamp taken before the run lets describes tell later
 * whether the answer still holds. cut_short stands apart and reads the file's own boxes.
 */
#include "source_look.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "config.hpp"
#include "diag.hpp"
#include "media_index.hpp"
#include "paths.hpp"
#include "text.hpp"

namespace source_look {

namespace {

const std::string FFPROBE_NOT_FOUND =
    "Error: ffprobe not found. Please ensure FFmpeg is installed and in your PATH.";

// Drops the noise some ARM builds of FFmpeg print on every run.
std::string without_platform_noise(const std::string& said) {
    std::string kept;
    bool first = true;
    for (const auto& raw : text::split_lines_keep_ends(said)) {
        std::string line = raw;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.find("mpp_soc") != std::string::npos) continue;
        if (line.find("mpp_platform") != std::string::npos) continue;
        // Breaks go only between kept lines, so a text of nothing but noise comes out empty and
        // tell_said writes nothing. The flag, unlike a test for an empty `kept`, also preserves a
        // blank first line.
        if (!first) kept.push_back('\n');
        kept += line;
        first = false;
    }
    return kept;
}

void tell_said(const std::string& said) {
    const std::string kept = without_platform_noise(said);
    if (!kept.empty()) diag::err("ffprobe Stderr: " + kept);
}

// One run of the question, with the file's stamp taken first: a file changed while ffprobe reads
// it no longer has this stamp.
struct Asked {
    std::optional<files::FileStamp> stamp;
    process::Result run;
};

Asked put_question(const std::string& file_path, std::stop_token stop) {
    Asked asked;
    asked.stamp = files::file_stamp(file_path);
    const paths::ToolInput input(file_path);
    asked.run = process::run_captured(command(input.argument()), std::move(stop));
    return asked;
}

Look stamped(const nlohmann::json& document, const Asked& asked) {
    Look answer = look_of(document);
    // look_of leaves `said` and `stamp` empty, so they are filled in here; without the stamp,
    // describes would answer false for this Look.
    answer.said = asked.run.err;
    answer.stamp = asked.stamp;
    return answer;
}

}  // namespace

std::vector<std::string> command(const std::string& file_argument) {
    // "-read_intervals %+#600" reads the first 600 packets (of every stream) and no more: enough
    // frames to see irregular timing, and quick on a file of any length.
    return {config::FFPROBE_PATH, "-v", "error", "-read_intervals",
            "%+#" + std::to_string(FIRST_PACKETS), "-show_entries",
            "format=duration,format_name:format_tags:stream=index,codec_type,codec_name,pix_fmt,"
            "width,height,duration,sample_rate,channels,sample_fmt,bits_per_sample,"
            "bits_per_raw_sample,r_frame_rate,avg_frame_rate,time_base,"
            "color_range,color_space,color_transfer,color_primaries:"
            "stream_disposition=attached_pic:stream_tags=language,title:packet=stream_index,"
            "pts_time",
            "-of", "json", file_argument};
}

bool Look::describes(const std::string& file_path) const {
    // The first test matters: a Look without a stamp, compared with a file that cannot be stamped
    // now, would otherwise match as empty equals empty.
    return stamp && files::file_stamp(file_path) == stamp;
}

Look look_of(const nlohmann::json& document) {
    Look look;
    look.footage = footage::analyse(document);
    // Whatever the document's shape, `streams` stays an array and `format` an object, so
    // first_stream and duration can go through them without checking.
    if (!document.is_object()) return look;
    if (document.contains("streams") && document["streams"].is_array())
        look.streams = document["streams"];
    if (document.contains("format") && document["format"].is_object())
        look.format = document["format"];
    return look;
}

std::optional<Look> look(const std::string& file_path, std::stop_token stop,
                         process::Result* run) {
    Asked asked = put_question(file_path, std::move(stop));
    // With false as its last argument, parse returns a discarded value for broken JSON where it
    // would otherwise throw; a failed run is not parsed at all.
    const auto document = asked.run.succeeded()
                              ? nlohmann::json::parse(asked.run.out, nullptr, false)
                              : nlohmann::json(nullptr);
    const bool readable = asked.run.succeeded() && !document.is_discarded() && document.is_object();
    std::optional<Look> answer;
    if (readable) answer = stamped(document, asked);
    // The move has to come after stamped, which still copies the error text out of asked.run.
    if (run) *run = std::move(asked.run);
    return answer;
}

std::optional<Look> ask(const std::string& file_path, std::stop_token stop) {
    const Asked asked = put_question(file_path, std::move(stop));
    const process::Result& run = asked.run;
    // Tested before the status, so that a run ended by a stop request is not reported as an
    // ffprobe failure.
    if (run.stopped) return std::nullopt;
    if (run.status == process::Status::not_found) {
        diag::err(FFPROBE_NOT_FOUND);
        return std::nullopt;
    }
    if (run.status == process::Status::start_failed) throw std::runtime_error(run.reason);
    if (!run.succeeded()) {
        diag::err("Error running ffprobe: " + run.reason);
        tell_said(run.err);
        return std::nullopt;
    }
    // Written before the parse, which throws on text that is not JSON, so ffprobe's words are out
    // even then.
    tell_said(run.err);
    return stamped(nlohmann::json::parse(run.out), asked);
}

void say(const Look& look) { tell_said(look.said); }

// The pointer leads into `look` itself: it is valid only while that Look lives and its streams are
// unchanged, so never pass a temporary.
const nlohmann::json* first_stream(const Look& look, const std::string& type) {
    for (const auto& stream : look.streams)
        if (stream.is_object() && stream.value("codec_type", "") == type) return &stream;
    return nullptr;
}

std::optional<double> duration(const Look& look) {
    if (look.footage.duration) return look.footage.duration;
    // ffprobe leaves out an entry it has no value for, where its plain output says "N/A".
    const auto entry = look.format.find("duration");
    const std::string shown = entry == look.format.end() ? "N/A"
                              : entry->is_string()       ? entry->get<std::string>()
                                                         : entry->dump();
    const std::string trimmed(text::trim(shown));
    // This second parse only picks the message: "N/A" is no number at all, while "-1" and "nan"
    // parse but are no length.
    if (!text::parse_decimal<double>(shown))
        diag::err("Error getting video duration: could not convert string to float: '" + trimmed +
                  "'");
    else
        // "nan", "inf" and negative numbers read as numbers, but none of them is a length of time.
        diag::err("Error getting video duration: not a finite, non-negative number: '" + trimmed +
                  "'");
    return std::nullopt;
}

std::optional<std::string> cut_short(const std::string& file_path) {
    // O_CLOEXEC keeps the descriptor out of tools that another thread may start meanwhile.
    const int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const off_t end = ::lseek(fd, 0, SEEK_END);
    // A failed lseek returns -1, which would become a huge unsigned size; it is raised to 0 first.
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(end, 0));
    std::optional<std::string> why;
    media_index::walk_top_level(fd, size, [&](const media_index::Box& box) {
        // Boxes that end within the file are passed over; the first that runs past its end settles
        // the matter. In a file of 1000 bytes, a "moov" box ending at 1200 gives the reason, while
        // another type ending there leaves the result empty.
        if (box.end() <= size) return true;
        if (box.type == "moov") why = "damaged or incomplete file (cut short inside its index)";
        return false;
    });
    ::close(fd);
    return why;
}

}  // namespace source_look
