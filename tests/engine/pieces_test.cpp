// A long source converted in pieces: where it is cut, and that the joined output is the whole
// conversion's, frame for frame and sample for sample, with the same tags.
#include "pieces.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "converter.hpp"
#include "output_claims.hpp"
#include "test_support.hpp"

using namespace testing_support;

namespace {

struct SplitCase {
    const char* name;
    double seconds;
    footage::Rate rate;
    double length;
    // Each piece's first frame and its end (-1: the last, to the source's end).
    std::vector<std::pair<long long, long long>> expected;
};

TEST(PiecesSplit, CutsAtFrameBoundariesAndKeepsNoStubAtTheEnd) {
    const SplitCase cases[] = {
        {"even_rate", 7, {25, 1}, 2, {{0, 50}, {50, 100}, {100, 150}, {150, -1}}},
        // 59.94 frames a piece round to 60; the last 29.8 frames are less than half a piece.
        {"ntsc_rate", 7, {30000, 1001}, 2, {{0, 60}, {60, 120}, {120, -1}}},
        {"film_rate", 4.5, {24000, 1001}, 2, {{0, 48}, {48, -1}}},
        {"not_longer_than_a_piece", 300, {25, 1}, 300, {}},
        {"whole_asked", 7200, {25, 1}, 0, {}},
        {"no_rate", 7200, {0, 1}, 300, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<long long, long long>> got;
        for (const auto& piece : pieces::split(c.seconds, c.rate, c.length)) {
            EXPECT_EQ(piece.index, static_cast<int>(got.size()));
            got.emplace_back(piece.first, piece.end.value_or(-1));
        }
        EXPECT_EQ(got, c.expected);
    }
}

// The list the join reads: pieces by their names beside it, a name with a quote kept whole, and
// every piece but the last with its length.
TEST(PiecesConcatList, NamesThePiecesBesideItWithTheirLengths) {
    const auto cut = pieces::split(7, {25, 1}, 3);
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(pieces::concat_list({"/a/.x.pieces/k.0.75.d.mov", "/a/.x.pieces/it's.mov"}, cut,
                                  {25, 1}),
              "ffconcat version 1.0\n"
              "file 'k.0.75.d.mov'\nduration 3.000000000\n"
              "file 'it'\\''s.mov'\n");
}

class PiecesHomeTest : public TempDirTest {};

// What a rerun throws away: the pieces of another key (a changed source, other settings) and a
// draft whose writer is gone; a draft being written stays, whatever its key, and so do the
// pieces of the key in use.
TEST_F(PiecesHomeTest, OtherKeysAndDeadWritersDraftsGoLiveDraftsStay) {
    const std::string home = pieces::home_for(path("clip_DR_compatible.mov"));
    ::mkdir(home.c_str(), 0755);
    const std::string gone = output_claims::owner_tag(here_as(dead_pid(), 1));
    const std::vector<std::pair<std::string, bool>> files = {
        {"aaaa.0.50.d1.mov", true},                                    // the key in use
        {"bbbb.0.50.d2.mov", false},                                   // another key
        {"bbbb.1.draft~" + output_claims::owner_tag() + ".mov", true},  // being written here
        {"aaaa.1.draft~" + gone + ".mov", false},                      // its writer is gone
    };
    for (const auto& [name, stays] : files) write_file(home + "/" + name, "x");
    pieces::throw_away_others(home, "aaaa");
    for (const auto& [name, stays] : files) EXPECT_EQ(exists(home + "/" + name), stays) << name;
    EXPECT_TRUE(pieces::holds_finished(home));
}

// A pieces folder nobody touched for a week goes with a folder's leftovers; a younger one stays,
// and so does a user's own hidden folder of another name.
TEST_F(PiecesHomeTest, StalePiecesFoldersGo) {
    for (const char* name : {".old_DR_compatible.mov.pieces", ".new_DR_compatible.mov.pieces",
                             ".mine"}) {
        ::mkdir(path(name).c_str(), 0755);
        write_file(path(name) + "/k.0.50.d.mov", "x");
    }
    age_by(path(".old_DR_compatible.mov.pieces/k.0.50.d.mov"), std::chrono::hours(24 * 8));
    age_by(path(".mine/k.0.50.d.mov"), std::chrono::hours(24 * 8));
    age_by(path(".new_DR_compatible.mov.pieces/k.0.50.d.mov"), std::chrono::hours(24 * 6));
    pieces::remove_stale(dir());
    EXPECT_FALSE(exists(path(".old_DR_compatible.mov.pieces")));
    EXPECT_TRUE(exists(path(".new_DR_compatible.mov.pieces/k.0.50.d.mov")));
    EXPECT_TRUE(exists(path(".mine/k.0.50.d.mov")));
}

class PiecesTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        for (const char* folder : {"in", "whole", "pieces", "bin"})
            ::mkdir(path(folder).c_str(), 0755);
        saved_path_ = std::getenv("PATH");
        // Every ffmpeg run recorded, then the real ffmpeg.
        write_recording_script(path("bin/ffmpeg"), path("calls"),
                               "exec '" + which("ffmpeg") + "' \"$@\"\n");
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        TempDirTest::TearDown();
    }

    converter::ConvertResult convert(const std::string& input, const std::string& folder,
                                     double piece_seconds) {
        converter::ConvertOptions options;
        options.piece_seconds = piece_seconds;
        options.output_metadata = {{"made_from", "a record"}};
        CapturedStreams streams;
        auto result = converter::convert_video(input, folder, options);
        streams.restore();
        EXPECT_TRUE(result.succeeded) << streams.err();
        return result;
    }

