// Shared fixture of the GUI tests: a real MediaPlayerApp on real folders in a
// temporary directory, a temporary home for the state file, a stand-in player
// on PATH that records its arguments, and dialogs answered from queues.
#pragma once

#include <gtest/gtest.h>

#include <QString>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app.h"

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
    std::vector<Shown> errors;     // every show_error, in order
    std::vector<Shown> questions;  // every ask_yes_no, in order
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

// The real window with its protected operations and fields opened up.
class TestApp : public MediaPlayerApp {
public:
    using MediaPlayerApp::MediaPlayerApp;

    using MediaPlayerApp::eventFilter;
    // window
    using MediaPlayerApp::_build_ui;
    using MediaPlayerApp::_init_sash_once;
    using MediaPlayerApp::_set_search_text;
    using MediaPlayerApp::_set_status;
    // about, face
    using MediaPlayerApp::_hide_egg;
    using MediaPlayerApp::_load_egg;
    using MediaPlayerApp::_load_logo;
    using MediaPlayerApp::_on_logo_click;
    using MediaPlayerApp::_set_app_icon;
    using MediaPlayerApp::_show_egg;
    using MediaPlayerApp::_show_info;
    // tree
    using MediaPlayerApp::_add_dummy;
    using MediaPlayerApp::_add_folder;
    using MediaPlayerApp::_forget_subtree;
    using MediaPlayerApp::_insert_root;
    using MediaPlayerApp::_load_saved_roots;
    using MediaPlayerApp::_on_open;
    using MediaPlayerApp::_populate;
    using MediaPlayerApp::_rebuild_tree;
    using MediaPlayerApp::_remove_root;
    using MediaPlayerApp::_remove_selected_root;
    // folder icons
    using MediaPlayerApp::_folder_icon;
    using MediaPlayerApp::_refresh_ancestors;
    using MediaPlayerApp::_refresh_folder_icon;
    using MediaPlayerApp::_refresh_icon;
    // reveal
    using MediaPlayerApp::_reveal;
    // playing
    using MediaPlayerApp::_next_in_dir;
    using MediaPlayerApp::_on_tree_double_click;
    using MediaPlayerApp::_play;
    using MediaPlayerApp::_play_next;
    using MediaPlayerApp::_play_path;
    // marking
    using MediaPlayerApp::_bulk_watched;
    using MediaPlayerApp::_mark_subtree;
    using MediaPlayerApp::_on_tree_right_click;
    using MediaPlayerApp::_set_watched;
    using MediaPlayerApp::_set_watched_silent;
    using MediaPlayerApp::_set_watching;
    // panel
    using MediaPlayerApp::_clear_active_tab;
    using MediaPlayerApp::_make_scroll_area;
    using MediaPlayerApp::_on_tab_changed;
    using MediaPlayerApp::_refresh_episodes;
    using MediaPlayerApp::_refresh_folders;
    using MediaPlayerApp::_refresh_recent;
    using MediaPlayerApp::_wheelbind;
    // search
    using MediaPlayerApp::_clear_search;
    using MediaPlayerApp::_do_search;
    using MediaPlayerApp::_on_search_changed;
    using MediaPlayerApp::_show_search_results;
    // themes
    using MediaPlayerApp::_apply_theme;
    using MediaPlayerApp::_toggle_theme;

    // fields
    using MediaPlayerApp::_egg_img;
    using MediaPlayerApp::_egg_label;
    using MediaPlayerApp::_icon_img;
    using MediaPlayerApp::_logo_clicks;
    using MediaPlayerApp::_logo_img;
    using MediaPlayerApp::_logo_label;
    using MediaPlayerApp::_round_elems;
    using MediaPlayerApp::_sash_placed;
    using MediaPlayerApp::_search_after;
    using MediaPlayerApp::_searching;
    using MediaPlayerApp::_title_label;
    using MediaPlayerApp::_topbar;
    using MediaPlayerApp::_tree_icons;
    using MediaPlayerApp::add_btn;
    using MediaPlayerApp::clear_btn;
    using MediaPlayerApp::colors;
    using MediaPlayerApp::dialogs;
    using MediaPlayerApp::ep_canvas;
    using MediaPlayerApp::ep_inner;
    using MediaPlayerApp::fold_canvas;
    using MediaPlayerApp::fold_inner;
    using MediaPlayerApp::hint;
    using MediaPlayerApp::icon_unwatched;
    using MediaPlayerApp::icon_watched;
    using MediaPlayerApp::icon_watching;
    using MediaPlayerApp::info_btn;
    using MediaPlayerApp::loaded;
    using MediaPlayerApp::menu;
    using MediaPlayerApp::node_path;
    using MediaPlayerApp::node_type;
    using MediaPlayerApp::paned;
    using MediaPlayerApp::recent_nb;
    using MediaPlayerApp::remove_btn;
    using MediaPlayerApp::search_clear_btn;
    using MediaPlayerApp::search_var;
    using MediaPlayerApp::state_store;
    using MediaPlayerApp::status_label;
    using MediaPlayerApp::style;
    using MediaPlayerApp::theme_btn;
    using MediaPlayerApp::tree;
    using MediaPlayerApp::tree_model;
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
    std::unique_ptr<TestApp> app;

    // Absolute path of rel inside the test directory ("" = the directory itself).
    std::string path(const std::string& rel) const;
    // Builders of the library folders; parents are created as needed.
    std::string mkdir(const std::string& rel);
    std::string touch(const std::string& rel);
    std::string symlink(const std::string& target, const std::string& rel);
    // chmod 000; false when the folder stays readable (running as root).
    bool make_unreadable(const std::string& rel);

    // Writes the state file before the window starts.
    void write_state(const std::string& json);
    // Text of the state file; empty when it does not exist.
    std::string state_json() const;

    // Constructs a fresh window (after destroying any earlier one), unshown.
    TestApp& make_app();
    // Removes the stand-in player, and any other vlc, from PATH.
    void hide_player();
    // The argument lists of every start of the stand-in player, oldest first;
    // waits up to a few seconds for at least `expected` of them.
    std::vector<std::vector<std::string>> player_calls(std::size_t expected = 1) const;

    // The status bar's text.
    QString status() const;
    // The texts of the children of a row ("" = the top level), in order.
    std::vector<QString> row_texts(const std::string& parent_id = {}) const;
    std::vector<std::string> row_ids(const std::string& parent_id = {}) const;
    LibraryModel::Icon icon_of(const std::string& id) const;
    // The path key of a path inside the test directory.
    std::string key(const std::string& rel) const;

private:
    std::string bin_dir_;
    std::string calls_dir_;
    std::string old_path_;
    std::string old_home_;
    std::vector<std::string> unreadable_;
};
