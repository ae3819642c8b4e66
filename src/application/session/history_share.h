// The watch history shared with other computers through a folder that a
// sync engine keeps (or that every computer mounts). This computer writes
// only its own journal there and reads the others', conflict copies
// included; what they change reaches the store through the session, which
// announces it as it does the user's own changes. Which folder, and this
// computer's id, are kept in the state folder, apart from the state file.
// This computer's own changes are also kept there in a journal of their
// own, shared or not, so that joining again carries them with their clocks.
// Both journals are written on threads of their own, in order.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "history_files.h"
#include "history_journal.h"
#include "history_merge.h"

class LibrarySession;
class QFileSystemWatcher;
class QTimer;
namespace state {
class StateWriter;
}

// What others' changes do to this computer's store, in its own paths.
struct SharedChanges {
    std::vector<std::pair<std::string, bool>> watched;  // path keys
    std::optional<std::vector<std::string>> recent;
    std::optional<std::vector<std::string>> watching;
};

class HistoryShare : public QObject {
    Q_OBJECT
public:
    // How often the folder's files are compared with their last stamps
    // where no watch covers it.
    static constexpr int POLL_MS = 2000;
    static constexpr const char* JOURNAL_PREFIX = "kinoloom-history-";
    // This computer's own journal in the state folder.
    static constexpr const char* LOCAL_JOURNAL = "history-journal.log";

    HistoryShare(LibrarySession& session, QObject* parent = nullptr);
    ~HistoryShare() override;

    // Reads this computer's own journal, and takes up the sharing this
    // computer was set to, if any.
    void start();
    // The folder shared through; empty when the history stays on this computer.
    const std::string& folder() const { return folder_; }
    // Shares the history through a folder from now on: this computer's
    // history goes into its journal, and the others' are merged in. Why
    // not, when the folder cannot be used.
    std::optional<QString> share(const std::string& folder);
    // Back to this computer only; what was merged stays.
    void stop();

    // This computer's changes, in its own paths; one write for them all,
    // on the writers' threads.
    void record(const std::vector<std::pair<history::Op, std::string>>& changes);
    // Reads whatever has arrived, now, and tries again what could not be written.
    void scan();
    // Returns once every line given so far was written, or could not be.
    void wait_for_writes();
    // The same before the process ends: the shared journal is given up
    // after `bound` (a share that stopped answering); what it lacks is in
    // the local journal, and goes there when sharing is taken up again.
    void finish_writes(std::chrono::milliseconds bound);
    // Whether this computer's changes stop short of the shared folder
    // because it lies inside a library root.
    bool held_back() const { return inside_library_; }

    // This computer's journal, and whether the folder is checked by its stamps.
    std::string journal_path() const;
    std::string local_journal_path() const;
    bool polling() const;
    const std::string& computer_id() const { return id_; }
    const history::Replica* replica() const { return replica_.get(); }
    // A journal longer than this many lines, and twice its last snapshot,
    // is rewritten as a snapshot.
    void set_compact_limit(std::size_t lines) { compact_limit_ = lines; }

signals:
    void sharing_changed();
    // A line could not be written to the shared journal (it is tried again
    // later): once until writing works again.
    void write_failed(const QString& error);
    void writing_works();
    // The shared folder lies inside a library root: nothing more is written
    // there until it no longer does (reading goes on). Once each time.
    void held_back_in_library(const QString& folder);

private:
    struct Sink;
    struct Source {
        std::uint64_t offset = 0;
        std::string tail;  // the last bytes read, up to 64
        history::LineReader reader;
        history::files::FileInfo seen;
    };

    void open(const std::string& folder, bool joining);
    void close();
    std::string setting_path() const;
    std::string load_id();
    // Reads on from where reading stopped, taking what it reads into the merge.
    void read_source(const std::string& path, Source& src, history::Merge::Effect& effect,
                     std::vector<std::string>* changed, bool own = false);
    void read_own(history::Merge::Effect& effect);
    // What was taken reaches the store; waiting entries whose time came are taken first.
    void settle(history::Merge::Effect effect, std::vector<std::string> changed, bool reconcile_all);
    void reconcile(const std::vector<std::string>& changed_flags, const history::Merge::Effect& effect,
                   const std::string* only_root = nullptr);
    std::vector<std::string> local_list(const std::vector<std::string>& merged,
                                        const std::vector<std::string>& mine, bool recent) const;
    void open_local();
    // Once the shared folder can be read and written: this computer's own
    // journal there is read, and given what the local one has after it.
    void catch_up(history::Merge::Effect& effect);
    std::string baseline();
    bool writing() const { return replica_ && shared_sink_ && !catch_up_due_ && !inside_library_; }
    void post_shared(std::string lines);
    void wrote(const std::optional<std::string>& error);
    void check_inside_library();
    void maybe_compact();
    void maybe_compact_local();
    void watch_files(const std::vector<history::files::FileInfo>& files);

    LibrarySession& session_;
    std::string folder_;
    std::string id_;
    std::string journal_name_;
    std::unique_ptr<history::Replica> replica_;
    history::Merge own_;                        // this computer's own entries: its journal's snapshot
    std::optional<history::Clock> own_latest_;  // the latest of them
    bool newline_first_ = false;                // the journal may end in part of a line
    std::size_t own_lines_ = 0, snapshot_lines_ = 0;
    bool catch_up_due_ = false, baseline_due_ = false;
    bool inside_library_ = false;
    bool write_failing_ = false;
    // This computer's changes, shared or not: the local journal's snapshot,
    // and the clock that goes on from them while not sharing.
    history::Merge local_;
    history::HybridClock clock_{""};
    std::size_t local_lines_ = 0, local_snapshot_lines_ = 0;
    std::shared_ptr<Sink> local_sink_, shared_sink_;
    // The local one apart: a share that stops answering holds up only its own lines.
    std::unique_ptr<state::StateWriter> local_writer_, shared_writer_;
    std::size_t compact_limit_ = 20000;
    std::map<std::string, Source> sources_;
    QFileSystemWatcher* fs_watch_ = nullptr;
    QTimer* soon_ = nullptr;  // gathers a burst of events into one scan
    QTimer* poll_ = nullptr;
    QTimer* due_ = nullptr;  // entries stamped ahead of this computer's clock
};
