// Which status icon a folder shows, from the state store and the disk. The
// tree and the Recently Watched panel ask through one of these, so that the
// refreshes of one handler can share their folder walks.
#pragma once

#include <QObject>
#include <cstdint>
#include <string>
#include <vector>

#include "folder_counts.h"
#include "folder_watch.h"
#include "library.h"
#include "library_model.h"
#include "state.h"

class FolderIcons : public QObject {
    Q_OBJECT
public:
    explicit FolderIcons(const state::AppState& store);
    FolderIcons(const FolderIcons&) = delete;
    FolderIcons& operator=(const FolderIcons&) = delete;

    // No image unless the folder is being watched; then the check when every
    // video below it is watched, else the yellow eye.
    LibraryModel::Icon icon(const std::string& path) const;
    // The same for a folder known to be watched.
    LibraryModel::Icon watching_icon(const std::string& path) const;
    bool complete(const std::string& path) const;
    // Videos below the folder and how many are watched.
    library::Progress progress(const std::string& path) const;
    // After a watched flag changed in the store (key: a path key), so that
    // the counts above it follow without a walk.
    void watched_changed(const std::string& key) { counts_.watched_changed(key, store_); }

    // From the folder watcher: the folder's own entries changed on the disk,
    // so its counts and those of the folders above it no longer hold.
    void folder_changed(const std::string& folder);
    // Events may have been lost (the queue overflowed): every count is
    // checked against the disk before it is trusted again.
    void recheck_all();
    // Which folders the watcher covers; none when null (the default).
    void set_coverage(const library::WatchCoverage* coverage) {
        coverage_ = coverage;
        counts_.set_coverage(coverage);
    }
    const library::WatchCoverage* coverage() const { return coverage_; }
    // Grows with every folder_changed() and recheck_all(): what was taken
    // from the disk under the watcher's cover is checked again after it.
    std::uint64_t changes() const { return changes_; }

    // Folders whose icons come next, read ahead inside the scope in force.
    void read_ahead(const std::vector<std::string>& paths) const {
        if (memo_ != nullptr) memo_->read_ahead(paths);
    }

    // The memo of the scope in force; null between handlers.
    library::StatusMemo* memo() const { return memo_; }
    // Whether an answer has met a folder link, or a folder known by another
    // home: from then on a flag may change the icons of folders it is not
    // below.
    bool met_links() const { return met_links_ || counts_.met_links(); }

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
            icons_.counts_.next_epoch();
        }
        ~Scope() {
            if (icons_.memo_ != &own_) return;
            icons_.memo_ = nullptr;
            icons_.counts_.next_epoch();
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

private:
    const state::AppState& store_;
    library::StatusMemo* memo_ = nullptr;
    const library::WatchCoverage* coverage_ = nullptr;
    std::uint64_t changes_ = 0;
    mutable bool met_links_ = false;
    // Kept between handlers; asked through const questions.
    mutable library::FolderCounts counts_;
};
