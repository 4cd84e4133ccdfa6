#include "footage.hpp"

#include <numeric>

#include "source_look.hpp"
#include "test_support.hpp"

using namespace testing_support;

namespace {

// The footage the look at `file` describes; empty when ffprobe could not read it.
std::optional<footage::Footage> footage_of(const std::string& file) {
    const auto look = source_look::look(file);
    return look ? std::optional(look->footage) : std::nullopt;
}

class FootageTest : public TempDirTest {};

double mean(const std::string& grey) {
    if (grey.empty()) return 0;
    double sum = 0;
    for (const unsigned char c : grey) sum += c;
    return sum / static_cast<double>(grey.size());
}

// The same SDR picture, turned into 10-bit BT.2020 video with the given HDR transfer.
void make_hdr_clip(const std::string& path, const std::string& transfer) {
    run_tool({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
              "testsrc2=s=256x144:d=0.3:r=10,format=yuv420p", "-vf",
              "zscale=tin=bt709:min=bt709:pin=bt709:rin=tv:t=" + transfer +
                  ":p=bt2020:m=bt2020nc:r=tv:npl=100,format=yuv420p10le",
              "-c:v", "ffv1", "-color_primaries", "bt2020", "-color_trc", transfer, "-colorspace",
              "bt2020nc", "-color_range", "tv", path});
}

// PQ and HLG versions of one picture come out of the chain as SDR BT.709 of about the same
// brightness: an HLG source read with the PQ curve (or the reverse) comes out visibly darker.
TEST_F(FootageTest, ToneMappingTurnsPqAndHlgIntoTheSameSdrPicture) {
    std::vector<double> brightness;
    for (const std::string transfer : {"smpte2084", "arib-std-b67"}) {
        SCOPED_TRACE(transfer);
        const std::string source = path(transfer + ".mkv");
        make_hdr_clip(source, transfer);
        const auto found = footage_of(source);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->bit_depth, 10);
        EXPECT_EQ(found->colour, (footage::Colour{"bt2020", transfer, "bt2020nc", "tv"}));
        EXPECT_EQ(found->hdr, transfer == "smpte2084" ? footage::Hdr::pq : footage::Hdr::hlg);

        const std::string output = path(transfer + ".mov");
        std::vector<std::string> command = {"ffmpeg", "-v", "error", "-nostdin", "-i", source,
                                            "-vf",
                                            footage::sdr_filter_chain(found->colour, "yuv422p"),
                                            "-c:v", "dnxhd", "-profile:v", "dnxhr_sq"};
        const auto tags = footage::colour_arguments(footage::sdr_colour());
        command.insert(command.end(), tags.begin(), tags.end());
        command.push_back(output);
        run_tool(command);
        EXPECT_EQ(probe_entries(output, "stream=pix_fmt,color_range,color_space,color_transfer,"
                                        "color_primaries"),
                  std::vector<std::string>{"yuv422p,tv,bt709,bt709,bt709"});
        brightness.push_back(mean(first_frame_grey(output)));
    }
    ASSERT_EQ(brightness.size(), 2u);
    EXPECT_GT(brightness[0], 50);
    EXPECT_NEAR(brightness[0], brightness[1], 0.08 * brightness[0]);
}

TEST(FootageBitDepth, ComesFromThePixelFormatsName) {
    const std::pair<std::string, int> cases[] = {
        {"yuv420p", 8},      {"yuvj420p", 8},     {"nv12", 8},         {"rgb24", 8},
        {"yuv420p10le", 10}, {"yuv422p10be", 10}, {"p010le", 10},      {"yuv422p12le", 12},
        {"yuv444p16le", 16}, {"gbrp10le", 10},    {"yuva444p10le", 10}, {"gray12le", 12},
        {"rgb48le", 16},     {"x2rgb10le", 10},   {"y210le", 10},      {"gbrpf32le", 32},
        {"", 0},
    };
    for (const auto& [name, depth] : cases) EXPECT_EQ(footage::bit_depth(name), depth) << name;
}

