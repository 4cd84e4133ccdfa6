// What an output was made from (batch_origin): only this input converted with these settings
// counts as "already converted".

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "batch.hpp"
#include "batch_support.hpp"
#include "converter.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

class BatchOriginTest : public StateHomeTest {};

}  // namespace

// "Already converted" means this input converted with these settings: another input's output at
// the name (same stem, other extension, other picture) or an output made with another quality is
// not done, and the item is converted under the next free name; the same settings again skip.
TEST_F(BatchOriginTest, OnlyThisInputsOutputWithTheseSettingsCountsAsConverted) {
    fs::create_directories("in");
    fs::create_directories("out");
    make_clip("in/take.mov", {256, 144, 0.4, true, 10});
    make_clip("in/take.mp4", {320, 180, 0.6, false, 10});
    batch::Options options;
    options.output_dir = "out";
    options.settings.quality = "low";
    options.jobs = 1;  // the names are given in the items' order
    Recorder first;
    run_batch({"in"}, options, first);
    ASSERT_EQ(first.last.at(0).output_path, "out/take_DR_compatible.mov");
    ASSERT_EQ(first.last.at(1).output_path, "out/take_DR_compatible_1.mov");
    fs::remove("out/take_DR_compatible_1.mov");

    using S = batch::State;
    struct Case {
        std::string quality;
        std::vector<S> states;
        std::vector<std::string> outputs;
    };
    const std::vector<Case> cases = {
        // take.mp4 is not done: the output at its first name is take.mov's.
        {"low", {S::skipped, S::done}, {"out/take_DR_compatible.mov", "out/take_DR_compatible_1.mov"}},
        // Another quality: neither is done.
        {"archive", {S::done, S::done},
         {"out/take_DR_compatible_2.mov", "out/take_DR_compatible_3.mov"}},
        // The same quality again: both are.
        {"archive", {S::skipped, S::skipped},
         {"out/take_DR_compatible_2.mov", "out/take_DR_compatible_3.mov"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quality);
        options.settings.quality = c.quality;
        Recorder recorder;
        run_batch({"in"}, options, recorder);
        EXPECT_EQ(recorder.final_states(2), c.states);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(recorder.last.at(i).output_path, c.outputs[i]);
            const std::string made_from = made_from_of(c.outputs[i]);
            EXPECT_NE(made_from.find(i == 0 ? "take.mov" : "take.mp4"), std::string::npos) << made_from;
            EXPECT_NE(made_from.find("\"" + c.quality + "\""), std::string::npos) << made_from;
        }
    }
}

// Every setting that shapes an output counts in "already converted": an upload made without a
// loudness target is not done for a run that asks for -14 LUFS, nor that one for -16; an output
// tone-mapped with --sdr is not done for a run without, nor the other way round. The same
// settings again skip.
TEST_F(BatchOriginTest, EverySettingThatShapesTheOutputCountsInAlreadyConverted) {
    fs::create_directories("out");
    make_clip("clip.mp4", {256, 144, 1.0, true, 10});
    using S = batch::State;
    const auto upload = converter::Target::upload;
    const auto edit = converter::Target::edit;
    struct Case {
        converter::Target target;
        bool sdr;
        std::optional<double> loudness;
        S state;
        std::string output;
    };
    const std::vector<Case> cases = {
        {upload, false, std::nullopt, S::done, "out/clip_upload.mp4"},
        {upload, false, -14.0, S::done, "out/clip_upload_1.mp4"},
        {upload, false, -14.0, S::skipped, "out/clip_upload_1.mp4"},
        {upload, false, -16.0, S::done, "out/clip_upload_2.mp4"},
        {edit, true, std::nullopt, S::done, "out/clip_DR_compatible.mov"},
        {edit, false, std::nullopt, S::done, "out/clip_DR_compatible_1.mov"},
        {edit, true, std::nullopt, S::skipped, "out/clip_DR_compatible.mov"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output + (c.sdr ? " --sdr" : "") +
                     (c.loudness ? " --loudness " + std::to_string(*c.loudness) : ""));
        batch::Options options;
        options.output_dir = "out";
        options.settings.quality = "low";
        options.settings.target = c.target;
        options.settings.sdr = c.sdr;
        options.settings.loudness_lufs = c.loudness;
        Recorder recorder;
        run_batch({"clip.mp4"}, options, recorder);
        EXPECT_EQ(recorder.last.at(0).state, c.state) << recorder.last.at(0).reason;
        EXPECT_EQ(recorder.last.at(0).output_path, c.output);
    }
}
