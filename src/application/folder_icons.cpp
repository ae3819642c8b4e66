#include "folder_icons.h"

LibraryModel::Icon FolderIcons::icon(const std::string& path) const {
    if (!store_.is_watching(path)) return LibraryModel::Icon::none;
    return watching_icon(path);
}

LibraryModel::Icon FolderIcons::watching_icon(const std::string& path) const {
    return complete(path) ? LibraryModel::Icon::watched : LibraryModel::Icon::watching;
}

bool FolderIcons::complete(const std::string& path) const {
    return library::folder_complete(path, store_, memo_);
}

library::Progress FolderIcons::progress(const std::string& path) const {
    return library::folder_progress(path, store_);
}

// Nothing is kept between handlers yet, so there is nothing to drop.
void FolderIcons::folder_changed(const std::string&) {}
void FolderIcons::recheck_all() {}
