// video-converter-cli --verify as a user runs it on outputs made earlier: whole, unchanged and
// decodable outputs pass; a changed byte, a cut, undecodable packets and files this program did
// not make are told, one line (or JSON event) per file, with the exit status.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_runs.hpp"
#include "process.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

const std::string CLI = VC_CLI;

class VerifyTest : public StateHomeTest {
protected:
    process::Result cli(std::vector<std::string> args) {
        args.insert(args.begin(), CLI);
        return process::run_captured(args);
    }

    // Converts `source` into "out" with `options`; the output's path.
    std::string convert(const std::string& source, std::vector<std::string> options = {}) {
        fs::create_directories("out");
        options.insert(options.end(), {"-q", "low", "-o", "out", source});
        const auto run = cli(options);
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        for (const auto& entry : fs::directory_iterator("out"))
            if (entry.path().stem().string().starts_with(fs::path(source).stem().string()) &&
                !entry.path().filename().string().starts_with("."))
                return entry.path().string();
        ADD_FAILURE() << "no output of " << source;
        return {};
    }

    // The line --verify writes for `path`, and its exit status.
    std::pair<std::string, int> verify(const std::string& path, const std::string& how = "--verify") {
        const auto run = cli({how, path});
        return {run.out, run.code};
    }
};

void make_sound(const std::string& path, double seconds) {
    run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
              "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds), "-c:a",
              "aac", path});
}

void change_byte(const std::string& path, std::uintmax_t offset) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    const char byte = static_cast<char>(file.get() ^ 0x5a);
    file.seekp(static_cast<std::streamoff>(offset));
    file.put(byte);
}

// Overwrites the start of the video packets from `first` to `last` (counted from 0) with bytes
// no decoder takes: damage in the middle of a file that its container's index still lists.
void break_packets(const std::string& path, size_t first, size_t last) {
    const auto packets = lines(run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                         "-show_entries", "packet=pos", "-of", "csv=p=0", path}));
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    for (size_t packet = first; packet <= last && packet < packets.size(); ++packet) {
        file.seekp(std::stoll(packets[packet]));
        file << std::string(64, '\xff');
    }
}

}  // namespace

// Each kind of output (an edit .mov, an upload .mp4, a sound file's .wav) passes untouched, and a
// byte changed in the middle of its media data is told as a change.
TEST_F(VerifyTest, AnOutputPassesUntilAByteInItsMiddleChanges) {
    make_clip("clip.mp4", {160, 90, 2.0, true, 25});
    make_sound("tone.m4a", 2.0);
    struct Case {
        std::string source;
        std::vector<std::string> options;
    };
    const std::vector<Case> cases = {
        {"clip.mp4", {}}, {"clip.mp4", {"--to", "upload"}}, {"tone.m4a", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + (c.options.empty() ? "" : " " + c.options.back()));
        fs::remove_all("out");
        const std::string output = convert(c.source, c.options);
        const std::string name = fs::path(output).filename().string();
        EXPECT_EQ(verify(output), std::make_pair(output + ": ok\n", 0));
        change_byte(output, fs::file_size(output) / 2);
        EXPECT_EQ(verify(output), std::make_pair(output + ": changed since it was made\n", 1));
    }
}

// An output cut short (a copy that stopped) is told as such: a WAV file by its length, a
// QuickTime file, whose index went with its end, by its size.
TEST_F(VerifyTest, AnOutputCutShortIsToldSo) {
    make_clip("clip.mp4", {160, 90, 2.0, true, 25});
    make_sound("tone.m4a", 3.0);
    const std::string movie = convert("clip.mp4");
    const std::string sound = convert("tone.m4a");
    const auto movie_size = fs::file_size(movie);
    fs::resize_file(movie, movie_size / 2);
    // A little more than half of the 3 seconds goes (the header is at the front).
    fs::resize_file(sound, fs::file_size(sound) / 2);
    const auto [movie_line, movie_status] = verify(movie);
    EXPECT_TRUE(movie_line.starts_with(movie + ": cut short: ")) << movie_line;
    EXPECT_EQ(movie_status, 1);
    EXPECT_EQ(verify(sound), std::make_pair(sound + ": cut short: 00:00:01 of 00:00:03\n", 1));
}

