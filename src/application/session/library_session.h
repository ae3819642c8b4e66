// The library as the window works on it: the state store, the folder counts
// and the Next answers, the folder watcher, and the library roots, the ones
// not connected included. It is the only writer of the state, and it
// announces every change; the components subscribe and refresh themselves.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "disk_work.h"
#include "folder_icons.h"
#include "folder_watcher.h"
#include "library.h"
#include "positions.h"
#include "state.h"

class HistoryShare;
class QSocketNotifier;
class QTimer;
struct SharedChanges;
namespace history {
enum class Op : std::uint8_t;
}

class LibrarySession : public QObject {
    Q_OBJECT
public:
    explicit LibrarySession(QObject* parent = nullptr);
    ~LibrarySession() override;

    // Reads the state file, on the thread that writes the saves; until then
    // the store holds the defaults. Waits a short while for it: a file read
    // later arrives through the announcements of its roots, lists and theme,
    // and then state_arrived(). A change asked for before it arrives waits for it.
    void load();
    // Starts the folder watcher, and checks which stored roots are there.
    void start();
    // Returns once the state file's load has arrived and every save asked
    // for so far is written, its failure (or recovery) announced.
    void wait_for_saves();

    const state::AppState& store() const { return store_; }
    // Fixtures of tests and benchmarks: the store itself, changed without
    // any announcement (the load taken in first).
    state::AppState& store_for_testing() {
        finish_load();
        return store_;
    }
    // How long load() waits for the file (50 ms), and a step run on the
    // writer's thread before the file is read (a test holds the load there).
    static void set_load_budget_for_testing(std::chrono::milliseconds budget);
    static void set_load_gate_for_testing(std::function<void()> gate);
    // Status icons and folder counts, asked through const questions.
    FolderIcons& icons() { return icons_; }
    library::FolderWatcher& folder_watcher() const { return *watcher_; }

    // --- changes, each saved at once
    // A video's flag is the one of its home (see library::Homes): marking
    // sets that one, clearing clears it and the one under the path shown,
    // which older versions set for a play through a folder link.
    // An episode launched: watched, first in Recently Watched, and its
    // season first among the watching folders (three saves, in that order).
    void record_play(const std::string& path);
    void set_watched(const std::string& path, bool watched);
    void set_watching(const std::string& path, bool watching);
    // Every video of `files` (the keys of the homes of those of `folder` and
    // below) marked or cleared, saved once; clearing also clears every flag
    // under the folder's path.
    void mark_folder(const std::string& folder, const std::vector<std::string>& files, bool watched);
    // The same for files given by their keys (state::norm), which a walk
    // makes off the GUI thread.
    void mark_folder_keys(const std::string& folder, std::vector<std::string> keys, bool watched);
    // The same a slice of the event loop at a time: mark_step() sets the
    // flags for about `slice` (none: all), and once they are all set saves
    // and announces, and is true. Any other change of the flags finishes it
    // first, so that changes keep the order they were asked in.
    void begin_mark(const std::string& folder, std::vector<std::string> keys, bool watched);
    bool mark_step(std::optional<std::chrono::steady_clock::duration> slice);
    void finish_mark();
    // False when there was nothing to clear.
    bool clear_recent();
    bool clear_watching();
    void set_theme(const std::string& theme);
    void set_vlc_path(const std::string& path);

    // The key of the home of a video.
    std::string home_key(const std::string& path) const;

    // --- the library roots
    enum class AddRoot { added, already };
    // A folder already in the library that was not connected is now.
    AddRoot add_root(const std::string& path);
    void remove_root(const std::string& path);
    // Whether the stored root is not there (as of the last check).
    bool is_missing(const std::string& root) const;
    // Which stored roots are there, stat by stat; the rows follow.
    void check_roots();
    // A stored folder that has appeared since is connected; cheap, and silent.
    void recheck_missing_roots();
    // The nearest existing folder above each missing root, once each: where
    // a watch sees them appear.
    std::vector<std::string> missing_root_parents() const;

    // --- the Next answers, read off the GUI thread
    // The episode after path in its folder: found(next) runs now when the
    // disk answers within the budget, else later (not at all once the job
    // is cancelled).
    using NextFound = std::function<void(const std::optional<std::string>&)>;
    disk::Job<std::optional<std::string>> next_episode(const std::string& path, const NextFound& found);
    // Whether an episode has one, asked of a cache kept per folder; none
    // when the disk must be read and does not answer within the budget:
    // next_known(path, has) follows when it does.
    std::optional<bool> has_next(const std::string& path);
    // The folders not asked about since the last sweep are dropped.
    void sweep_next();
    // An episode's folder is watched from now on, when it is there.
    void follow_folder(const std::string& folder);

