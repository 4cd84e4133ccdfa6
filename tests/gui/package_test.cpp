// The Debian package, built with CPack from the build tree: its files and dependencies as dpkg-deb
// reads them, lintian without errors, and the programs run from an extraction of it. Also the
// places that repeat the version, which must not drift from the project's.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "process.hpp"
#include "test_support.hpp"
#include "x11_session.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::read_file;

const std::string VERSION = VC_VERSION;
const std::string DEB = "video-converter_" + VERSION + "_amd64.deb";

process::Result run(const std::vector<std::string>& argv) {
    return process::run_captured(argv);
}

class PackageTest : public testing_support::TempDirTest {
  protected:
    // Each test runs in a process of its own, so each builds the package in its own directory.
    void SetUp() override {
        TempDirTest::SetUp();
        const auto built = run({VC_CPACK, "--config", std::string(VC_BUILD_DIR) +
                                "/CPackConfig.cmake", "-B", path("package")});
        ASSERT_TRUE(testing_support::exists(deb()))
            << "no " << DEB << ":\n" << built.reason << "\n" << built.out << built.err;
    }
    std::string deb() const { return path("package/" + DEB); }
};

TEST_F(PackageTest, HoldsBothProgramsTheirDesktopPiecesManualsAndLicence) {
    const auto listing = run({"dpkg-deb", "--contents", deb()});
    ASSERT_TRUE(listing.succeeded()) << listing.err;
    std::vector<std::string> expected = {
        "./usr/bin/video-converter",
        "./usr/share/applications/com.gitea.velmaund.VideoConverter.desktop",
        "./usr/share/icons/hicolor/scalable/apps/com.gitea.velmaund.VideoConverter.svg",
        "./usr/share/metainfo/com.gitea.velmaund.VideoConverter.metainfo.xml",
        "./usr/share/man/man1/video-converter.1.gz",
        "./usr/share/doc/video-converter/copyright",
        "./usr/share/doc/video-converter/changelog.gz",
        "./usr/libexec/video-converter/video-converter-probe",
        "./usr/share/doc/video-converter/examples/video-converter-watch.service",
    };
    if (VC_HAS_CLI) {
        expected.push_back("./usr/bin/video-converter-cli");
        expected.push_back("./usr/share/man/man1/video-converter-cli.1.gz");
    }
    for (const std::string& file : expected)
        EXPECT_NE(listing.out.find(" " + file + "\n"), std::string::npos) << file;
    // Nothing of the build: no tests, benchmarks or static libraries.
    EXPECT_EQ(listing.out.find("test"), std::string::npos) << listing.out;
    EXPECT_EQ(listing.out.find("bench"), std::string::npos) << listing.out;
    EXPECT_EQ(listing.out.find(".a\n"), std::string::npos) << listing.out;
}

// The watch's systemd unit the package ships is the one the README shows, word for word.
TEST(PackageDocs, TheShippedWatchServiceIsTheReadmesUnit) {
    const std::string readme = read_file(std::string(VC_SOURCE_DIR) + "/README.md");
    const std::string opening = "```ini\n";
    const size_t begin = readme.find(opening);
    ASSERT_NE(begin, std::string::npos) << "no unit in the README";
    const size_t end = readme.find("```", begin + opening.size());
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(readme.substr(begin + opening.size(), end - begin - opening.size()),
              read_file(std::string(VC_SOURCE_DIR) + "/packaging/video-converter-watch.service"));
}

TEST_F(PackageTest, DependsOnTheMediaToolsAndTheLibrariesItLinks) {
    const auto fields = run({"dpkg-deb", "--field", deb(), "Package", "Version", "Architecture",
                             "Depends"});
    ASSERT_TRUE(fields.succeeded()) << fields.err;
    EXPECT_NE(fields.out.find("Package: video-converter\n"), std::string::npos);
    EXPECT_NE(fields.out.find("Version: " + VERSION + "\n"), std::string::npos);
    EXPECT_NE(fields.out.find("Architecture: amd64\n"), std::string::npos);
    const std::regex depends_line("Depends: (.*)\n");
    std::smatch depends;
    ASSERT_TRUE(std::regex_search(fields.out, depends, depends_line)) << fields.out;
    // Named by us, and computed from the binaries.
    for (const char* package : {"ffmpeg", "yt-dlp", "libc6", "libqt6widgets6", "libqt6svg6",
                                "libavformat59", "libavcodec59", "libavutil57"})
        EXPECT_TRUE(std::regex_search(depends[1].str(),
                                      std::regex(std::string("(^|, )") + package + "( |,|$)")))
            << package << " missing from: " << depends[1];
}

TEST_F(PackageTest, LintianFindsNoErrors) {
    const auto check = run({"lintian", "--fail-on", "error", "--tag-display-limit", "0", deb()});
    EXPECT_TRUE(check.succeeded()) << check.reason << "\n" << check.out << check.err;
}

