// Diagnostic lines: names with control characters are shown escaped on every stream.

#include <gtest/gtest.h>

#include "diag.hpp"
#include "test_support.hpp"

using namespace testing_support;

TEST(DiagTest, ControlCharactersAreEscapedAndOtherTextStays) {
    struct Case {
        std::string text, shown;
    };
    const Case cases[] = {
        {"plain name.mp4", "plain name.mp4"},
        {"\033[2Jlocked", "\\x1b[2Jlocked"},                // clears the screen
        {"/x/\033]0;t\a.mp4", "/x/\\x1b]0;t\\x07.mp4"},     // sets the window's title
        {"a\tb\nc\rd", "a\\x09b\\x0ac\\x0dd"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"csi\xc2\x9b" "2J", "csi\\u009b2J"},               // U+009B in UTF-8
        {"c1\xc2\x80\xc2\x9f", "c1\\u0080\\u009f"},
        {"lone\x9b" "2J", "lone\\x9b2J"},                   // the 8-bit CSI outside UTF-8
        {"caf\xc3\xa9 \xc2\xa0 \xe2\x80\x94 \xf0\x9f\x8e\xac", "caf\xc3\xa9 \xc2\xa0 \xe2\x80\x94 \xf0\x9f\x8e\xac"},
        {"latin1 caf\xe9", "latin1 caf\xe9"},                // not UTF-8, but no control either
        {"cut\xc2", "cut\xc2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(diag::escaped(c.text), c.shown);
    }
    EXPECT_EQ(diag::escaped_keeping_lines("one\033\ntwo\n"), "one\\x1b\ntwo\n");
}

// A diagnostic line naming a file: its line breaks stay, its controls are escaped, on both
// streams.
TEST(DiagTest, LinesOnBothStreamsAreEscaped) {
    CapturedStreams streams;
    diag::out("Converting '\033[2Jclip\xc2\x9b.mp4'");
    diag::err("ffprobe Stderr: \033]0;t\a.mp4: No such file\nsecond line");
    streams.restore();
    EXPECT_EQ(streams.out(), "Converting '\\x1b[2Jclip\\u009b.mp4'\n");
    EXPECT_EQ(streams.err(), "ffprobe Stderr: \\x1b]0;t\\x07.mp4: No such file\nsecond line\n");
}