    // --- the disk
    // Watches a folder for the session's life. False when it is not
    // covered (its stamp is checked instead).
    bool watch_folder(const std::string& path);
    // Watches a folder the tree shows, until let go.
    bool watch(const std::string& path);
    void let_go(const std::string& path);
    // Every folder watched for the tree let go.
    void let_go_of_rows();
    // Back from elsewhere: roots that appeared are connected, and what the
    // watcher cannot tell is checked.
    void check_disk();
    // A folder found changed by its stamp: its counts are dropped, and it
    // is watched again if it lost its watch.
    void folder_changed(const std::string& folder);
    // Whether a watch tells of every change of the folder's own entries.
    bool covers(const std::string& folder) const { return watcher_ && watcher_->covers(folder); }
    // Folders found changed by their stamps, announced as events would be.
    void announce_found(const std::vector<std::string>& folders) { announce(folders, false); }
    // A folder deleted and made again under the same path: its counts are
    // dropped, and the new folder is watched in place of the old one.
    void folder_made_again(const std::string& folder);
    // F5: every count is checked against the disk again. The changes read
    // or waiting now are taken in without an announcement: F5 reads again
    // whatever they concern, and what comes after it concerns the library as
    // F5 reads it.
    void recheck_all();
    // Folders whose reads have not answered for disk::NOT_RESPONDING (the
    // tree's rows say so), set by the tree as it finds them and as they
    // answer again: true for such a folder and for any path below it.
    bool not_responding(const std::string& path) const;
    void set_not_responding(const std::string& path, bool hung);
    // How long changes are gathered before they are announced (and so the
    // shortest time between two relistings of one folder).
    void set_relist_interval(int ms) { relist_interval_ms_ = ms; }
    // No event waits to be read and no change to be announced.
    bool watch_settled() const;

    // --- where the viewer stopped (session_positions.cpp): positions.json
    // beside the state file, by the key of each video's home, each change
    // saved at once.
    // Nothing while the positions are still being read (positions_changed follows).
    std::optional<positions::Position> position(const std::string& path) const;
    void set_position(const std::string& path, const positions::Position& p);
    void drop_position(const std::string& path);
    // Read beside the window as it starts; asked for before they are in, they are waited for.
    const positions::Store& positions() const;
    // Fixtures: the store itself, changed without any announcement.
    positions::Store& positions_for_testing();
    // Whether a file lies under one of the library folders.
    bool in_library(const std::string& path) const;

    // --- the history shared with other computers
    HistoryShare& history() const { return *history_; }
    // Other computers' changes, made to the store and announced as the
    // user's own are; saved once, and only when they alter the state.
    void apply_shared(const SharedChanges& changes);
    // Before the process ends: the history's lines given so far are
    // written, the shared folder's for `bound` at most.
    void finish_history(std::chrono::milliseconds bound);

    // A handler's questions share their walks while one of these lives.
    class Scope : public FolderIcons::Scope {
    public:
        explicit Scope(LibrarySession& s) : FolderIcons::Scope(s.icons_) {}
    };

signals:
    // Watched flags changed: the path keys, or every video below `folder`
    // (not empty) for a whole-folder mark.
    void watched_changed(const std::vector<std::string>& keys, const std::string& folder);
    void recent_changed();
    // The folders that started or stopped being watched, or moved first.
    void watching_changed(const std::vector<std::string>& folders);
    // A root added or removed, connected (it appeared) or disconnected
    // (found gone when the roots were checked again).
    void root_added(const std::string& path, bool connected);
    void root_removed(const std::string& path);
    void root_connected(const std::string& path);
    void root_disconnected(const std::string& path);
    // Folders whose own entries changed on the disk; lost: events were
    // dropped, and any folder may have changed.
    void folders_changed(const std::vector<std::string>& folders, bool lost);
    // Folders no watch covers may have changed; the listed ones are checked
    // by their stamps.
    void uncovered_may_have_changed();
    // F5: every count was checked against the disk again.
    void rechecked();
    // A folder stopped answering its reads, or answers again.
    void responding_changed(const std::string& path, bool not_responding);
    void theme_changed();
    void player_changed();
    // The system has no watch left: from now on some folders show their
    // changes only by their stamps. Said once.
    void watches_ran_out();
    // A save failed; and, after that, one worked again. Told when the
    // writer knows, after the change that asked for the save has returned.
    void save_failed(const QString& error);
    void saving_works();
    // Where the viewer stopped changed for these videos (home keys); none:
    // the stored positions have just been read, any video may have one.
    void positions_changed(const std::vector<std::string>& keys);
    // The shared history's journal could not be written (its lines wait,
    // and are tried again); and, after that, it could be again.
    void history_write_failed(const QString& error);
    void history_writing_works();
    // The folder the history is shared through lies inside the library
    // (a root added later): nothing more is written there.
    void history_held_back(const QString& folder);
    // The late answer of has_next(path).
    void next_known(const std::string& path, bool has);
    // The state file was read after the window had started on the defaults;
    // its roots, lists and theme have just been announced.
    void state_arrived();

private:
    // The one place the positions are written (on the writer's thread when there is one).
    void save_positions();
    void load_positions();
    // The positions read on the writer's thread, taken in (waited for if need be).
    void take_positions() const;
    // Posts the reading of the positions, once.
    void read_positions() const;
    void announce_positions();

