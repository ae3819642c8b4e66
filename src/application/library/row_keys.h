// The keys of the rows of a listed folder, and the homes of its subfolders:
// what the tree's listings and the walk below a folder row (which works on a
// copy of the rows, off the GUI thread) must compute alike.
#pragma once

#include <string>
#include <unordered_map>

#include "paths.h"
#include "state.h"

namespace rows {

// The key of an entry of a listed folder, from the folder's own key. On
// POSIX appending the name to the key is exactly what norm would give
// (listing names are single components, never "." or ".."), and it spares
// a normalisation per row of a huge folder.
inline void child_key(std::string& out, const std::string& parent_key,
                      [[maybe_unused]] const std::string& parent_path, const std::string& name) {
#ifdef _WIN32
    out = state::norm(paths::join(parent_path, name, paths::native));
#else
    out.assign(parent_key);
    if (out.empty() || out.back() != '/') out.push_back('/');
    out += name;
#endif
}

// The home of the subfolder `name` (key: its row's key) of a folder whose
// home is `home` (aliased: not its own key), kept in homes when it is not
// the key itself. A folder link's home is its own: link_home, resolved by
// the caller.
inline void note_entry_home(std::unordered_map<std::string, std::string>& homes, const std::string& key,
                            const std::string& home, bool aliased, const std::string& name,
                            const std::string* link_home) {
    if (link_home == nullptr && !aliased) {
        if (!homes.empty()) homes.erase(key);
        return;
    }
    std::string home_key;
    if (link_home != nullptr)
        home_key = *link_home;
    else
        child_key(home_key, home, home, name);
    if (home_key != key)
        homes[key] = std::move(home_key);
    else
        homes.erase(key);
}

}  // namespace rows