    // The ffmpeg runs that made a later piece (a seek before its input).
    size_t later_piece_runs() {
        size_t count = 0;
        for (const auto& call : recorded_calls(path("calls")))
            for (const auto& argument : call) count += argument == "-noaccurate_seek";
        return count;
    }

private:
    std::string saved_path_;
};

// The streams' kinds, codecs, formats, colour, rates, frame counts and lengths, and every tag but
// the made-from record, which differs by nothing here.
std::vector<std::string> described(const std::string& file) {
    return probe_entries(
        file,
        "stream=index,codec_type,codec_name,codec_tag_string,pix_fmt,color_range,color_space,"
        "color_transfer,color_primaries,r_frame_rate,nb_frames,duration:stream_tags:format_tags:"
        "format=duration,nb_streams");
}

struct SourceCase {
    const char* name;
    std::vector<std::string> arguments;  // ffmpeg's, before the source's name
    const char* extension;
    bool damaged = false;  // converted whole, as a whole conversion decodes it
};

// For a table of sources, the output made in pieces is the whole conversion's output: each
// stream's frames (and sound packets) and the file's and streams' tags, timecode and colour tags
// included, the subtitle file beside and the damage warning.
TEST_F(PiecesTest, TheJoinedOutputIsTheWholeConversions) {
    write_file(path("in/cues.srt"), "1\n00:00:01,000 --> 00:00:02,500\nHello\n\n"
                                    "2\n00:00:05,000 --> 00:00:06,000\nWorld\n");
    const std::vector<std::string> picture = {"-f", "lavfi", "-i",
                                              "testsrc2=s=256x144:d=7:r=25"};
    const std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=d=7"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<SourceCase> cases = {
        {"25_fps_two_titled_tracks_and_a_timecode",
         with(with(picture, tone),
              {"-f", "lavfi", "-i", "sine=f=880:d=7", "-map", "0", "-map", "1", "-map", "2",
               "-c:v", "libx264", "-g", "30", "-bf", "2", "-c:a", "aac", "-metadata:s:a:0",
               "title=Room", "-metadata:s:a:0", "language=eng", "-metadata:s:a:1", "title=Desk",
               "-metadata:s:v", "timecode=01:00:00:00", "-metadata", "title=Lecture"}),
         ".mp4"},
        {"29.97_fps",
         with(with({"-f", "lavfi", "-i", "testsrc2=s=256x144:d=7:r=30000/1001"}, tone),
              {"-c:v", "libx264", "-g", "40", "-c:a", "aac"}),
         ".mp4"},
        {"23.976_fps_mpeg2_with_mp2_sound",
         with(with({"-f", "lavfi", "-i", "testsrc2=s=256x144:d=7:r=24000/1001"}, tone),
              {"-c:v", "mpeg2video", "-g", "12", "-c:a", "mp2"}),
         ".mkv"},
        {"variable_rate_made_constant",
         with(with(picture, tone), {"-vf", "select='not(eq(mod(n,5),0))'", "-fps_mode",
                                    "passthrough", "-c:v", "libx264", "-g", "20", "-c:a", "aac"}),
         ".mkv"},
        {"10_bit_hlg",
         with(with(picture, tone),
              {"-pix_fmt", "yuv420p10le", "-c:v", "libx265", "-x265-params",
               "keyint=25:log-level=error", "-color_primaries", "bt2020", "-color_trc",
               "arib-std-b67", "-colorspace", "bt2020nc", "-c:a", "aac"}),
         ".mov"},
        {"text_subtitle",
         with(with(picture, tone), {"-i", path("in/cues.srt"), "-map", "0", "-map", "1", "-map",
                                    "2", "-c:v", "libx264", "-g", "25", "-c:a", "aac", "-c:s",
                                    "srt", "-metadata:s:s:0", "language=eng"}),
         ".mkv"},
        {"damaged", with(with(picture, tone), {"-c:v", "libx264", "-g", "25", "-c:a", "aac"}),
         ".ts", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = path("in/") + c.name + c.extension;
        std::vector<std::string> make = {"ffmpeg", "-v", "error", "-nostdin"};
        make.insert(make.end(), c.arguments.begin(), c.arguments.end());
        make.push_back(source);
        run_tool(make);
        if (c.damaged) {
            // Zeroes over a stretch in the middle of the transport stream.
            std::string bytes = read_file(source);
            for (size_t at = bytes.size() / 2; at < bytes.size() / 2 + 20000; at += 997)
                bytes.replace(at, 50, std::string(50, '\0'));
            write_file(source, bytes);
        }
        const auto whole = convert(source, path("whole"), 0);
        PathPrepend recorded(path("bin"));
        const size_t runs_before = later_piece_runs();
        const auto joined = convert(source, path("pieces"), 2);
        ASSERT_TRUE(whole.succeeded && joined.succeeded);
        // Cut into pieces, unless damaged: then converted whole after the first piece told it.
        EXPECT_EQ(later_piece_runs() - runs_before, c.damaged ? 0u : 3u);
        const auto description = described(whole.output_path);
        EXPECT_EQ(described(joined.output_path), description);
        const int streams = static_cast<int>(description.size()) - 1;
        for (int stream = 0; stream < streams; ++stream) {
            SCOPED_TRACE(stream);
            EXPECT_EQ(stream_frames(joined.output_path, stream), stream_frames(whole.output_path, stream));
        }
        EXPECT_EQ(joined.warning, whole.warning);
        EXPECT_EQ(joined.notes, whole.notes);
        if (c.damaged) EXPECT_FALSE(whole.warning.empty());
        // Nothing of the pieces stays once the output is in place.
        EXPECT_FALSE(exists(pieces::home_for(joined.output_path)));
    }
    EXPECT_EQ(read_file(path("pieces/text_subtitle_DR_compatible.eng.srt")),
              read_file(path("whole/text_subtitle_DR_compatible.eng.srt")));
}

}  // namespace
