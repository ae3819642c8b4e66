// The walks behind find_folders and folder_status, with the reader they list
// through given by the caller, so that walks can share one pool or run with
// none. Internal to the core.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "library.h"
#include "library_readahead.h"

namespace library::detail {

std::vector<std::string> find_folders(const std::vector<std::string>& roots, std::string_view query,
                                      std::size_t limit, std::string* stopped, readahead::Reader& reader);

FolderStatus folder_status(const std::string& path, const state::AppState& st, StatusMemo* memo,
                           readahead::Reader& reader);

}  // namespace library::detail