struct TimingCase {
    std::string name;
    std::vector<std::string> make;  // ffmpeg arguments between the input and the output
    std::string rate;               // lavfi source rate
    bool variable;
    std::string constant;  // the rate chosen, as "-r" takes it ("" for none)
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class FrameTimingTest : public FootageTest, public ::testing::WithParamInterface<TimingCase> {};

// Variable timing made by dropping frames from a regular grid, as phones and screen recorders do;
// in Matroska only the timestamps show it, since its header names the grid's rate.
TEST_P(FrameTimingTest, TellsVariableFromConstantAndChoosesACommonRate) {
    const TimingCase& c = GetParam();
    const std::string file = path(c.name);
    std::vector<std::string> command = {"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                                        "testsrc=s=160x90:d=3:r=" + c.rate};
    command.insert(command.end(), c.make.begin(), c.make.end());
    command.insert(command.end(), {"-c:v", "libx264", "-preset", "ultrafast", file});
    run_tool(command);
    const auto found = footage_of(file);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->timing.variable, c.variable);
    EXPECT_EQ(found->timing.constant ? found->timing.constant->argument() : "", c.constant);
}

const std::vector<std::string> DROP_EVERY_FIFTH = {
    "-vf", "select='not(eq(mod(n,5),0))'", "-fps_mode", "passthrough"};
const std::vector<std::string> KEEP_FOUR_OF_SEVEN = {"-vf", "select='lt(mod(n,7),4)'",
                                                     "-fps_mode", "passthrough"};
// A still screen: a few frames now and then on a 60 fps grid, 4 fps on average.
const std::vector<std::string> SCREEN_RECORDER = {
    "-vf", "select='lt(mod(n,23),2)+eq(mod(n,37),0)'", "-fps_mode", "passthrough"};

INSTANTIATE_TEST_SUITE_P(
    Sources, FrameTimingTest,
    ::testing::Values(TimingCase{"cfr30.mp4", {}, "30", false, ""},
                      TimingCase{"ntsc.mkv", {}, "30000/1001", false, ""},
                      TimingCase{"odd.mp4", {}, "17", false, ""},
                      TimingCase{"odd.mkv", {}, "12.5", false, ""},
                      TimingCase{"phone30.mp4", DROP_EVERY_FIFTH, "30", true, "30"},
                      TimingCase{"phone25.mkv", KEEP_FOUR_OF_SEVEN, "25", true, "25"},
                      TimingCase{"phone2997.mov", DROP_EVERY_FIFTH, "30000/1001", true,
                                 "30000/1001"},
                      TimingCase{"screen.mp4", SCREEN_RECORDER, "60", true, "60"},
                      TimingCase{"screen.mkv", SCREEN_RECORDER, "60", true, "60"}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// Base rates that are time bases, not frame rates, give way to the average.
TEST(FootageTiming, AnInsaneBaseRateGivesWayToTheAverage) {
    struct Case {
        std::string base, average;
        bool variable;
        std::string constant;
    };
    const Case cases[] = {
        {"90000/1", "4500000/178651", false, ""},  // nothing to compare: timestamps decide
        {"30/1", "4500000/178651", true, "30"},    // 25.19 on average, 30 nominal
        {"25/1", "4500000/178651", false, ""},     // within 1%: constant
        {"24/1", "4500000/178651", true, "25"},    // a base below the average is no base
        {"0/0", "0/0", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " " + c.average);
        const nlohmann::json probe = {
            {"streams",
             {{{"index", 0}, {"codec_type", "video"}, {"r_frame_rate", c.base},
               {"avg_frame_rate", c.average}, {"time_base", "1/90000"}}}}};
        const auto timing = footage::analyse(probe).timing;
        EXPECT_EQ(timing.variable, c.variable);
        EXPECT_EQ(timing.constant ? timing.constant->argument() : "", c.constant);
    }
    // Irregular timestamps under a time-base "rate": the nominal rate is the average.
    nlohmann::json probe = {{"streams",
                             {{{"index", 0}, {"codec_type", "video"}, {"r_frame_rate", "1000/1"},
                               {"avg_frame_rate", "4500000/178651"}, {"time_base", "1/1000"}}}},
                            {"packets", nlohmann::json::array()}};
    for (int i = 0; i < 60; ++i)
        probe["packets"].push_back(
            {{"stream_index", 0}, {"pts_time", std::to_string(i * 0.04 + (i % 3 == 0 ? 0.015 : 0))}});
    const auto timing = footage::analyse(probe).timing;
    EXPECT_TRUE(timing.variable);
    ASSERT_TRUE(timing.constant);
    EXPECT_EQ(timing.constant->argument(), "25");
}

TEST(FootageRates, TheNearestCommonRateIsChosenAndNamed) {
    const std::tuple<double, std::string, std::string> cases[] = {
        {25.19, "25", "25"},          {29.5, "30000/1001", "29.97"}, {31, "30", "30"},
        {23.9, "24000/1001", "23.976"}, {4, "24000/1001", "23.976"}, {59.9, "60000/1001", "59.94"},
        {90, "100", "100"},           {119.9, "120000/1001", "119.88"}, {200, "120", "120"},
    };
    for (const auto& [fps, argument, text] : cases) {
        SCOPED_TRACE(fps);
        const auto rate = footage::nearest_common_rate(fps);
        EXPECT_EQ(rate.argument(), argument);
        EXPECT_EQ(rate.text(), text);
    }
}

TEST(FootageDamage, CountsDecodingErrorsFromTheLogAndTellsWhereTheFirstWas) {
    struct Case {
        std::string log;
        int spots;
        std::optional<double> first;
        std::optional<double> output_seconds;  // the last progress line's time
    };
    const std::string progress = "frame=   10 fps=0.0 q=-0.0 size=       0kB time=";
    auto video_mark = [](int n, const std::string& time) {
        return "[showinfo@mark0 @ 0x5581] n:" + std::to_string(n) + " pts: 0 pts_time:" + time +
               "  pos: 306 fmt:yuv420p sar:1/1 s:256x144 i:P iskey:1 type:I\n"
               "[showinfo@mark0 @ 0x5581] color_range:unknown color_space:unknown\n";
    };
    auto sound_mark = [](const std::string& time) {
        return "[ashowinfo@mark1 @ 0x5590] n:3 pts:133120 pts_time:" + time +
               " pos:109459 fmt:fltp channels:1 chlayout:mono rate:44100 nb_samples:1024\n";
    };
    const Case cases[] = {
        {"Input #0, mpegts, from 'a.ts':\n" + progress + "00:00:00.40 bitrate=N/A speed=0.8x\r",
         0, std::nullopt, 0.4},
        // A broken frame (the decoder's lines and ffmpeg's count once), then a packet the
        // decoder fails on; the position is the stream's last mark, not the progress line's.
        {video_mark(0, "0") + progress + "00:01:12.04 bitrate=N/A\r" + video_mark(72, "72") +
             "[h264 @ 0x5581] error while decoding MB 3 2, bytestream -7\n"
             "[h264 @ 0x5581] concealing 40 DC, 40 AC, 40 MV errors in P frame\n"
             "a.mp4: corrupt decoded frame in stream 0\n" +
             progress + "00:01:20.00 bitrate=N/A\r"
                        "Error while decoding stream #0:0: Invalid data found when processing "
                        "input\n",
         2, 72.0, 80.0},
        // Frame threads: a decoder tells of a packet later than the demuxer did, and ffmpeg's
        // log folds lines that repeat. The demuxer's packet is the decoder's failure: 3 spots,
        // placed where the decoder told of the first, by the marks of its stream.
        {sound_mark("2.02") + video_mark(2, "2") + "[mpegts @ 0x55] Packet corrupt (stream = 1, dts = NOPTS).\n" +
             video_mark(3, "3") + sound_mark("3.01859") +
             "Error while decoding stream #0:1: Invalid data found when processing input\n"
             "    Last message repeated 2 times\n" + sound_mark("4.01") +
             "[aac @ 0x56] channel element 3.5 is not allocated\n"
             "    Last message repeated 1 times\n" + progress + "00:00:08.03 bitrate=N/A\n",
         3, 3.01859, 8.03},
        // A cut MP4: the last packet broken, then the demuxer meets the end of the file as often
        // as it is asked: one place. Before its stream's first mark it is at the start.
        {"a.mp4: corrupt input packet in stream 1\n"
         "[aac @ 0x56] Input buffer exhausted before END element found\n"
         "Error while decoding stream #0:1: Invalid data found when processing input\n" +
             sound_mark("0") +
             "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55] stream 0, offset 0x9e7d: partial file\n"
             "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55] stream 1, offset 0xa0f3: partial file\n"
             "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55] stream 1, offset 0xa1f3: partial file\n" +
             progress + "00:00:01.34 bitrate=N/A\n",
         2, 0.0, 1.34},
        // A transport stream's demuxer reads ahead while ffmpeg opens it and tells of a corrupt
        // packet then; the decoder hides the damage of that packet's frame later, and with frame
        // threads ffmpeg may not see the frame marked broken. One spot, where the decoder told
        // of it, as when ffmpeg does see it.
        {"[mpegts @ 0x55] Packet corrupt (stream = 0, dts = NOPTS).\n" + video_mark(0, "0") +
             video_mark(4, "4") +
             "[h264 @ 0x5581] concealing 77 DC, 77 AC, 77 MV errors in P frame\n" + progress +
             "00:00:08.00 bitrate=N/A\n",
         1, 4.0, 8.0},
        {"[mpegts @ 0x55] Packet corrupt (stream = 0, dts = NOPTS).\n" + video_mark(0, "0") +
             video_mark(4, "4") +
             "[h264 @ 0x5581] concealing 77 DC, 77 AC, 77 MV errors in P frame\n"
             "a.ts: corrupt decoded frame in stream 0\n" +
             progress + "00:00:08.00 bitrate=N/A\n",
         1, 4.0, 8.0},
        // Two corrupt packets of a transport stream, each its own spot; a log without marks
        // cannot say where.
        {"[mpegts @ 0x55] Packet corrupt (stream = 0, dts = NOPTS).\n"
         "[mpegts @ 0x55] PES packet size mismatch\n"
         "[mpegts @ 0x55] Packet corrupt (stream = 0, dts = 1200).\n",
         2, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        const auto damage = footage::read_damage(c.log);
        EXPECT_EQ(damage.spots, c.spots);
        EXPECT_EQ(damage.first.has_value(), c.first.has_value());
        if (damage.first && c.first) {
            EXPECT_NEAR(*damage.first, *c.first, 1e-6);
        }
        EXPECT_EQ(damage.output_seconds.has_value(), c.output_seconds.has_value());
        if (damage.output_seconds && c.output_seconds) {
            EXPECT_NEAR(*damage.output_seconds, *c.output_seconds, 1e-6);
        }
    }
}

TEST(FootageDamage, WarnsOfErrorsAndOfAShortOutput) {
    struct Case {
        footage::Damage damage;
        std::optional<double> source, output;
        std::string warning;
    };
    const std::string tail = "; the output holds what could be read";
    const Case cases[] = {
        {{0, {}, {}}, 120.0, 119.5, ""},   // half a second short: within bounds
        {{0, {}, {}}, 30.0, 29.3, ""},     // 0.7 s short
        {{0, {}, {}}, 300.0, 295.0, ""},   // 5 s short, but less than 2%
        {{0, {}, {}}, 3.0, 1.5,
         "The source is damaged: it could be read only up to 00:00:01 of 00:00:03" + tail},
        {{37, 72.5, {}}, 600.0, 600.0, "The source is damaged: 37 unreadable spots from 00:01:12" + tail},
        {{1, 3661.0, {}}, {}, {}, "The source is damaged: 1 unreadable spot from 01:01:01" + tail},
        {{3, {}, {}}, 10.0, 4.0,
         "The source is damaged: 3 unreadable spots, and it could be read only up to 00:00:04 of "
         "00:00:10" + tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        EXPECT_EQ(footage::damage_warning(c.damage, c.source, c.output), c.warning);
    }
}

}  // namespace
