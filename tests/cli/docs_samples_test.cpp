// The lines the README and the manual pages quote are the program's own: each quote is looked for
// in what the program really prints for a folder that gives it (a dry run, a run, a watch), and
// the work folder's name as the documents spell it is the name a batch really makes.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "batch_folders.hpp"
#include "cli_runs.hpp"
#include "output_claims.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const std::string CLI = VC_CLI;

// `text` with each run of spaces and line breaks as one space, as it reads.
std::string one_spaced(const std::string& text) {
    std::string spaced;
    for (const char c : text) {
        const bool space = c == ' ' || c == '\n';
        if (!space || spaced.empty() || spaced.back() != ' ') spaced += space ? ' ' : c;
    }
    return spaced;
}

std::string document(const std::string& name) {
    return one_spaced(read_file(std::string(VC_SOURCE_DIR) + "/" + name));
}

// A manual page's source as it reads: roff's escaped minus is a minus.
std::string manual(const std::string& name) {
    std::string text = document(name);
    for (size_t at; (at = text.find("\\-")) != std::string::npos;) text.replace(at, 2, "-");
    return text;
}

bool has_line(const std::string& text, const std::string& line) {
    const auto all = lines(text);
    return std::find(all.begin(), all.end(), line) != all.end();
}

class DocsSamplesTest : public StateHomeTest {
protected:
    // `count` files named after `names` (then numbered) in `folder`.
    void fill(const std::string& folder, std::vector<std::string> names, size_t count,
              const std::string& extension) {
        fs::create_directories(folder);
        for (size_t i = names.size(); i < count; ++i)
            names.push_back("z" + std::to_string(i) + "." + extension);
        for (const auto& name : names) write_file(folder + "/" + name, "x");
    }
};

}  // namespace

// The README's synopsis is the program's usage, option for option.
TEST_F(DocsSamplesTest, TheReadmesSynopsisIsTheProgramsUsage) {
    const auto help = process::run_captured({CLI, "--help"});
    ASSERT_EQ(help.code, 0);
    std::string usage;
    for (const auto& line : lines(help.out)) {
        if (!line.starts_with(" ") && !line.starts_with("Usage: ")) break;
        usage += line + "\n";
    }
    usage.erase(0, std::string("Usage: ").size());
    const std::string spaced = one_spaced(usage);
    ASSERT_NE(spaced.find("--update-yt-dlp"), std::string::npos) << usage;
    EXPECT_NE(document("README.md").find("```sh " + spaced + "```"), std::string::npos) << spaced;
}

// What a folder scan leaves alone is told in the README's words, by a dry run and by a run: two
// files left out, fifteen, three sound files the editor reads and fifteen of them.
TEST_F(DocsSamplesTest, TheReadmesLinesForFilesLeftAloneAreThePrograms) {
    const std::string readme = document("README.md");
    make_clip("clip.mp4");
    struct Case {
        std::string folder;
        std::vector<std::string> names;
        size_t count;
        std::string extension;
        std::vector<std::string> quotes;  // each in the README and in the program's lines
    };
    const Case cases[] = {
        {"in", {"notes.txt", "photo.jpg"}, 2, "txt",
         {"Left out, not video: in/notes.txt", "2 files left out: not video"}},
        {"many/in", {}, 15, "txt", {"\u2026and 5 more left out"}},
        {"sound/in", {"take.wav", "mix.aiff", "song.mp3"}, 3, "wav",
         {"Left as it is, the editor reads it: in/take.wav",
          "3 files left as they are: the editor reads them"}},
        {"many-sound/in", {}, 15, "flac", {"\u2026and 5 more left as they are"}},
        {"own/in", {"clip_upload.mp4"}, 1, "mov",
         {"Left out, made by this program: in/clip_upload.mp4",
          "1 file left out: made by this program"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        fill(c.folder, c.names, c.count, c.extension);
        fs::copy_file("clip.mp4", c.folder + "/clip.mp4");
        const std::string base = fs::path(c.folder).parent_path().string();
        const std::string here = base.empty() ? dir() : path(base);
        for (const bool dry : {true, false}) {
            std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && exec \"$@\"", here, CLI,
                                             "-q", "low", "-o", path("out-" + c.folder), "in"};
            if (dry) argv.insert(argv.begin() + 7, "--dry-run");
            fs::create_directories("out-" + c.folder);
            const auto run = process::run_captured(argv);
            EXPECT_EQ(run.code, 0) << run.out << run.err;
            for (const auto& quote : c.quotes) {
                EXPECT_NE(readme.find("\"" + quote + "\""), std::string::npos) << quote;
                EXPECT_TRUE(has_line(run.out + run.err, quote))
                    << (dry ? "dry run" : "run") << " does not say: " << quote << "\n"
                    << run.out << run.err;
            }
        }
    }
}

// A watch names a file it leaves out, or leaves as it is, as a batch does.
TEST_F(DocsSamplesTest, AWatchNamesWhatItLeavesAloneAsABatchDoes) {
    fill("in", {"notes.txt"}, 1, "txt");
    fill("in", {"take.wav"}, 1, "wav");
    fs::create_directories("out");
    const pid_t watcher = spawn_to_files({CLI, "--watch", "-o", "out", "in"}, "watch.out", "watch.err");
    const std::vector<std::string> expected = {"Left out, not video: in/notes.txt",
                                               "Left as it is, the editor reads it: in/take.wav"};
    const bool told = eventually(
        [&] {
            const std::string said = read_file("watch.out") + read_file("watch.err");
            return std::all_of(expected.begin(), expected.end(),
                               [&](const std::string& line) { return has_line(said, line); });
        },
        120s);
    ::kill(watcher, SIGTERM);
    EXPECT_EQ(wait_for_exit(watcher, 60s), 0);
    EXPECT_TRUE(told) << read_file("watch.out") << read_file("watch.err");
}

// The work folder's name as the README and the manual page spell it, its parts filled in for
// this process, is the name a batch makes.
TEST_F(DocsSamplesTest, TheWorkFoldersNameIsSpelledAsABatchMakesIt) {
    const std::string spelled = "batch~HOST~PID~START~BOOT~PIDNS~XXXXXX";
    EXPECT_NE(document("README.md").find("$XDG_STATE_HOME/video-converter/" + spelled),
              std::string::npos);
    EXPECT_NE(manual("packaging/video-converter-cli.h2m")
                  .find("$XDG_STATE_HOME/video-converter/" + spelled),
              std::string::npos);
    const batch_folders::WorkFolder folder;
    std::vector<std::string> made;
    for (const auto& entry : fs::directory_iterator(state_ + "/video-converter"))
        made.push_back(entry.path().filename().string());
    ASSERT_EQ(made.size(), 1u);
    const output_claims::Owner& self = output_claims::self();
    const std::pair<std::string, std::string> parts[] = {
        {"HOST", self.host},
        {"PID", std::to_string(self.pid)},
        {"START", std::to_string(self.start)},
        {"BOOT", self.boot},
        {"PIDNS", std::to_string(self.pid_namespace)},
    };
    std::string filled = spelled;
    for (const auto& [placeholder, value] : parts) {
        const size_t at = filled.find("~" + placeholder + "~");
        ASSERT_NE(at, std::string::npos) << placeholder;
        filled.replace(at + 1, placeholder.size(), value);
    }
    const std::string fixed = filled.substr(0, filled.size() - std::string("XXXXXX").size());
    EXPECT_TRUE(made[0].starts_with(fixed) && made[0].size() == filled.size())
        << made[0] << " against " << filled;
}