    // This computer's changes, for the shared history's journal.
    void log_history(const std::vector<std::pair<history::Op, std::string>>& changes);
    struct Loading;
    // Takes in the file read by load(), waiting for it if it is still being read.
    void finish_load();
    void take_load();
    // A save's outcome, told on the writer's thread; announced on this one.
    void saved(const std::optional<std::string>& error);
    void announce_saves();
    bool add_watch(const std::string& path);
    bool take_watch(const library::FolderWatcher::Placed& placed);
    // Whether a watch of the folder is still asked for.
    bool wanted(const std::string& path) const;
    void remove_watch(const std::string& path);
    // The roots' existence tests, off the GUI thread: which of them are
    // there, and the nearest existing folder above those that are not.
    struct RootSurvey {
        std::vector<bool> there;
        std::vector<std::string> parents;
    };
    static RootSurvey survey(const std::vector<std::string>& roots);
    void root_tested(const std::string& root, bool there);
    void recheck_pass(int pass);
    void rechecked_roots(const std::vector<std::string>& roots, const RootSurvey& s, int pass);
    void watch_missing_parents();
    void set_missing_parents(const std::vector<std::string>& parents);
    void read_events();
    void announce_changes();
    void announce(const std::vector<std::string>& folders, bool lost);
    // A play's season made first among the watching folders, once it is known
    // to exist; and the changes of those folders asked for after it.
    void make_first(const std::string& season);
    bool hold(std::function<void()> change);
    void run_held();
    void do_set_watching(const std::string& path, bool watching);
    void do_apply_shared(const SharedChanges& changes);
    bool do_clear_watching();
#ifdef _WIN32
    void sync_win_notifiers();
#endif

    // A whole-folder marking under way, and how far it has come.
    struct Marking {
        std::string folder;
        std::vector<std::string> keys;
        bool watched = false;
        std::size_t next = 0;
    };

    state::AppState store_;
    mutable std::unique_ptr<positions::Store> positions_ = std::make_unique<positions::Store>(std::string());
    mutable std::shared_future<std::shared_ptr<positions::Store>> positions_coming_;
    bool positions_told_ = true;
    mutable std::function<void()> post_positions_read_;
    FolderIcons icons_{store_};
    std::optional<Marking> mark_;
    // The changes of the watching folders waiting for a play's season test,
    // in the order they were asked; each runs once it and all before it are ready.
    struct Held {
        bool ready = false;
        std::function<void()> change;
    };
    std::deque<std::shared_ptr<Held>> held_;
    library::NextCache next_cache_;
    // The Next checks reading the disk, by folder, with the episodes waiting for them.
    struct NextAsk {
        disk::Job<std::shared_ptr<library::NextCache::Check>> job;
        std::vector<std::string> paths;
    };
    std::unordered_map<std::string, NextAsk> next_asks_;
    std::vector<std::string> missing_roots_;  // stored, as stored, not there at the last check
    bool roots_checked_ = false;
    bool save_failed_ = false;
    bool told_ran_out_ = false;
    HistoryShare* history_ = nullptr;   // made at start()
    std::shared_ptr<Loading> loading_;  // a load not taken in yet
    bool load_late_ = false;            // the window started without it
    std::mutex saves_mutex_;            // guards the two below
    std::vector<std::optional<std::string>> saves_told_;
    bool saves_posted_ = false;  // their announcement is queued on this thread

    // Shared with the threads that ask for watches.
    std::shared_ptr<library::FolderWatcher> watcher_;
    QSocketNotifier* notifier_ = nullptr;
    QTimer* relist_timer_ = nullptr;  // single-shot, armed only while changes wait
    int relist_interval_ms_ = 100;
    std::vector<std::string> pending_;  // changed folders, in the order they came
    std::unordered_set<std::string> pending_set_;
    bool pending_lost_ = false;
    std::unordered_set<std::string> kept_;             // watched for good
    std::unordered_set<std::string> rows_;             // watched while the tree shows them
    std::unordered_set<std::string> placing_;          // watches asked for, not yet answered
    std::unordered_set<std::string> uncovered_;        // asked for, but not covered
    std::unordered_set<std::string> missing_parents_;  // by path key
    std::vector<std::string> not_responding_;          // by path key
    disk::Job<RootSurvey> recheck_job_;
    bool recheck_again_ = false;
#ifdef _WIN32
    std::map<std::string, QObject*> win_notifiers_;  // a QWinEventNotifier per watched folder
#endif
};
