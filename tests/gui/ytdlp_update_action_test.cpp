// The window's yt-dlp actions in its context menu: an update that fails says why in a box and
// changes nothing, "Keep yt-dlp current" is remembered, "About yt-dlp" names the yt-dlp in use.

#include <gtest/gtest.h>

#include <QWidget>

#include "qt_support.hpp"
#include "test_support.hpp"
#include "ytdlp_update_action.hpp"

using namespace testing_support;

namespace {

// Registered while statics are initialised, before the tests run. GoogleTest owns the environment
// and deletes it, so the pointer is never freed here.
[[maybe_unused]] const auto* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new qt_support::QtEnvironment);

// Gives each test a data directory under its temporary one, so nothing is read from or stored in
// the user's own.
class YtdlpActionTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ::setenv("XDG_DATA_HOME", path("data").c_str(), 1);
    }
    // The variables are removed, not put back: values set before the run are gone for the tests
    // that follow in this process.
    void TearDown() override {
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("VIDEO_CONVERTER_YTDLP_RELEASES");
        TempDirTest::TearDown();
    }
};

TEST_F(YtdlpActionTest, AFailedUpdateSaysWhyInABoxAndChangesNothing) {
    // A port just found free has no listener, so the connection is refused without any outside
    // network.
    const std::string dead = "http://127.0.0.1:" + std::to_string(host_support::free_port());
    ::setenv("VIDEO_CONVERTER_YTDLP_RELEASES", dead.c_str(), 1);
    QWidget window;
    auto* actions = new YtdlpUpdateAction(&window);
    EXPECT_TRUE(window.actions().contains(actions->update_action()));
    // Has to exist before the trigger, so that it is there when the box opens.
    qt_support::BoxAnswerer boxes;
    actions->update_action()->trigger();
    // No events have been processed since the trigger, so this sees the action disabled while the
    // update is still under way.
    EXPECT_FALSE(actions->update_action()->isEnabled());
    // Waits up to two minutes. It is an ASSERT because the lines below read seen[0], which does
    // not exist if no box came.
    ASSERT_TRUE(qt_support::process_events_until([&] { return !boxes.seen.empty(); }, 120000));
    EXPECT_EQ(boxes.seen[0].title, QStringLiteral("yt-dlp not updated"));
    EXPECT_TRUE(boxes.seen[0].text.startsWith(
        QStringLiteral("yt-dlp was not updated: cannot reach the release server")))
        << boxes.seen[0].text.toStdString();
    EXPECT_TRUE(actions->update_action()->isEnabled());
    EXPECT_FALSE(exists(path("data/video-converter/yt-dlp")));
}

TEST_F(YtdlpActionTest, KeepCurrentIsRememberedAndAboutNamesTheYtDlpInUse) {
    {
        // The inner scope destroys this window and its action before the second pair is made, so
        // the choice can reach the new one only through what was stored.
        QWidget window;
        auto* actions = new YtdlpUpdateAction(&window);
        EXPECT_FALSE(actions->keep_current_action()->isChecked());
        actions->keep_current_action()->setChecked(true);
    }
    QWidget window;
    auto* actions = new YtdlpUpdateAction(&window);
    EXPECT_TRUE(actions->keep_current_action()->isChecked());
    // Switches the choice off again, the state the first block expects to start from.
    actions->keep_current_action()->setChecked(false);

    qt_support::BoxAnswerer boxes;
    actions->about_action()->trigger();
    // The box is already recorded when trigger() returns, so no event loop is needed here, unlike
    // for the update.
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].text, QStringLiteral("Addresses are downloaded with ") +
                                      YtdlpUpdateAction::about_text() + QStringLiteral("."));
    EXPECT_TRUE(YtdlpUpdateAction::about_text().startsWith(QStringLiteral("yt-dlp ")));
}

}  // namespace
