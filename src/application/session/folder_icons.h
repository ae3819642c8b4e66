// Which status icon a folder shows, from the state store and the disk. The
// tree and the Recently Watched panel ask through one of these.
//
// The counting itself (its walks and stamp checks) runs on one thread of its
// own, which owns the folder counts and a copy of what they read: the
// watched flags and library folders, kept in step by the changes the session
// announces, in their order, and what the watcher covers. A question waits
// for its answer what is left of the GUI thread's budget (see disk_work.h):
// in time, it is shown as always; past it, nothing is shown for the folder
// until the answer comes, and known() tells the rows to ask again. An answer
// made before a change is never shown after it.
#pragma once

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "folder_counts.h"
#include "folder_watch.h"
#include "library.h"
#include "library_model.h"
#include "state.h"

class QTimer;

namespace counting {
struct Worker;
struct Executor;
struct Ask;
struct Reply;
}  // namespace counting

class FolderIcons : public QObject {
    Q_OBJECT
public:
    explicit FolderIcons(const state::AppState& store);
    ~FolderIcons() override;
    FolderIcons(const FolderIcons&) = delete;
    FolderIcons& operator=(const FolderIcons&) = delete;

    // What is known of a folder's counts now.
    struct Answer {
        enum State {
            unknown,         // asked, not answered yet
            known,           // exact
            incomplete,      // its file system failed part-way: not the whole
            not_responding,  // a read below it has not answered for 5 s
        } state = unknown;
        library::Progress progress;  // when known
        bool complete() const {
            return state == known && progress.videos > 0 && progress.watched == progress.videos;
        }
    };
    Answer answer(const std::string& path) const;

    // No image unless the folder is being watched and its counts are known;
    // then the check when every video below it is watched, else the yellow eye.
    LibraryModel::Icon icon(const std::string& path) const;
    // The same for a folder known to be watched.
    LibraryModel::Icon watching_icon(const std::string& path) const;
    // None while not known.
    std::optional<bool> complete(const std::string& path) const;
    // Videos below the folder and how many are watched; none while not known,
    // or when they could not be read (see unreadable).
    std::optional<library::Progress> progress(const std::string& path) const;
    // Whether the folder's last answer said it could not be read fully, or
    // does not respond; asks nothing.
    bool unreadable(const std::string& path) const;
    // Whether a read below the folder has hung past the limit; asks nothing.
    bool not_responding(const std::string& path) const;

    // After a watched flag changed in the store (key: a path key), so that
    // the counts above it follow without a walk.
    void watched_changed(const std::string& key);

    // From the folder watcher: the folder's own entries changed on the disk,
    // so its counts and those of the folders above it no longer hold.
    void folder_changed(const std::string& folder);
    // Events may have been lost (the queue overflowed): every count is
    // checked against the disk before it is trusted again.
    void recheck_all();
    // Which folders the watcher covers; none when null (the default).
    void set_coverage(const library::WatchCoverage* coverage);
    const library::WatchCoverage* coverage() const { return coverage_; }
    // Grows with every folder_changed() and recheck_all(): what was taken
    // from the disk under the watcher's cover is checked again after it.
    std::uint64_t changes() const { return changes_; }

    // Folders whose icons come next. The counting thread reads ahead within
    // its own walks: nothing is read for them here.
    void read_ahead(const std::vector<std::string>&) const {}

    // The memo of the scope in force; null between handlers.
    library::StatusMemo* memo() const { return memo_; }
    // Whether an answer has met a folder link, or a folder known by another
    // home: from then on a flag may change the icons of folders it is not
    // below.
    bool met_links() const { return met_links_; }

    // Lets the folder-status questions asked while it lives share their
    // walks; opened once the handler's state changes are done. An inner scope
    // uses the outer one's memo.
    class Scope {
    public:
        // The disk is taken not to change within the outermost scope: each
        // folder's stamp is checked once in it.
        explicit Scope(FolderIcons& icons) : icons_(icons) {
            if (icons_.memo_ != nullptr) return;
            icons_.memo_ = &own_;
            ++icons_.epoch_;
        }
        ~Scope() {
            if (icons_.memo_ != &own_) return;
            icons_.memo_ = nullptr;
            ++icons_.epoch_;
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        FolderIcons& icons_;
        library::StatusMemo own_;
    };

signals:
    // Each folder the counts come to know, so that it can be watched.
    void folder_known(const std::string& folder);
    // Folders (as asked) whose answer came after their question was given
    // up on, or that stopped or started responding: what shows them asks
    // again.
    void known(const std::vector<std::string>& folders);

private:
    struct Entry;
    struct Hung;

    // The changes waiting to go to the counting thread go, in order.
    void flush() const;
    // A task for the counting thread; a question names the folder it answers.
    void post(std::function<void(counting::Worker&)> task, const std::string& asking = {}) const;
    void start_worker() const;
    Answer of(const Entry& e) const;
    Answer settle(Entry& e, const std::string& key) const;
    void take(Entry& e, const std::shared_ptr<counting::Ask>& ask) const;
    void arrived(const std::string& key, const std::shared_ptr<counting::Ask>& ask);
    void learned(const counting::Reply& r) const;
    void tell(const std::string& path) const;
    void watch_for_hangs() const;
    void recovered(std::uint64_t life);
    bool hung_below(const std::string& key) const;

    const state::AppState& store_;
    library::StatusMemo* memo_ = nullptr;
    const library::WatchCoverage* coverage_ = nullptr;
    std::uint64_t changes_ = 0;
    mutable std::uint64_t epoch_ = 1;  // grows per scope, and per question outside one
    mutable bool met_links_ = false;

    std::shared_ptr<counting::Executor> exec_;
    // What the counting thread's copy of the flags was last brought to.
    mutable std::uint64_t sent_generation_ = 0;
    mutable std::size_t sent_size_ = static_cast<std::size_t>(-1);
    mutable std::vector<std::string> sent_roots_;
    mutable bool resend_ = true;
    // Grows with every change that may change an answer.
    mutable std::uint64_t gen_ = 1;
    mutable std::vector<std::function<void(counting::Worker&)>> pending_;
    mutable std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
    mutable std::vector<Hung> hung_;
    mutable std::vector<std::string> arrived_;  // told at the next turn of the loop
    QTimer* tell_timer_ = nullptr;
    QTimer* hang_timer_ = nullptr;
};
