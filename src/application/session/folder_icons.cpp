#include "folder_icons.h"

FolderIcons::FolderIcons(const state::AppState& store) : store_(store) {
    counts_.on_known = [this](const std::string& folder) { emit folder_known(folder); };
}

LibraryModel::Icon FolderIcons::icon(const std::string& path) const {
    if (!store_.is_watching(path)) return LibraryModel::Icon::none;
    return watching_icon(path);
}

LibraryModel::Icon FolderIcons::watching_icon(const std::string& path) const {
    return complete(path) ? LibraryModel::Icon::watched : LibraryModel::Icon::watching;
}

bool FolderIcons::complete(const std::string& path) const {
    if (memo_ == nullptr) counts_.next_epoch();
    const library::FolderCounts::Known k = counts_.known(path, store_);
    const auto done = [](const library::Progress& p) { return p.videos > 0 && p.watched == p.videos; };
    if (k.state == library::FolderCounts::Known::fresh) return done(k.progress);
    // Counts that must be checked folder by folder against the disk cost
    // more than a status walk that stops at the first unwatched video: that
    // walk answers when there is likely one, or when nothing is counted yet
    // (then the counts are made only if it read everything anyway).
    if (coverage_ == nullptr &&
        (k.state == library::FolderCounts::Known::unknown || k.progress.watched < k.progress.videos)) {
        // Through a memo, which tells whether the walk met a link.
        library::StatusMemo own;
        library::StatusMemo* memo = memo_ != nullptr ? memo_ : &own;
        const bool is_complete = library::folder_complete(path, store_, memo);
        if (memo->met_links()) met_links_ = true;
        if (!is_complete) return false;
        if (k.state == library::FolderCounts::Known::unknown) return done(counts_.progress(path, store_));
        return true;
    }
    return done(counts_.progress(path, store_));
}

library::Progress FolderIcons::progress(const std::string& path) const {
    // Outside a handler's scope every question is its own: the disk may
    // have changed since the last.
    if (memo_ == nullptr) counts_.next_epoch();
    return counts_.progress(path, store_);
}

void FolderIcons::folder_changed(const std::string& folder) {
    ++changes_;
    counts_.folder_changed(folder);
}
void FolderIcons::recheck_all() {
    ++changes_;
    counts_.recheck_all();
}
