// Shared fixture of the GUI tests: a real MediaPlayerApp on real folders in a
// temporary directory, a temporary home for the state file, a stand-in player
// on PATH that records its arguments, and dialogs answered from queues.
#pragma once

#include <gtest/gtest.h>

#include <QPushButton>
#include <QString>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app.h"
#include "library_model.h"
#include "library_session.h"
#include "library_view.h"
#include "paned.h"
#include "recent_panel.h"
#include "search_bar.h"
#include "state.h"
#include "top_bar.h"

// What the fake dialogs answer and what they were asked. Lives in the
// fixture, so it outlasts the windows of a restart test.
struct DialogScript {
    std::deque<std::string> directories;  // answers of choose_directory; none left = cancel
    std::deque<std::string> files;        // answers of choose_file; none left = cancel
    std::deque<bool> answers;             // answers of ask_yes_no; none left = no

    struct Shown {
        QString title;
        QString text;
    };
    std::vector<Shown> errors;            // every show_error, in order
    std::vector<Shown> questions;         // every ask_yes_no, in order
    std::vector<QString> chooser_titles;  // titles of the directory and file choosers, in order
};

class FakeDialogs : public Dialogs {
public:
    explicit FakeDialogs(std::shared_ptr<DialogScript> script) : script_(std::move(script)) {}
    std::string choose_directory(QWidget* parent, const QString& title) override;
    std::string choose_file(QWidget* parent, const QString& title) override;
    void show_error(QWidget* parent, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;

private:
    std::shared_ptr<DialogScript> script_;
};

class AppTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The temporary directory of this test (absolute, no trailing slash).
    std::string root;
    // The home whose .bramblestow holds the state file.
    std::string home;
    std::shared_ptr<DialogScript> dialogs = std::make_shared<DialogScript>();
    std::unique_ptr<MediaPlayerApp> app;

    // Absolute path of rel inside the test directory ("" = the directory itself).
    std::string path(const std::string& rel) const;
    // Builders of the library folders; parents are created as needed.
    std::string mkdir(const std::string& rel);
    std::string touch(const std::string& rel);
    std::string symlink(const std::string& target, const std::string& rel);
    // chmod 000; false when the folder stays readable (running as root).
    bool make_unreadable(const std::string& rel);

    // Writes the state file before the window starts (after the saves of
    // one running).
    void write_state(const std::string& json);
    // Text of the state file once every save asked for is written; empty
    // when it does not exist.
    std::string state_json() const;

    // Constructs a fresh window (after destroying any earlier one), unshown.
    MediaPlayerApp& make_app();
    // Removes the stand-in player, and any other vlc, from PATH.
    void hide_player();
    // The argument lists of every start of the stand-in player, oldest first;
    // waits up to a few seconds for at least `expected` of them.
    std::vector<std::vector<std::string>> player_calls(std::size_t expected = 1) const;

    // The library toolbar's buttons.
    QPushButton* add_btn() const;
    QPushButton* remove_btn() const;
    // The status bar's text.
    QString status() const;
    // The texts of the children of a row ("" = the top level), in order.
    std::vector<QString> row_texts(const std::string& parent_id = {}) const;
    std::vector<std::string> row_ids(const std::string& parent_id = {}) const;
    LibraryModel::Icon icon_of(const std::string& id) const;
    // The tree's model, and every row id in tree order (placeholders too).
    LibraryModel& model() const;
    std::vector<std::string> all_ids() const;
    // The path key of a path inside the test directory.
    std::string key(const std::string& rel) const;

private:
    std::string bin_dir_;
    std::string calls_dir_;
    std::string old_path_;
    std::string old_home_;
    std::string old_bus_;
    std::vector<std::string> unreadable_;
};
