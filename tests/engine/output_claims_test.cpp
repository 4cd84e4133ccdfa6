// The output claims on their own (output_claims): a claim is exclusive and taken over only from a
// run that is gone, and what gone runs left in an output folder is removed while what live runs
// hold stays. No tool runs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "output_claims.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

class OutputClaimsTest : public TempDirTest {};

}  // namespace

// What a run that is gone left behind (a temporary output, a claim, a download folder) is removed
// by a later run; what a live run holds is left alone: a process of this host that runs, or
// another host's that was touched lately.
TEST_F(OutputClaimsTest, LeftoversOfRunsThatAreGoneAreRemovedAndLiveOnesKept) {
    fs::create_directories("out");
    const std::string dead = output_claims::owner_tag(here_as(dead_pid(), 12345));
    const std::string live = output_claims::owner_tag();
    struct Case {
        std::string name;
        bool folder;
        std::string claim_owner;   // a claim file's first line when not empty
        std::chrono::seconds age;
        bool kept;
    };
    const std::vector<Case> cases = {
        {".vc-part~" + dead + "x_DR_compatible.mov", false, "", std::chrono::seconds(0), false},
        {".vc-part~" + live + "y_DR_compatible.mov", false, "", std::chrono::seconds(0), true},
        {".vc-part~elsewhere~77~1~z_DR_compatible.mov", false, "", std::chrono::seconds(60), true},
        {".vc-part~elsewhere~77~1~w_DR_compatible.mov", false, "", std::chrono::seconds(3600), false},
        {".yt_dlp_download~" + dead + "abcdef", true, "", std::chrono::seconds(0), false},
        {".a_DR_compatible.mov.claim", false, output_claims::owner_line(here_as(dead_pid(), 1)),
         std::chrono::seconds(0), false},
        {".b_DR_compatible.mov.claim", false, "elsewhere 77 1", std::chrono::seconds(60), true},
        {".c_DR_compatible.mov.claim", false, "elsewhere 77 1", std::chrono::seconds(3600), false},
        {".notes", false, "", std::chrono::seconds(3600), true},  // not the program's
    };
    for (const auto& c : cases) {
        const std::string file = "out/" + c.name;
        if (c.folder) {
            fs::create_directories(file);
            write_file(file + "/part", "x");
        } else {
            write_file(file, c.claim_owner.empty() ? "x" : c.claim_owner + "\nkey\n");
        }
        age_by(file, c.age);
    }
    output_claims::remove_leftovers("out");
    for (const auto& c : cases) EXPECT_EQ(exists("out/" + c.name), c.kept) << c.name;
}

// A claim is exclusive: held for the same work by a live run it says so, held for other work it
// sends the item to another name, a dead run's claim is taken over, and giving it back removes
// only this run's own claim file.
TEST_F(OutputClaimsTest, ClaimsAreExclusiveAndTakenOverOnlyFromRunsThatAreGone) {
    fs::create_directories("out");
    const std::string output = "out/x_DR_compatible.mov";
    const std::string claim = output_claims::claim_path(output);
    const std::string here = output_claims::self().host;
    using O = output_claims::Outcome;
    struct Case {
        std::string held_by;   // the existing claim's first line ("" for none)
        std::chrono::seconds age;
        O outcome;
    };
    const std::vector<Case> cases = {
        {"", std::chrono::seconds(0), O::claimed},
        {output_claims::owner_line(here_as(1, 0)), std::chrono::seconds(0), O::same_work},  // init: alive
        {output_claims::owner_line(here_as(dead_pid(), 0)), std::chrono::seconds(0), O::claimed},
        {"elsewhere 77 1", std::chrono::seconds(60), O::same_work},
        {"elsewhere 77 1", std::chrono::seconds(3600), O::claimed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held_by);
        fs::remove(claim);
        if (!c.held_by.empty()) {
            write_file(claim, c.held_by + "\nthe work\n");
            age_by(claim, c.age);
        }
        output_claims::Claims claims;
        EXPECT_EQ(claims.claim(output, "the work"), c.outcome);
        if (c.outcome == O::same_work) {
            EXPECT_EQ(claims.claim(output, "other work"), O::other_work);
            claims.release(output);
            EXPECT_TRUE(exists(claim)) << "another run's claim was removed";
        } else {
            EXPECT_NE(read_file(claim).find(output_claims::owner_tag().substr(0, here.size())),
                      std::string::npos);
            output_claims::Claims other;  // another item of the same run
            EXPECT_EQ(other.claim(output, "the work"), O::other_work);
            claims.release(output);
            EXPECT_FALSE(exists(claim));
        }
    }
    // Taken over by another run while this one held it (this run was taken for gone): giving
    // it back leaves the other run's claim as it is.
    {
        output_claims::Claims claims;
        ASSERT_EQ(claims.claim(output, "the work"), O::claimed);
        write_file(claim, "elsewhere 77 1\nthe work\n");
        claims.release(output);
        ASSERT_TRUE(exists(claim)) << "the other run's claim was removed";
        EXPECT_EQ(read_file(claim), "elsewhere 77 1\nthe work\n");
        fs::remove(claim);
    }
    for (const auto& entry : fs::directory_iterator("out"))
        ADD_FAILURE() << "left behind: " << entry.path();
}