// A folder is scanned as a batch scans it (subfolders in natural order, hidden files left out),
// this program's outputs and other media alike; --json tells each file and the counts, and the
// status is 0 only when every file is good.
TEST_F(VerifyTest, FoldersFilesNotMadeHereAndJson) {
    make_clip("clip.mp4", {160, 90, 1.0, true, 25});
    const std::string output = convert("clip.mp4");
    fs::create_directories("out/later");
    fs::copy_file(output, "out/later/copy_DR_compatible.mov");
    change_byte("out/later/copy_DR_compatible.mov", fs::file_size(output) / 2);
    fs::copy_file("clip.mp4", "out/later/clip.mp4");
    fs::copy_file(output, "out/.hidden_DR_compatible.mov");
    write_file("out/notes.txt", "not media");

    const auto run = cli({"--verify", "--json", "out"});
    EXPECT_EQ(run.code, 1) << run.err;
    const auto events = json_lines(run.out);
    const auto verified = events_of(events, "verified");
    ASSERT_EQ(verified.size(), 3u) << run.out;
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"clip_DR_compatible.mov", "ok"},
        {"later/clip.mp4", "not_made_here"},
        {"later/copy_DR_compatible.mov", "changed"}};
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(verified[i]["name"], expected[i].first);
        EXPECT_EQ(verified[i]["finding"], expected[i].second);
        EXPECT_EQ(verified[i]["good"], expected[i].second == "ok");
        EXPECT_EQ(verified[i]["index"], i);
    }
    EXPECT_EQ(verified[1]["line"], "not made by this program");
    // The lines for people go to standard error beside the events.
    EXPECT_NE(run.err.find("later/clip.mp4: not made by this program\n"), std::string::npos) << run.err;
    const auto summary = events_of(events, "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["files"], 3);
    EXPECT_EQ(summary[0]["good"], 1);
    EXPECT_EQ(summary[0]["bad"], 2);
    EXPECT_EQ(summary[0]["exit_status"], 1);

    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const std::vector<Case> statuses = {
        {{"--verify", output}, 0},
        {{"--verify", output, "missing.mov"}, 1},  // an input that cannot be used
        {{"--verify", "clip.mp4"}, 1},
        {{"--verify=quick", output}, 2},
        {{"--verify", "--watch", "out"}, 2},
    };
    for (const auto& c : statuses) {
        SCOPED_TRACE(c.args.front() + " " + c.args.at(1));
        EXPECT_EQ(cli(c.args).code, c.status);
    }
}

// --verify=decode decodes every frame and tells where the first one that does not decode is;
// without it, the same damage is a change.
TEST_F(VerifyTest, DecodingTellsWhereTheOutputBreaks) {
    make_clip("clip.mp4", {160, 90, 4.0, true, 25});
    const std::string output = convert("clip.mp4");
    EXPECT_EQ(verify(output, "--verify=decode"), std::make_pair(output + ": ok\n", 0));
    break_packets(output, 62, 66);  // 2.48 s to 2.64 s at 25 frames a second
    EXPECT_EQ(verify(output, "--verify=decode"),
              std::make_pair(output + ": changed since it was made, and does not decode from "
                                      "00:00:02\n",
                             1));
    const auto run = cli({"--verify=decode", "--json", output});
    const auto verified = events_of(json_lines(run.out), "verified");
    ASSERT_EQ(verified.size(), 1u);
    EXPECT_EQ(verified[0]["finding"], "does_not_decode");
    EXPECT_NEAR(verified[0]["decode_error_at"].get<double>(), 2.0, 1e-9);
}

// An output made before records held a digest (its record without the "media" entry) still
// counts as already converted, and passes --verify for what can be told of it.
TEST_F(VerifyTest, OutputsOfEarlierVersionsStillCount) {
    make_clip("clip.mp4", {160, 90, 1.0, true, 25});
    const std::string output = convert("clip.mp4");
    const auto probed = nlohmann::json::parse(run_tool(
        {"ffprobe", "-v", "error", "-show_entries", "format_tags=video_converter_made_from", "-of",
         "json", output}));
    auto record = nlohmann::json::parse(
        probed["format"]["tags"]["video_converter_made_from"].get<std::string>());
    ASSERT_TRUE(record.contains("media"));
    record.erase("media");
    run_tool({"ffmpeg", "-v", "error", "-i", output, "-map", "0", "-c", "copy", "-movflags",
              "+use_metadata_tags", "-metadata", "video_converter_made_from=" + record.dump(),
              "old.mov"});
    fs::rename("old.mov", output);

    const auto again = cli({"-q", "low", "-o", "out", "clip.mp4"});
    EXPECT_EQ(again.code, 0);
    EXPECT_NE(again.out.find("already converted"), std::string::npos) << again.out;
    EXPECT_EQ(verify(output),
              std::make_pair(output + ": ok as far as can be told: made by an earlier version, "
                                      "which kept no digest\n",
                             0));
}
