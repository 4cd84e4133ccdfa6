// What a batch is made of (batch_collect): files, folders scanned in natural order, addresses, and
// what cannot be used. No tool runs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "batch.hpp"
#include "batch_support.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

class BatchCollectTest : public TempDirTest {};

std::vector<std::string> sources(const batch::Collected& collected) {
    std::vector<std::string> result;
    for (const auto& item : collected.items) result.push_back(item.source);
    return result;
}

struct OrderCase {
    std::string a, b;
    bool less;  // whether `a` comes before `b`
};
void expect_orders(bool (*less)(const std::string&, const std::string&),
                   const std::vector<OrderCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

}  // namespace

TEST(BatchNaturalOrder, OrdersNumbersByValueAndLettersWithoutCase) {
    expect_orders(batch::natural_less, {
        {"clip2.mp4", "clip10.mp4", true},   {"clip10.mp4", "clip2.mp4", false},
        {"clip9", "clip10", true},           {"a1b2", "a1b10", true},
        {"Clip3", "clip20", true},           {"clip", "clip1", true},
        {"clip007", "clip8", true},          {"clip2", "clip02", true},
        {"b", "A", false},                   {"x99999999999999999999", "x100000000000000000000", true},
        {"same", "same", false},
    });
}

TEST(BatchInputKinds, TellsAddressesAndVideoExtensions) {
    struct Case {
        std::string text;
        bool address, video;
    };
    const std::vector<Case> cases = {
        {"https://example.com/v", true, false}, {"HTTP://example.com/a.mp4", true, true},
        {"http://", false, false},              {"ftp://example.com/a.mp4", false, true},
        {"clip.MP4", false, true},              {"dir/clip.Mts", false, true},
        {"notes.txt", false, false},            {".mp4", false, false},
        {"archive.mp4.part", false, false},     {"anim.gif", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(batch::is_address(c.text), c.address) << c.text;
        EXPECT_EQ(batch::has_video_extension(c.text), c.video) << c.text;
    }
}

// A folder with nested subfolders in natural order; hidden files and folders, non-video names,
// earlier outputs and links to folders left out; the same file reached twice kept once.
TEST_F(BatchCollectTest, ScansFoldersInNaturalOrderKeepingTheirStructure) {
    fs::create_directories("in/b/deep");
    fs::create_directories("in/.hidden");
    for (const char* name : {"in/clip10.mp4", "in/clip2.MOV", "in/b/deep/x.mkv", "in/b/a.webm",
                             "in/.secret.mp4", "in/.hidden/h.mp4", "in/notes.txt",
                             "in/clip2_DR_compatible.mov", "in/clip2_DR_compatible_3.mov",
                             "in/b/readme"})
        write_file(name, "x");
    fs::create_directory_symlink("..", "in/b/loop");       // would loop if followed
    fs::create_directory_symlink("../in", "in/b/back");
    fs::create_symlink("clip10.mp4", "in/alias.mp4");      // the same file by another name

    const auto collected = batch::collect({"in", "in/clip2.MOV", "in/"}, "out");
    EXPECT_EQ(sources(collected), (std::vector<std::string>{"in/alias.mp4", "in/b/a.webm",
                                                            "in/b/deep/x.mkv", "in/clip2.MOV"}));
    EXPECT_EQ(display_names(collected),
              (std::vector<std::string>{"alias.mp4", "b/a.webm", "b/deep/x.mkv", "clip2.MOV"}));
    std::vector<std::string> dirs;
    for (const auto& item : collected.items) dirs.push_back(item.output_dir);
    EXPECT_EQ(dirs, (std::vector<std::string>{"out", "out/b", "out/b/deep", "out"}));
    EXPECT_TRUE(collected.problems.empty());
}

TEST_F(BatchCollectTest, KeepsTheOrderGivenAndReportsWhatCannotBeUsed) {
    write_file("z.mp4", "x");
    write_file("a.bin", "x");  // named explicitly: used whatever its extension
    fs::create_directory("d");
    write_file("d/m.mp4", "x");
    ASSERT_EQ(::mkfifo("pipe.mp4", 0600), 0);

    const auto collected = batch::collect(
        {"z.mp4", "missing.mp4", "https://example.com/v?id=1", "a.bin", "d", "pipe.mp4",
         "https://example.com/v?id=1", "./z.mp4"},
        "/o");
    EXPECT_EQ(sources(collected), (std::vector<std::string>{"z.mp4", "https://example.com/v?id=1",
                                                            "a.bin", "d/m.mp4"}));
    EXPECT_TRUE(collected.items[1].is_address);
    EXPECT_EQ(collected.items[1].output_dir, "/o");
    EXPECT_EQ(collected.items[3].output_dir, "/o");
    EXPECT_EQ(collected.problems,
              (std::vector<std::string>{"Not found: missing.mp4", "Not a file or folder: pipe.mp4"}));
}

// Paths in a scan's order: folder by folder, names in natural order, letters without case.
TEST(BatchNaturalOrder, OrdersPathsFolderByFolder) {
    expect_orders(batch::natural_path_less, {
        {"in/take2.mp4", "in/take10.mp4", true}, {"in/day2/a.mp4", "in/day10/a.mp4", true},
        {"in/b/x.mp4", "in/b10.mp4", true},      {"in/b10.mp4", "in/b/x.mp4", false},
        {"in/a/z.mp4", "in/a.mp4x", true},       {"in/Song.mp3", "in/take.flac", true},
        {"in/x.mp4", "in/x.mp4", false},         {"in/x", "in/x/y", true},
        {"in/x/y", "in/x", false},               {"in/Z/a", "in/a/z", false},
    });
}

// Files a watch hands over together are told as a scan of their folder tells them, in natural
// order whatever order they came in: numbers inside names by value, letters without case, sound
// files and videos mixed, subfolders at their place.
TEST_F(BatchCollectTest, FilesFoundTogetherAreToldInTheOrderOfAScan) {
    fs::create_directories("in/day10");
    fs::create_directories("in/day2");
    // Listed here in no order at all, as a folder's listing may give them.
    const std::vector<std::string> names = {
        "take10.mp4", "take.flac", "day10/a.mov", "Take3.mkv", "song.mp3", "take2.mp4",
        "memo.m4a",   "notes.txt", "day2/a.mov",  "Beta.webm", "alpha.mp4", "clip_upload.mp4",
        "readme",     "b_DR_compatible.mov"};
    std::vector<std::string> found;
    for (const auto& name : names) {
        write_file("in/" + name, "x");
        found.push_back("in/" + name);
    }
    const auto collected = batch::collect_found("in", found, "out");
    const std::vector<std::string> in_order = {"alpha.mp4", "Beta.webm",  "day2/a.mov", "day10/a.mov",
                                               "memo.m4a",  "take2.mp4",  "Take3.mkv",  "take10.mp4"};
    EXPECT_EQ(display_names(collected), in_order);
    EXPECT_EQ(collected.left_as_is, (std::vector<std::string>{"in/song.mp3", "in/take.flac"}));
    EXPECT_EQ(collected.left_out, (std::vector<std::string>{"in/notes.txt", "in/readme"}));
    EXPECT_EQ(collected.own_outputs,
              (std::vector<std::string>{"in/b_DR_compatible.mov", "in/clip_upload.mp4"}));

    // A scan of the folder tells it alike.
    const auto scanned = batch::collect({"in"}, "out");
    EXPECT_EQ(display_names(scanned), in_order);
    EXPECT_EQ(scanned.left_as_is, collected.left_as_is);
    EXPECT_EQ(scanned.left_out, collected.left_out);
    EXPECT_EQ(scanned.own_outputs, collected.own_outputs);
}

// The program's own outputs of every target and kind, numbered or not, are left out of a scan and
// kept to be told, whatever target the batch makes; names that merely look alike are taken.
TEST_F(BatchCollectTest, OwnOutputsAreLeftOutAndKeptToBeTold) {
    struct Case {
        std::string name;
        bool own;
    };
    const std::vector<Case> cases = {
        {"a_DR_compatible.mov", true},  {"a_DR_compatible_3.mov", true},
        {"a_DR_compatible.wav", true},  {"a_upload.mp4", true},
        {"a_upload_12.mp4", true},      {"a_upload.mov", false},
        {"a_DR_compatible.mp4", false}, {"a_upload_x.mp4", false},
        {"upload.mp4", false},          {"a_DR_compatible_.mov", false},
    };
    fs::create_directories("in");
    for (const auto& c : cases) write_file("in/" + c.name, "x");
    const auto collected = batch::collect({"in"}, "out");
    const auto contains = [](const std::vector<std::string>& list, const std::string& path) {
        return std::find(list.begin(), list.end(), path) != list.end();
    };
    for (const auto& c : cases) {
        const std::string path = "in/" + c.name;
        const bool told_own = contains(collected.own_outputs, path);
        const bool taken = contains(sources(collected), path);
        EXPECT_EQ(told_own, c.own) << c.name;
        EXPECT_EQ(taken, !c.own) << c.name;
    }
    // Found by a watch, the same.
    std::vector<std::string> found;
    for (const auto& c : cases) found.push_back("in/" + c.name);
    EXPECT_EQ(batch::collect_found("in", found, "out").own_outputs, collected.own_outputs);
    // Named on its own, a file is the user's choice: converted whatever its name.
    EXPECT_EQ(sources(batch::collect({"in/a_upload.mp4"}, "out")),
              std::vector<std::string>{"in/a_upload.mp4"});
}
