// The watch history shared with other computers through a folder that a
// sync engine keeps (or that every computer mounts). This computer writes
// only its own journal there and reads the others', conflict copies
// included; what they change reaches the store through the session, which
// announces it as it does the user's own changes. Which folder, and this
// computer's id, are kept in the state folder, apart from the state file.
#pragma once

#include <QObject>
#include <QString>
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

    HistoryShare(LibrarySession& session, QObject* parent = nullptr);
    ~HistoryShare() override;

    // Takes up the sharing this computer was set to, if any.
    void start();
    // The folder shared through; empty when the history stays on this computer.
    const std::string& folder() const { return folder_; }
    // Shares the history through a folder from now on: this computer's
    // history goes into its journal, and the others' are merged in. Why
    // not, when the folder cannot be used.
    std::optional<QString> share(const std::string& folder);
    // Back to this computer only; what was merged stays.
    void stop();

    // This computer's changes, in its own paths; one write for them all.
    void record(const std::vector<std::pair<history::Op, std::string>>& changes);
    // Reads whatever has arrived, now.
    void scan();

    // This computer's journal, and whether the folder is checked by its stamps.
    std::string journal_path() const;
    bool polling() const;
    const std::string& computer_id() const { return id_; }
    const history::Replica* replica() const { return replica_.get(); }
    // A journal longer than this many lines, and twice its last snapshot,
    // is rewritten as a snapshot.
    void set_compact_limit(std::size_t lines) { compact_limit_ = lines; }

signals:
    void sharing_changed();
    // A line could not be written to the journal (it is tried again later).
    void write_failed(const QString& error);

private:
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
    void write_baseline();
    void flush();
    void maybe_compact();
    void watch_files(const std::vector<history::files::FileInfo>& files);

    LibrarySession& session_;
    std::string folder_;
    std::string id_;
    std::string journal_name_;
    std::unique_ptr<history::Replica> replica_;
    history::Merge own_;  // this computer's own entries: its journal's snapshot
    history::files::Appender appender_;
    std::string unwritten_;       // lines not written yet, in order
    bool newline_first_ = false;  // the journal may end in part of a line
    std::size_t own_lines_ = 0, snapshot_lines_ = 0;
    std::size_t compact_limit_ = 20000;
    std::map<std::string, Source> sources_;
    QFileSystemWatcher* fs_watch_ = nullptr;
    QTimer* soon_ = nullptr;  // gathers a burst of events into one scan
    QTimer* poll_ = nullptr;
    QTimer* due_ = nullptr;  // entries stamped ahead of this computer's clock
};
