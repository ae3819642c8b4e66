/*
 * Chooses a folder's icon by asking the store whether it is being watched and, only if so,
 * comparing its counts of videos and watched videos. News from the counter is passed on through
 * on_known.
 */
#include "folder_icons.h"

FolderIcons::FolderIcons(const state::AppState& store) : store_(store) {
    // on_known is looked up at each call, so it may be set after construction.
    counts_.on_known = [this](const std::string& folder) {
        if (on_known) on_known(folder);
    };
}

LibraryModel::Icon FolderIcons::icon(const std::string& path) const {
    if (!store_.is_watching(path)) return LibraryModel::Icon::none;
    return watching_icon(path);
}

LibraryModel::Icon FolderIcons::watching_icon(const std::string& path) const {
    return complete(path) ? LibraryModel::Icon::watched : LibraryModel::Icon::watching;
}

bool FolderIcons::complete(const std::string& path) const {
    const library::Progress p = progress(path);
    // A folder without videos is never complete, though 0 equals 0.
    return p.videos > 0 && p.watched == p.videos;
}

library::Progress FolderIcons::progress(const std::string& path) const {
    // Outside a handler's scope every question is its own: the disk may
    // have changed since the last.
    if (memo_ == nullptr) counts_.next_epoch();
    return counts_.progress(path, store_);
}

void FolderIcons::folder_changed(const std::string& folder) { counts_.folder_changed(folder); }
void FolderIcons::recheck_all() { counts_.recheck_all(); }
