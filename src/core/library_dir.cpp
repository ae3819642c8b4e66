// What Dir and the path tests share on every platform; the system calls are
// in library_dir_posix.cpp and library_dir_windows.cpp.
#include "library_dir.h"

#include <algorithm>

#include "paths.h"

namespace library::detail {

// Appends the lower-case form of name. One byte of 0x80 or above sends the whole name through
// paths::fold_case; pure ASCII takes the short way below.
void append_lower(std::string& out, std::string_view name) {
    bool ascii = true;
    for (unsigned char c : name) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (!ascii) {
        out += paths::fold_case(name);
        return;
    }
    // out may already hold earlier names, so only the bytes from here on are lowered.
    const std::size_t at = out.size();
    out.append(name);
    for (std::size_t i = at; i < out.size(); ++i) {
        char& c = out[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

// Goes on to the next lookup only while the type is still unknown: type(), then examine(), then
// follow(). *is_link can become true only once examine() has run.
bool Dir::resolve(Type& out, bool* is_link) const {
    if (is_link != nullptr) *is_link = false;
    out = type();
    if (out != Type::unknown) return true;
    bool link = false;
    if (!examine(out, link)) return false;
    if (is_link != nullptr) *is_link = link;
    if (out != Type::unknown) return true;
    bool missing = false;
    if (follow(out, missing)) return true;
    // A link to nothing is neither a file nor a folder, not a failure:
    // one broken link must not spoil the tests of its whole folder.
    if (!missing) return false;
    out = Type::other;
    return true;
}

std::string Dir::message(std::string_view path) const {
    std::string text = describe(err_);
    text += ": ";
    text += path;
    return text;
}

bool is_existing_dir(const std::string& path) {
    Type t;
    return type_at(path, t) && t == Type::dir;
}

bool is_regular_file(const std::string& path) {
    Type t;
    return type_at(path, t) && t == Type::reg;
}

// On failure out keeps its old value.
bool id_of(const std::string& path, FileId& out) {
    Stamp s;
    if (!stamp_of(path, s)) return false;
    out = s.id;
    return true;
}

// ---- Subfolders

void Subfolders::clear() {
    // The entries hold offsets into both buffers, so all three are emptied together.
    names_.clear();
    lowered_.clear();
    list_.clear();
}

// Entries store offsets, not pointers, because the buffers may move as they grow. Adding "Ab" then
// "C" gives name_off 0 and 3 (the NUL counts), low_off 0 and 2.
void Subfolders::add(std::string_view name, bool link) {
    Entry e;
    e.name_off = static_cast<std::uint32_t>(names_.size());
    e.name_len = static_cast<std::uint32_t>(name.size());
    names_.append(name);
    names_ += '\0';  // for open_child
    e.low_off = static_cast<std::uint32_t>(lowered_.size());
    append_lower(lowered_, name);
    // Measured from the buffer's growth, since folding may change the length.
    e.low_len = static_cast<std::uint32_t>(lowered_.size() - e.low_off);
    e.idx = static_cast<std::uint32_t>(list_.size());
    e.link = link;
    list_.push_back(e);
}

// Only the entries move. Equal lowered names fall back to idx, the order of adding, which makes
// std::sort's result stable.
void Subfolders::sort() {
    if (list_.size() < 2) return;
    const std::string_view low(lowered_);
    std::sort(list_.begin(), list_.end(), [low](const Entry& a, const Entry& b) {
        const int c = low.substr(a.low_off, a.low_len).compare(low.substr(b.low_off, b.low_len));
        return c != 0 ? c < 0 : a.idx < b.idx;
    });
}

}  // namespace library::detail
