// The file work of the state store, errors as values: each step that fails
// gives the system's description of the failure, naming the path it was
// working on. Internal to the core.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state_watched.h"

namespace state::io {

// Empty when the step was done, else why it was not.
using Failure = std::optional<std::string>;

// Anything at the path, links followed.
bool exists(const std::string& p);
// The whole content of a regular file; false for anything else or an error.
bool read_whole(const std::string& p, std::string& out);
// The same into one buffer of the file's size, read straight into it.
bool read_whole(const std::string& p, SharedText& out);
// dir and its missing parents; a directory that exists already is no error.
Failure make_dirs(const std::string& dir);

// Writes parts to p as a new file, flushed to the disk. Whatever sat at the
// name before (a file, a link, a pipe, an empty folder) is removed first and
// never followed, truncated or waited on.
Failure write_fresh(const std::string& p, const std::vector<std::string_view>& parts);
// Renames from onto to in one step and makes the rename durable.
Failure replace(const std::string& from, const std::string& to);
void remove(const std::string& p);

// Keeps the file at `file` beside it in `dir` as "{prefix}{stamp}.json"
// ("-2", "-3"... when a name is taken), never over an existing name: a hard
// link, else a copy, else the file itself renamed aside. Nothing is added
// when a kept file of that prefix holds the same bytes already.
Failure keep_aside(const std::string& file, const std::string& dir, std::string_view prefix,
                   std::string_view stamp);

}  // namespace state::io
