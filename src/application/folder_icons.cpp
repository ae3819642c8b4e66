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
