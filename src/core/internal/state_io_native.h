// The state store's file work: what its two platforms share, for
// state_io_posix.cpp and state_io_windows.cpp. Internal to the core.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "state_io.h"

namespace state::io::native {

inline bool starts_with(std::string_view s, std::string_view head) {
    return s.substr(0, head.size()) == head;
}
inline bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Reads to the end with read_some(buffer, room) (bytes read, 0 at the end,
// negative on an error) into a buffer sized for `expected` bytes, grown if
// the file grew meanwhile.
template <typename ReadSome>
bool read_into(std::size_t expected, SharedText& out, ReadSome read_some) {
    std::size_t cap = expected + 1, got = 0;
    std::shared_ptr<char[]> buf = big_text(cap);
    for (;;) {
        if (got == cap) {
            std::shared_ptr<char[]> bigger = big_text(cap * 2);
            std::memcpy(bigger.get(), buf.get(), got);
            buf = std::move(bigger);
            cap *= 2;
        }
        const long long n = read_some(buf.get() + got, cap - got);
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out = {std::move(buf), got};
    return true;
}

// For keep_aside. A kept file of that prefix in dir that is the file itself
// (a hard link) or holds the same bytes.
bool already_kept(const std::string& file, const std::string& dir, std::string_view prefix);
// One try at keeping from at the name to: failed leaves why in failure.
enum class Keep { kept, name_taken, failed };
Keep keep_one(const std::string& from, const std::string& to, std::string& failure);

}  // namespace state::io::native
