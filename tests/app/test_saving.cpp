// A save the system refuses is shown in the status bar when the writer
// knows, in place of the message of the handler that saved; every later
// change tries again. The state file's load that takes longer than the
// start waits for arrives as a start shows it, and closing writes the saves
// still queued.
#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <filesystem>
#include <functional>
#include <future>
#include <ostream>

#include "appearance.h"
#include "harness.h"
#include "panel_rows.h"
#include "state_writer.h"

namespace {

class SaveFailureTest : public AppTest {
protected:
    // A folder with something in it at state.tmp: no save can clear it away,
    // whoever runs the test, while the state file itself stays readable.
    void block_saves() { std::filesystem::create_directories(home + "/.bramblestow/state.tmp/held"); }
    void unblock_saves() { std::filesystem::remove_all(home + "/.bramblestow/state.tmp"); }
    std::string failure() const {
        const std::optional<std::string> error = app->session().store().last_save_error();
        return error ? "  Could not save: " + *error : "(saved)";
    }
    std::string shown() const { return status().toStdString(); }
    // Where the handler returns to the event loop.
    static void back_to_the_event_loop() { QApplication::processEvents(); }
    // The writer done, and its reports delivered as the event loop delivers them.
    void saves_told() const {
        app->session().store().wait_for_saves();
        QCoreApplication::sendPostedEvents(&app->session(), QEvent::MetaCall);
    }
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
        saves_told();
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
    int recovered = 0;
    QObject::connect(&a.session(), &LibrarySession::saving_works, [&] { ++recovered; });
    a._set_watched(key("TV/Show/S01/e1.mkv"), false);
    a.session().wait_for_saves();
    EXPECT_EQ(recovered, 1);
    EXPECT_EQ(shown(), "  Cleared: e1.mkv");
    EXPECT_FALSE(a.session().store().last_save_error());
    const std::string saved = state_json();
    EXPECT_NE(saved.find("e2.mkv"), std::string::npos);
    EXPECT_NE(saved.find("Films"), std::string::npos);
    EXPECT_NE(saved.find("\"dark\""), std::string::npos);
    EXPECT_NE(saved.find(path("gone")), std::string::npos);
}

class StateThreadTest : public AppTest {
protected:
    void TearDown() override {
        release();
        LibrarySession::set_load_gate_for_testing({});
        LibrarySession::set_load_budget_for_testing(std::chrono::minutes(1));
        AppTest::TearDown();
    }
    // The next start's load waits on the writer's thread until released,
    // past the start's budget.
    void hold_load() {
        LibrarySession::set_load_gate_for_testing([held = held_.get_future().share()] { held.wait(); });
        LibrarySession::set_load_budget_for_testing(std::chrono::milliseconds(5));
    }
    // The writer of the window's store waits, with whatever comes after.
    void hold_writer() {
        app->session().store().writer()->post([held = held_.get_future().share()] { held.wait(); });
    }
    void release() {
        if (!released_) held_.set_value();
        released_ = true;
    }

    // What the window shows of the state.
    struct Picture {
        std::vector<QString> rows;
        std::vector<LibraryModel::Icon> icons;
        std::vector<QString> episodes, folders;
        const theme::Palette* colors;
        QString status;
        bool operator==(const Picture&) const = default;
        friend void PrintTo(const Picture& p, std::ostream* os) {
            for (const auto* texts : {&p.rows, &p.episodes, &p.folders}) {
                *os << "[";
                for (const QString& t : *texts) *os << " \"" << t.toStdString() << "\"";
                *os << " ] ";
            }
            *os << (p.colors == &theme::DARK ? "dark" : "light") << " \"" << p.status.toStdString() << "\"";
        }
    };
    Picture picture() const {
        Picture p{row_texts(), {}, {}, {}, app->look().colors(), status()};
        for (const std::string& id : row_ids()) p.icons.push_back(icon_of(id));
        for (QWidget* row : panel_rows(app->recent_panel().ep_inner()))
            if (QLabel* l = row_label(row)) p.episodes.push_back(l->text());
        for (QWidget* row : panel_rows(app->recent_panel().fold_inner()))
            if (QLabel* l = row_label(row)) p.folders.push_back(l->text());
        return p;
    }

private:
    std::promise<void> held_;
    bool released_ = false;
};

TEST_F(StateThreadTest, ALoadPastTheStartsBudgetArrivesAsAStartShowsIt) {
    const std::string e1 = touch("TV/Show/S01/e1.mkv");
    touch("TV/Show/S01/e2.mkv");
    const std::string vlc = touch("tools/vlc");
    hide_player();
    const std::string file = R"({"watched": {")" + key("TV/Show/S01/e1.mkv") + R"(": true}, "recent": [")" +
                             e1 + R"("], "roots": [")" + path("TV") + R"(", ")" + path("gone") +
                             R"("], "theme": "dark", "vlc_path": ")" + vlc + R"(", "watching": [")" +
                             path("TV/Show/S01") + R"("]})";
    write_state(file);
    make_app();
    const Picture started = picture();
    ASSERT_EQ(started.rows.size(), 2u);
    ASSERT_EQ(started.colors, &theme::DARK);

    hold_load();
    MediaPlayerApp& a = make_app();
    const Picture waiting = picture();
    EXPECT_TRUE(waiting.rows.empty());
    EXPECT_EQ(waiting.colors, &theme::LIGHT);
    EXPECT_EQ(waiting.status, "  VLC not found — set its location in the ⓘ info window");

    release();
    a.session().store().wait_for_saves();
    QCoreApplication::sendPostedEvents(&a.session(), QEvent::MetaCall);  // as the event loop does
    EXPECT_EQ(picture(), started);
    EXPECT_EQ(a.session().store().load_outcome(), state::LoadOutcome::loaded);
    EXPECT_EQ(state_json(), file);  // nothing was saved on the way
}

TEST_F(StateThreadTest, ClosingWritesTheSavesStillQueued) {
    const std::string e1 = touch("TV/Show/S01/e1.mkv");
    write_state(R"({"roots": [")" + path("TV") + R"("]})");
    MediaPlayerApp& a = make_app();
    hold_writer();
    a._play_path(e1);
    a._toggle_theme();
    const std::string last = state::to_json(a.session().store(), "\n");
    release();
    app.reset();  // the four saves are still queued, or being written
    EXPECT_EQ(state_json(), last);
}

}  // namespace