TEST_F(PackageTest, TheExtractedProgramsRun) {
    const std::string root = path("root");
    const auto extract = run({"dpkg-deb", "-x", deb(), root});
    ASSERT_TRUE(extract.succeeded()) << extract.err;

    if (VC_HAS_CLI) {
        const auto version = run({root + "/usr/bin/video-converter-cli", "--version"});
        EXPECT_TRUE(version.succeeded()) << version.reason << version.err;
        EXPECT_NE(version.out.find(VERSION), std::string::npos) << version.out;
    }

    x11_session::VirtualDisplay display;
    x11_session::Watcher watcher(display.name());
    const std::string log = path("window.log");
    x11_session::Child window({root + "/usr/bin/video-converter"},
                              {{"DISPLAY", display.name()}, {"QT_QPA_PLATFORM", "xcb"}}, log);
    const unsigned long id = watcher.wait_for_window("Video Converter", 60s);
    ASSERT_NE(id, 0u) << "no window mapped; program output:\n" << read_file(log);
    watcher.request_close(id);
    const auto status = window.wait(30s);
    ASSERT_TRUE(status.has_value()) << "still running after the window was closed";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(log);
}

// The changelog's newest entry and the metainfo's newest release repeat the version by hand.
TEST(VersionTest, ChangelogAndMetainfoCarryTheProjectVersion) {
    const std::string changelog = read_file(std::string(VC_SOURCE_DIR) + "/packaging/changelog");
    EXPECT_EQ(changelog.rfind("video-converter (" + VERSION + ") ", 0), 0u)
        << changelog.substr(0, changelog.find('\n'));
    const std::string metainfo = read_file(std::string(VC_SOURCE_DIR) +
                                           "/packaging/com.gitea.velmaund.VideoConverter.metainfo.xml");
    const auto first_release = metainfo.find("<release ");
    ASSERT_NE(first_release, std::string::npos);
    const std::string release =
        metainfo.substr(first_release, metainfo.find('>', first_release) - first_release);
    EXPECT_NE(release.find("version=\"" + VERSION + "\""), std::string::npos)
        << "the newest release in the metainfo is not " << VERSION << ": " << release;
}

// --- Manual pages --------------------------------------------------------------------------------

// The options --help lists, as "--name" with "-x" where there is a short form.
struct Option {
    std::string long_name;
    std::string short_name;
};

std::vector<Option> options_in_help(const std::string& help) {
    std::vector<Option> options;
    const std::regex line(R"((^|\n)  +(-([A-Za-z0-9]), )?(--[a-z][a-z-]*))");
    for (auto it = std::sregex_iterator(help.begin(), help.end(), line);
         it != std::sregex_iterator(); ++it)
        options.push_back({(*it)[4].str(), (*it)[3].matched ? "-" + (*it)[3].str() : ""});
    return options;
}

// The text of a section of a manual page's source, with troff's "\-" read as "-" and without its
// font changes.
std::string section(const std::string& page, const std::string& name) {
    const auto start = page.find(".SH " + name);
    if (start == std::string::npos)
        return {};
    const auto end = page.find("\n.SH ", start + 1);
    std::string text = page.substr(start, end == std::string::npos ? end : end - start);
    for (std::string::size_type at; (at = text.find("\\-")) != std::string::npos;)
        text.replace(at, 2, "-");
    // Font changes and italic corrections say nothing about the words.
    return std::regex_replace(text, std::regex(R"(\\f[A-Z]|\\[,/])"), "");
}

// The command line's page is made from its --help; its examples come from an include file kept by
// hand, so every option --help lists must have an example there.
TEST(ManualTest, EveryOptionOfTheCommandLineHasAnExample) {
    if (!VC_HAS_CLI)
        GTEST_SKIP() << "no command-line program in this build";
    const auto help = process::run_captured({VC_CLI, "--help"});
    ASSERT_TRUE(help.succeeded()) << help.reason << help.err;
    const auto options = options_in_help(help.out);
    ASSERT_GE(options.size(), 5u) << help.out;

    const std::string page = read_file(std::string(VC_BUILD_DIR) + "/docs/video-converter-cli.1");
    const std::string examples = section(page, "EXAMPLES");
    ASSERT_FALSE(examples.empty()) << "no EXAMPLES section";
    for (const Option& option : options) {
        const std::regex used("(^|[\\s(\\[])(" + option.long_name +
                              (option.short_name.empty() ? "" : "|" + option.short_name) +
                              ")([\\s)=\\[\\]]|$)");  // "--verify[=decode]" too
        EXPECT_TRUE(std::regex_search(examples, used))
            << option.long_name << " has no example in packaging/video-converter-cli.h2m";
        // And the page describes it and names it in the synopsis, both from --help.
        EXPECT_NE(section(page, "OPTIONS").find(option.long_name), std::string::npos)
            << option.long_name;
        if (option.long_name != "--help" && option.long_name != "--version") {
            EXPECT_TRUE(std::regex_search(section(page, "SYNOPSIS"), used)) << option.long_name;
        }
    }
    EXPECT_NE(page.find(VERSION), std::string::npos) << "the page does not carry the version";
}

// Both pages format without a warning from man, as lintian checks them.
TEST(ManualTest, PagesFormatWithoutWarnings) {
    std::vector<std::string> pages = {"video-converter.1"};
    if (VC_HAS_CLI)
        pages.push_back("video-converter-cli.1");
    for (const std::string& name : pages) {
        SCOPED_TRACE(name);
        const std::string page = std::string(VC_BUILD_DIR) + "/docs/" + name;
        const auto shown = process::run_captured(
            {"env", "LC_ALL=C.UTF-8", "MANWIDTH=80", "man", "--warnings", "-E", "UTF-8", "-l",
             "-Tutf8", "-Z", page});
        EXPECT_TRUE(shown.succeeded()) << shown.reason;
        EXPECT_EQ(shown.err, "");
    }
}

}  // namespace
