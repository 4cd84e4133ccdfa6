// What a batch is made of (batch_collect): files, folders scanned in natural order, addresses, and
// what cannot be used. No tool runs.

#include <gtest/gtest.h>
#include <sys/stat.h>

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


}  // namespace

TEST(BatchNaturalOrder, OrdersNumbersByValueAndLettersWithoutCase) {
    struct Case {
        std::string a, b;
        bool less;
    };
    const std::vector<Case> cases = {
        {"clip2.mp4", "clip10.mp4", true},   {"clip10.mp4", "clip2.mp4", false},
        {"clip9", "clip10", true},           {"a1b2", "a1b10", true},
        {"Clip3", "clip20", true},           {"clip", "clip1", true},
        {"clip007", "clip8", true},          {"clip2", "clip02", true},
        {"b", "A", false},                   {"x99999999999999999999", "x100000000000000000000", true},
        {"same", "same", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(batch::natural_less(c.a, c.b), c.less) << c.a << " < " << c.b;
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
