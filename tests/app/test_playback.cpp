// Playing through the real window with the stand-in player, and the folder
// icons that follow.
#include <QTest>
#include <QTreeView>
#include <filesystem>

#include "harness.h"
#include "watch_settle.h"

namespace {

class PlayTest : public AppTest {
protected:
    // lib/Show Name/Season 1/{E 01,E 02}.mkv plus a subtitle, the root listed
    // down to the season.
    void SetUp() override {
        AppTest::SetUp();
        touch("lib/Show Name/Season 1/E 01.mkv");
        touch("lib/Show Name/Season 1/E 02.mkv");
        touch("lib/Show Name/Season 1/E 02.srt");
        make_app();
        ASSERT_EQ(app->session().add_root(path("lib")), LibrarySession::AddRoot::added);
        app->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
        for (const char* rel : {"lib", "lib/Show Name", "lib/Show Name/Season 1"})
            app->tree().expand(app->tree().tree_model().index_of(key(rel)));
    }
    QModelIndex index(const std::string& rel) const { return app->tree().tree_model().index_of(key(rel)); }
    QPoint centre(const std::string& rel) const { return app->tree().visualRect(index(rel)).center(); }
    // A real double-click: press and release, then the double-click event.
    void double_click(QPoint at) {
        QTest::mouseClick(app->tree().viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(app->tree().viewport(), Qt::LeftButton, {}, at);
    }
    void press_return_on(const std::string& rel) {
        app->tree().setCurrentIndex(index(rel));
        QTest::keyClick(&app->tree(), Qt::Key_Return);
    }
    const std::string season = "lib/Show Name/Season 1";
    const std::string e1 = season + "/E 01.mkv";
    const std::string e2 = season + "/E 02.mkv";
};

TEST_F(PlayTest, DoubleClickOnAFilePlaysItAndRecordsEverything) {
    double_click(centre(e1));

    const auto calls = player_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::vector<std::string>{path(e1)});  // one argument, spaces and all
    EXPECT_EQ(status(), "  Playing E 01.mkv in VLC");
    EXPECT_TRUE(app->session().store().is_watched(path(e1)));
    EXPECT_EQ(app->session().store().recent(), std::vector<std::string>{path(e1)});
    EXPECT_EQ(app->session().store().watching(), std::vector<std::string>{path(season)});
    EXPECT_EQ(icon_of(key(e1)), LibraryModel::Icon::watched);
    EXPECT_EQ(icon_of(key(season)), LibraryModel::Icon::watching);  // the ancestor walk reached it

