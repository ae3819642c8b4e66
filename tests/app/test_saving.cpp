// A save the system refuses is shown in the status bar, in place of the
// message of the handler that saved; every later change tries again.
#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <filesystem>
#include <functional>

#include "harness.h"

namespace {

class SaveFailureTest : public AppTest {
protected:
    // A folder with something in it at state.tmp: no save can clear it away,
    // whoever runs the test, while the state file itself stays readable.
    void block_saves() { std::filesystem::create_directories(home + "/.bramblestow/state.tmp/held"); }
    void unblock_saves() { std::filesystem::remove_all(home + "/.bramblestow/state.tmp"); }
    std::string failure() const {
        const std::optional<std::string>& error = app->session().store().last_save_error();
        return error ? "  Could not save: " + *error : "(saved)";
    }
    std::string shown() const { return status().toStdString(); }
    // Where the handler returns to the event loop.
    static void back_to_the_event_loop() { QApplication::processEvents(); }
};

TEST_F(SaveFailureTest, EachChangeThatCannotBeSavedSaysSoInPlaceOfItsMessage) {
    touch("TV/Show/S01/e1.mkv");
    touch("TV/Show/S01/e2.mkv");
    mkdir("Films");
    write_state("{\"roots\": [\"" + path("TV") + "\", \"" + path("gone") + "\"]}");
    block_saves();

    // Start-up keeps the missing root and saves nothing, so it has nothing to say.
    MediaPlayerApp& a = make_app();
    a.show();
    ASSERT_FALSE(a.session().store().last_save_error());
    EXPECT_EQ(shown(), "  Ready");
    back_to_the_event_loop();
    a.tree()._populate(key("TV"));
    a.tree()._populate(key("TV/Show"));
    a.tree()._populate(key("TV/Show/S01"));

    const auto about_button = [&](const QString& text) {
        a._show_info();
        auto* about = a.findChild<QDialog*>(QStringLiteral("about"));
        for (auto* b : about->findChildren<QPushButton*>())
            if (b->text() == text) b->click();
        about->close();
    };
    int tries = 0;  // saves tried, each one refused
    QObject::connect(&a.session(), &LibrarySession::save_failed, [&] { ++tries; });
    struct Case {
        const char* what;
        int saves;
        std::function<void()> act;
    } cases[] = {
        // The flag, the recent list and the watching season: each saved as it changes.
        {"play", 3, [&] { a._play_path(path("TV/Show/S01/e1.mkv")); }},
        {"mark watched", 1, [&] { a._set_watched(key("TV/Show/S01/e2.mkv"), true); }},
        {"watching", 1, [&] { a._set_watching(key("TV/Show"), true); }},
        {"theme", 1, [&] { a._toggle_theme(); }},
        {"clear", 1,
         [&] {
             dialogs->answers.push_back(true);
             a._clear_active_tab();
         }},
        {"auto-detect", 1, [&] { about_button(QStringLiteral("Auto-detect")); }},
        {"add folder", 1,
         [&] {
             dialogs->directories.push_back(path("Films"));
             a._add_folder();
         }},
    };
    for (const Case& c : cases) {
        tries = 0;
        c.act();
        EXPECT_EQ(shown(), failure()) << c.what;
        EXPECT_EQ(tries, c.saves) << c.what;
        back_to_the_event_loop();
        // A handler that saves nothing has its own message again.
        a._remove_selected_root();
        EXPECT_EQ(shown(), "  Select a top-level folder to remove") << c.what;
        EXPECT_EQ(tries, c.saves) << c.what;
    }
    EXPECT_EQ(state_json().find("e2.mkv"), std::string::npos);  // nothing reached the file

    // The next change saves the whole state kept in memory, and says its own message.
    unblock_saves();
    a._set_watched(key("TV/Show/S01/e1.mkv"), false);
    EXPECT_EQ(shown(), "  Cleared: e1.mkv");
    EXPECT_FALSE(a.session().store().last_save_error());
    const std::string saved = state_json();
    EXPECT_NE(saved.find("e2.mkv"), std::string::npos);
    EXPECT_NE(saved.find("Films"), std::string::npos);
    EXPECT_NE(saved.find("\"dark\""), std::string::npos);
    EXPECT_NE(saved.find(path("gone")), std::string::npos);
}

}  // namespace
