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

// The roots one after another on the calling thread, through one reader
// (the search's own work on each listing done here when the reader does not).
std::vector<std::string> find_folders(const std::vector<std::string>& roots, std::string_view query,
                                      std::size_t limit, std::string* stopped, readahead::Reader& reader);
// search_folders with the readers of its roots made with these options;
// settle: returns only once its walks hold nothing open (waiting a little
// longer for the reads their pools still have under way).
FolderSearch search_folders(const std::vector<std::string>& roots, std::string_view query, std::size_t limit,
                            const SearchControl& control, const readahead::Reader::Options& options,
                            bool settle = false);

FolderStatus folder_status(const std::string& path, const state::AppState& st, StatusMemo* memo,
                           readahead::Reader& reader);

}  // namespace library::detail
