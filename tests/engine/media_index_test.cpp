// The own reader of an output's index (media_index) against ffprobe's answer, on files made at
// test time as the program makes its outputs: what output_check measures must not change with
// the reader, whole or cut.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <ostream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "media_index.hpp"
#include "output_check.hpp"
#include "source_look.hpp"
#include "test_support.hpp"

using namespace testing_support;

namespace {

const std::string RECORD = R"({"name":"clip.mp4","media":"xxh3-128:--"})";

// What a Found holds, one line per stream and the container's length, every number in full.
std::string described(const std::optional<output_check::Found>& found) {
    if (!found) return "unreadable";
    const auto number = [](const auto& value) {
        if (!value) return std::string("-");
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", static_cast<double>(*value));
        return std::string(text);
    };
    std::string text = "container " + number(found->seconds) + "\n";
    for (const auto& stream : found->streams)
        text += std::to_string(stream.index) + " kind " + std::to_string(int(stream.kind)) + " " +
                stream.codec + " frames " + number(stream.frames) + " seconds " +
                number(stream.seconds) + " rate " + number(stream.rate) + "\n";
    return text;
}

void write_at(const std::string& path, long offset, const std::string& bytes) {
    FILE* file = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    std::fseek(file, offset, SEEK_SET);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

std::string big_endian(unsigned long long value, int width) {
    std::string bytes(width, '\0');
    for (int i = width; i-- > 0; value >>= 8) bytes[i] = static_cast<char>(value & 0xFF);
    return bytes;
}

// Where the top-level box `type` starts, and its size (32-bit form).
std::pair<long, unsigned long long> top_level_box(const std::string& bytes,
                                                  const std::string& type) {
    for (size_t at = 0; at + 8 <= bytes.size();) {
        unsigned long long size = 0;
        for (size_t i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(bytes[at + i]);
        if (bytes.compare(at + 4, 4, type) == 0) return {static_cast<long>(at), size};
        if (size < 8) break;
        at += size;
    }
    return {-1, 0};
}

// The "wide" box ffmpeg keeps before "mdat" becomes the room of a 64-bit size (size 1): the
// media data stays where it was.
void widen_media_header(const std::string& path) {
    const std::string bytes = read_file(path);
    const auto [wide, wide_size] = top_level_box(bytes, "wide");
    const auto [mdat, mdat_size] = top_level_box(bytes, "mdat");
    ASSERT_EQ(wide_size, 8u);
    ASSERT_EQ(mdat, wide + 8);
    write_at(path, wide, big_endian(1, 4) + "mdat" + big_endian(mdat_size + 8, 8));
}

// The file's last box, `type`, says "to the end of the file" (size 0).
std::function<void(const std::string&)> open_ended(const std::string& type) {
    return [type](const std::string& path) {
        const std::string bytes = read_file(path);
        const auto [start, size] = top_level_box(bytes, type);
        ASSERT_EQ(start + size, bytes.size()) << type;
        write_at(path, start, big_endian(0, 4));
    };
}

// The file cut where a box starts, plus `into` of its bytes (a copy that stopped there).
std::function<void(const std::string&)> cut_in(const std::string& type, double into) {
    return [type, into](const std::string& path) {
        const std::string bytes = read_file(path);
        const auto [start, size] = top_level_box(bytes, type);
        ASSERT_GE(start, 0) << type;
        write_file(path, bytes.substr(0, start + static_cast<size_t>(size * into)));
    };
}

// The file cut at `fraction` of its length.
std::function<void(const std::string&)> cut_at(double fraction) {
    return [fraction](const std::string& path) {
        const std::string bytes = read_file(path);
        write_file(path, bytes.substr(0, static_cast<size_t>(bytes.size() * fraction)));
    };
}

struct Made {
    std::string name;                // the file, by its extension
    std::vector<std::string> make;   // ffmpeg's arguments between its head and the file
    std::string tag;                 // the record's tag ("" for none)
    std::function<void(const std::string&)> then;  // a change made to the file afterwards
    bool complete = true;  // false: left to ffprobe (an index cut short)
};

void PrintTo(const Made& made, std::ostream* out) { *out << made.name; }

const std::vector<std::string> PICTURE_25 = {"-f", "lavfi", "-i",
                                             "testsrc=s=256x144:r=25:d=1.2"};
const std::vector<std::string> SINE = {"-f", "lavfi", "-i", "sine=d=1.25"};
const std::vector<std::string> EDIT = {"-c:v", "dnxhd", "-profile:v", "dnxhr_lb", "-pix_fmt",
                                       "yuv422p", "-c:a", "pcm_s16le"};
const std::vector<std::string> TAGGED = {"-movflags", "+use_metadata_tags", "-metadata",
                                         "video_converter_made_from=" + RECORD};

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

const std::vector<std::string> EDIT_25 = joined({PICTURE_25, SINE, EDIT, TAGGED});
const std::vector<std::string> UPLOAD = joined(
    {{"-f", "lavfi", "-i", "testsrc=s=256x144:r=24000/1001:d=1.3"}, SINE,
     {"-c:v", "libx264", "-preset", "fast", "-c:a", "aac", "-movflags",
      "+faststart+use_metadata_tags", "-metadata", "video_converter_made_from=" + RECORD}});
const std::vector<std::string> WAV = joined({SINE, {"-c:a", "pcm_s24le", "-metadata",
                                                    "ISRF=" + RECORD}});

class MediaIndexTest : public TempDirTest, public ::testing::WithParamInterface<Made> {};

TEST_P(MediaIndexTest, MeasuresAsFfprobeDoes) {
    const Made& made = GetParam();
    write_file("cue.srt", "1\n00:00:00,200 --> 00:00:00,900\nhello\n");
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin", "-y"};
    argv.insert(argv.end(), made.make.begin(), made.make.end());
    argv.push_back(path(made.name));
    run_tool(argv);
    if (made.then) made.then(path(made.name));

    const auto index = media_index::read(path(made.name));
    ASSERT_TRUE(index);
    EXPECT_NE(index->layout, media_index::Layout::unknown);
    EXPECT_EQ(index->complete, made.complete);
    EXPECT_EQ(described(output_check::measure(path(made.name))),
              described(output_check::ask_ffprobe(path(made.name))));
    if (!made.tag.empty() && index->found) {
        const auto tag = index->tags.find(made.tag);
        ASSERT_NE(tag, index->tags.end()) << made.tag;
        EXPECT_EQ(tag->second, RECORD);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, MediaIndexTest,
    ::testing::Values(
        Made{"edit25.mov", EDIT_25, "video_converter_made_from", {}},
        Made{"edit2997_10bit_two_tracks.mov",
             joined({{"-f", "lavfi", "-i", "testsrc=s=256x144:r=30000/1001:d=1.1"}, SINE,
                     {"-f", "lavfi", "-i", "sine=f=500:d=0.8", "-map", "0", "-map", "1", "-map",
                      "2", "-c:v", "dnxhd", "-profile:v", "dnxhr_hqx", "-pix_fmt", "yuv422p10le",
                      "-c:a", "pcm_s24le"}}),
             "", {}},
        Made{"edit23976_subtitle_timecode.mov",
             joined({{"-f", "lavfi", "-i", "testsrc=s=256x144:r=24000/1001:d=1"}, SINE,
                     {"-i", "cue.srt", "-map", "0", "-map", "1", "-map", "2"}, EDIT,
                     {"-c:s", "mov_text", "-timecode", "01:00:00:00"}}),
             "", {}},
        Made{"upload.mp4", UPLOAD, "video_converter_made_from", {}},
        Made{"sound.wav", WAV, "ISRF", {}},
        Made{"sound_rf64.wav", joined({WAV, {"-rf64", "always"}}), "ISRF", {}},
        // The box forms ffmpeg writes for larger files, made on small ones.
        Made{"wide_size.mov", EDIT_25, "video_converter_made_from", widen_media_header},
        Made{"open_end.mp4", UPLOAD, "video_converter_made_from", open_ended("mdat")},
        Made{"open_end.mov", EDIT_25, "video_converter_made_from", open_ended("moov")},
        // Cut files: what the index tells, as ffprobe read it before.
        Made{"cut_media_index_after.mov", EDIT_25, "", cut_in("mdat", 0.5)},
        Made{"cut_index.mov", EDIT_25, "", cut_in("moov", 0.5), false},
        Made{"cut_media_index_before.mp4", UPLOAD, "video_converter_made_from",
             cut_in("mdat", 0.3)},
        Made{"cut_index.mp4", UPLOAD, "", cut_in("moov", 0.6), false},
        Made{"cut.wav", WAV, "ISRF", cut_at(0.5)},
        Made{"cut_rf64.wav", joined({WAV, {"-rf64", "always"}}), "ISRF", cut_at(0.5)}),
    [](const ::testing::TestParamInfo<Made>& info) {
        std::string name = info.param.name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// A container the reader does not know is measured by ffprobe, as before.
TEST_F(MediaIndexTest, OtherContainersAreLeftToFfprobe) {
    run_tool({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
              "testsrc=s=256x144:r=25:d=0.5", "-c:v", "mpeg4", path("clip.mkv")});
    const auto index = media_index::read(path("clip.mkv"));
    ASSERT_TRUE(index);
    EXPECT_EQ(index->layout, media_index::Layout::unknown);
    const auto found = output_check::measure(path("clip.mkv"));
    ASSERT_TRUE(found);
    EXPECT_EQ(described(found), described(output_check::ask_ffprobe(path("clip.mkv"))));
}

// The one box walker serves the look at a source too: a file cut inside its index, whatever the
// form of the boxes before it, is told as such; a whole one is not.
TEST_F(MediaIndexTest, CutShortIsToldFromTheTopLevelBoxes) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin"};
    argv.insert(argv.end(), EDIT_25.begin(), EDIT_25.end());
    argv.push_back(path("whole.mov"));
    run_tool(argv);
    widen_media_header(path("whole.mov"));
    EXPECT_EQ(source_look::cut_short(path("whole.mov")), std::nullopt);
    const std::string bytes = read_file(path("whole.mov"));
    write_file(path("cut.mov"), bytes.substr(0, bytes.size() - 100));
    EXPECT_EQ(source_look::cut_short(path("cut.mov")),
              "damaged or incomplete file (cut short inside its index)");
}

}  // namespace