    // All three changes are in the state file when the play returns.
    const std::string json = state_json();
    EXPECT_NE(json.find("\"recent\": [\n    \"" + path(e1) + "\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"watching\": [\n    \"" + path(season) + "\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"" + key(e1) + "\": true"), std::string::npos) << json;
}

TEST_F(PlayTest, DoubleClickOnAFolderTogglesItAndBelowTheRowsDoesNothing) {
    const std::string show = "lib/Show Name";
    ASSERT_TRUE(app->tree().isExpanded(index(show)));
    double_click(centre(show));
    EXPECT_FALSE(app->tree().isExpanded(index(show)));
    double_click(centre(show));
    EXPECT_TRUE(app->tree().isExpanded(index(show)));

    app->_set_status(QStringLiteral("idle"));
    const QRect last = app->tree().visualRect(index(e2));
    ASSERT_LT(last.bottom() + 20, app->tree().viewport()->height());
    double_click(QPoint(last.center().x(), last.bottom() + 20));
    EXPECT_FALSE(app->tree()._on_tree_double_click(last.bottom() + 20));
    EXPECT_EQ(status(), "  idle");
    EXPECT_TRUE(player_calls(0).empty());
    EXPECT_TRUE(app->session().store().recent().empty());
}

TEST_F(PlayTest, ReturnPlaysTheFocusedFileAndTogglesAFocusedFolder) {
    press_return_on(season);
    EXPECT_FALSE(app->tree().isExpanded(index(season)));
    press_return_on(season);
    EXPECT_TRUE(app->tree().isExpanded(index(season)));
    EXPECT_TRUE(player_calls(0).empty());

    press_return_on(e2);
    ASSERT_EQ(player_calls().size(), 1u);
    EXPECT_EQ(status(), "  Playing E 02.mkv in VLC");
}

TEST_F(PlayTest, FileDeletedAfterListingShowsTheErrorAndRecordsNothing) {
    std::filesystem::remove(path(e1));
    const std::string before = state_json();
    double_click(centre(e1));

    ASSERT_EQ(dialogs->errors.size(), 1u);
    EXPECT_EQ(dialogs->errors[0].title, "Cannot play");
    EXPECT_EQ(dialogs->errors[0].text, QString::fromStdString("File no longer exists:\n" + path(e1)));
    EXPECT_EQ(status(), "  Playback failed");
    EXPECT_FALSE(app->session().store().is_watched(path(e1)));
    EXPECT_TRUE(app->session().store().recent().empty());
    EXPECT_TRUE(app->session().store().watching().empty());
    EXPECT_EQ(state_json(), before);
    EXPECT_EQ(icon_of(key(e1)), LibraryModel::Icon::unwatched);
    EXPECT_TRUE(player_calls(0).empty());
}

TEST_F(PlayTest, NextPlaysTheFollowingVideoAndStopsAtTheLast) {
    std::optional<std::string> next;
    app->session().next_episode(path(e1), [&](const std::optional<std::string>& n) { next = n; });
    EXPECT_EQ(next, path(e2));  // the .srt between them is no episode
    app->_play_next(path(e1));
    ASSERT_EQ(player_calls().size(), 1u);
    EXPECT_EQ(player_calls()[0], std::vector<std::string>{path(e2)});
    EXPECT_EQ(status(), "  Playing E 02.mkv in VLC");

    app->_play_next(path(e2));
    EXPECT_EQ(status(), "  No next episode after E 02.mkv");
    EXPECT_EQ(player_calls(0).size(), 1u);
}

TEST_F(PlayTest, FileWithoutARowIsStillRecorded) {
    touch("elsewhere/S1/x.mkv");
    EXPECT_TRUE(app->_play_path(path("elsewhere/S1/x.mkv")));
    EXPECT_TRUE(app->session().store().is_watched(path("elsewhere/S1/x.mkv")));
    EXPECT_EQ(app->session().store().watching().front(), path("elsewhere/S1"));
    EXPECT_FALSE(app->tree().tree_model().exists(key("elsewhere/S1/x.mkv")));
}

TEST_F(PlayTest, WatchingFoldersShowTheEyeUntilEverythingBelowIsWatched) {
    const std::string show = "lib/Show Name";
    app->session().set_watching(path(show), true);
    EXPECT_EQ(icon_of(key(show)), LibraryModel::Icon::watching);
    EXPECT_EQ(icon_of(key("lib")), LibraryModel::Icon::none);

    app->_play_path(path(e1));  // the season becomes watching too
    EXPECT_EQ(icon_of(key(season)), LibraryModel::Icon::watching);
    EXPECT_EQ(icon_of(key(show)), LibraryModel::Icon::watching);

    // The last episode turns the season and the show to the check through
    // the ancestor walk; the root, not watched, stays without an image.
    app->_play_path(path(e2));
    EXPECT_EQ(icon_of(key(season)), LibraryModel::Icon::watched);
    EXPECT_EQ(icon_of(key(show)), LibraryModel::Icon::watched);
    EXPECT_EQ(icon_of(key("lib")), LibraryModel::Icon::none);

    // A watching folder with no video below it never shows the check; its
    // row, made when lib is listed again, shows the eye at once.
    mkdir("lib/Empty");
    app->session().set_watching(path("lib/Empty"), true);
    settle(*app);
    ASSERT_TRUE(app->tree().tree_model().exists(key("lib/Empty")));
    EXPECT_EQ(icon_of(key("lib/Empty")), LibraryModel::Icon::watching);

    // A flag cleared: that file's row and its folders follow, the other file's row stays.
    app->session().set_watched(path(e1), false);
    EXPECT_EQ(icon_of(key(e1)), LibraryModel::Icon::unwatched);
    EXPECT_EQ(icon_of(key(e2)), LibraryModel::Icon::watched);
    EXPECT_EQ(icon_of(key(season)), LibraryModel::Icon::watching);
    EXPECT_EQ(icon_of(key(show)), LibraryModel::Icon::watching);
    // A folder no longer watching changes its own row, not those of its files.
    app->session().set_watching(path(season), false);
    EXPECT_EQ(icon_of(key(season)), LibraryModel::Icon::none);
    EXPECT_EQ(icon_of(key(show)), LibraryModel::Icon::watching);
    EXPECT_EQ(icon_of(key(e1)), LibraryModel::Icon::unwatched);
    EXPECT_EQ(icon_of(key(e2)), LibraryModel::Icon::watched);
}

}  // namespace
