// The system calls of the read-ahead reader, in a file per platform. A
// descriptor is a folder kept open so that what lies below it is opened
// relative to it; Windows opens everything by its whole path and keeps none
// (-1 throughout). Internal to the core.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "library_readahead.h"

namespace library::readahead::native {

// Opens the folder rel, relative to the open folder base (-1: a path of its
// own, whatever its length) and reads its whole listing into l; nofollow
// refuses a link. Gives back the folder's descriptor, open, or -1.
int read(int base, const std::string& rel, bool nofollow, Listing& l);
void close(int fd);
// Opens the folder rel as read() does, only to reach what lies below it
// relative to it (-1 where that cannot be).
int open_folder(int base, const std::string& rel);
// The stamp of rel, relative to base as read() takes it, links followed.
bool stamp(int base, const std::string& rel, detail::Stamp& out);
// How many descriptors one reader keeps at most; 0 where it keeps none.
std::size_t kept_descriptors();

// The separator the reader puts between a path and a name; where a path
// asked for by path has its last one (npos: none).
void join(std::string& path, std::string_view name);
std::size_t last_separator(std::string_view path);

// Whether a failed stat says the entry is a link to nothing.
bool target_missing(const Stat& s);
// The failure of a listing asked of a folder that is not the reader's.
unsigned long not_held();
// Names the calling thread for top and profilers, where the system can.
void name_thread();

// The entry as a Listing holds it, and its stat when one is needed.
Entry& add_entry(Listing& l, const char* name, std::size_t size, Type type);
void add_stat(Listing& l, Entry& e, const Stat& s);

}  // namespace library::readahead::native
