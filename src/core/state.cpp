// The state store and its file. Errors of the operating system end a load
// quietly and a save with its reason kept; nothing here throws to its caller.
#include "state.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "json_codec.h"
#include "paths.h"
#include "state_io.h"
#include "state_writer.h"

#ifdef _WIN32
#include <shlobj.h>
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#endif

namespace state {

namespace {

constexpr const char* STATE_NAME = "state.json";
constexpr const char* TEMP_NAME = "state.tmp";

#ifdef _WIN32
constexpr std::string_view NEWLINE = "\r\n";

// The length of -1 makes the count include the closing null: two ASCII letters give n = 3, and the
// resize cuts that back to 2. A failure gives 0 and an empty string 1, so both return early.
std::string utf8(const wchar_t* w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    s.resize(static_cast<std::size_t>(n - 1));
    return s;
}

std::string lookup_home() {
    if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile && *profile) return utf8(profile);
    // FOLDERID_Profile, spelled out so that no GUID library is needed.
    static const GUID profile_id = {
        0x5E6C858F, 0x0E22, 0x4760, {0x9A, 0xFE, 0xEA, 0x33, 0x17, 0xB6, 0x71, 0x73}};
    PWSTR folder = nullptr;
    std::string home;
    if (SUCCEEDED(SHGetKnownFolderPath(profile_id, 0, nullptr, &folder)) && folder) home = utf8(folder);
    // The folder string is the caller's to free whether or not the call succeeded, and freeing
    // null does nothing.
    CoTaskMemFree(folder);
    return home;
}

bool local_time(std::time_t t, std::tm& out) { return localtime_s(&out, &t) == 0; }

#else
constexpr std::string_view NEWLINE = "\n";

std::string lookup_home() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    // sysconf gives -1 when the system states no limit, and the buffer then starts at 16384 bytes.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384u, '\0');
    passwd pw{};
    passwd* found = nullptr;
    // ERANGE means the buffer was too small. It doubles until the entry fits or the size has
    // reached 1 MiB, so 16384 can double six times; after that found is null and the home is
    // empty.
    while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    // pw_dir points into buf, so it is copied out before buf goes away.
    return found && found->pw_dir ? std::string(found->pw_dir) : std::string();
}

bool local_time(std::time_t t, std::tm& out) { return ::localtime_r(&t, &out) != nullptr; }
#endif

std::string& state_dir_value() {
    // Looked up once, on first use, and then kept for the whole process. Without a home it stays
    // empty, which every user of the directory takes as having no state file.
    static std::string dir = [] {
        const std::string home = lookup_home();
        return home.empty() ? std::string() : paths::join(home, ".bramblestow", paths::native);
    }();
    return dir;
}

std::string key_of(std::string_view path) { return norm(path); }

template <typename Pred>
void erase_where(std::vector<std::string>& v, Pred pred) {
    v.erase(std::remove_if(v.begin(), v.end(), pred), v.end());
}

template <typename Pred>
void erase_where(PathList& v, Pred pred) {
    v.erase_if(pred);
}

}  // namespace

// ---- path keys

std::string norm(std::string_view path) {
    // The working directory only matters for a relative path; asking for it
    // costs a system call, and the folder scans key thousands of paths.
    if (paths::is_absolute(path, paths::native)) return paths::path_key(path, paths::native, {});
    return paths::path_key(path, paths::native, paths::current_dir());
}

std::string absolute_form(std::string_view path) {
    if (paths::is_absolute(path, paths::native)) return paths::absolute_form(path, paths::native, {});
    return paths::absolute_form(path, paths::native, paths::current_dir());
}

namespace {
// Declared ahead because the saving code below uses them before their bodies, which stand with the
// rest of the file's text at the end.
void append_head(std::string& out, bool no_watched, std::string_view nl);
void append_tail(std::string& out, const AppState& s, std::string_view nl);
std::string entry_separator(std::string_view nl);
}  // namespace

// ---- the state directory

const std::string& STATE_DIR() { return state_dir_value(); }

std::string STATE_FILE() {
    const std::string& dir = STATE_DIR();
    return dir.empty() ? std::string() : paths::join(dir, STATE_NAME, paths::native);
}

// Reaches only the objects constructed afterwards, as each AppState keeps the directory it started
// with in dir_.
void set_home_for_testing(const std::string& home) {
    state_dir_value() = home.empty() ? std::string() : paths::join(home, ".bramblestow", paths::native);
}

// ---- AppState

AppState::AppState() : AppState(STATE_DIR()) {}

AppState::AppState(std::string state_dir) : dir_(std::move(state_dir)) { load(); }

// Leaves the file unread and the fields at their initial values; the result of read() can be
// handed to take() later.
AppState::AppState(Unloaded) : dir_(STATE_DIR()) {}

// Queued jobs hold this object's address and use its directory, flags and error, so they must
// finish before the members are destroyed.
AppState::~AppState() { saves_.flush(); }

// The writer is not copied, so the copy writes its saves at once until write_in_background() is
// called on it. The flush comes before the lock: a job still running takes the same mutex in
// finish_save(), and waiting for it with the mutex held would never end.
AppState::Saves::Saves(const Saves& o) {
    o.flush();
    const std::lock_guard<std::mutex> lock(o.mutex);
    error = o.error;
    listener = o.listener;
}

AppState::Saves::Saves(Saves&& o) noexcept {
    // The writer moves only once its jobs are done, because each of them captured the address of
    // the AppState that posted it.
    o.flush();
    const std::lock_guard<std::mutex> lock(o.mutex);
    writer = std::move(o.writer);
    error = std::move(o.error);
    listener = std::move(o.listener);
}

AppState::Saves& AppState::Saves::operator=(const Saves& o) {
    // Without this test the lock below would take the same mutex twice.
    if (this == &o) return *this;
    flush();
    o.flush();
    // Taking both mutexes in one step keeps two opposite assignments from blocking each other. The
    // writer of this side stays as it is.
    const std::scoped_lock lock(mutex, o.mutex);
    error = o.error;
    listener = o.listener;
    return *this;
}

AppState::Saves& AppState::Saves::operator=(Saves&& o) noexcept {
    if (this == &o) return *this;
    // Both sides finish first: this one's writer is about to be replaced, and the other's jobs
    // still refer to the object they came from.
    flush();
    o.flush();
    const std::scoped_lock lock(mutex, o.mutex);
    writer = std::move(o.writer);
    error = std::move(o.error);
    listener = std::move(o.listener);
    return *this;
}

// Defined here, where StateWriter is a complete type, as unique_ptr needs that to delete it.
AppState::Saves::~Saves() = default;

void AppState::Saves::flush() const {
    if (writer) writer->flush();
}

std::string AppState::state_file() const {
    return dir_.empty() ? std::string() : paths::join(dir_, STATE_NAME, paths::native);
}

bool AppState::is_watched(std::string_view path) const { return watched_.contains(key_of(path)); }

void AppState::mark_watched(std::string_view path) {
    watched_.insert(key_of(path));
    save();
}

void AppState::clear_watched(std::string_view path) {
    watched_.erase(key_of(path));
    save();
}

// Takes a key already in the form norm() gives and does not save, so a caller can change many keys
// and then call save() once.
bool AppState::set_watched_key(std::string_view key, bool watched) {
    return watched ? watched_.insert(key) : watched_.erase(key);
}

void AppState::add_recent(std::string_view path) {
    // The stored form and the key are both made before anything is erased, since path may be a
    // view of an entry in this very list. Entries keep their letter case while the comparison uses
    // keys, so on Windows a path opened again in another case replaces its old spelling.
    std::string abs = absolute_form(path);
    const std::string key = key_of(path);
    erase_where(recent_, [&](const std::string& e) { return key_of(e) == key; });
    recent_.insert(recent_.begin(), std::move(abs));
    // The newest entry is at the front, so the cut drops the oldest.
    if (recent_.size() > MAX_RECENT) recent_.resize(MAX_RECENT);
    save();
}

void AppState::clear_recent() {
    recent_.clear();
    save();
}

// A root already present, compared by key, returns false without a save; a new one goes to the
// end. True means the root was added, not that the file was written: last_save_error() tells that.
bool AppState::add_root(std::string_view path) {
    const std::string key = key_of(path);
    for (const std::string& r : roots_)
        if (key_of(r) == key) return false;
    roots_.push_back(absolute_form(path));
    save();
    return true;
}

void AppState::remove_root(std::string_view path) {
    const std::string key = key_of(path);
    erase_where(roots_, [&](const std::string& e) { return key_of(e) == key; });
    save();
}

bool AppState::watching_cache_valid() const {
    if (watching_version_ != watching_.version()) return false;
    // A relative entry gets another key when the working directory changes, so the directory is
    // compared too, but only if the last build met such an entry; otherwise the system call is
    // spared.
    return !watching_relative_ || watching_cwd_ == paths::current_dir();
}

// Keeps the keys of the watching list as a set, so that is_watching() need not normalise every
// entry for each path it is asked about. The set is built again when the list's version changes or
// when relative entries meet a new working directory. The reference shows the new content after
// such a rebuild, so iterators into it should not be kept across calls.
const std::unordered_set<std::string>& AppState::watching_keys() const {
    if (!watching_cache_valid()) {
        watching_keys_.clear();
        watching_relative_ = false;
        for (const std::string& e : watching_) {
            watching_keys_.insert(key_of(e));
            if (!paths::is_absolute(e, paths::native)) watching_relative_ = true;
        }
        watching_cwd_ = watching_relative_ ? paths::current_dir() : std::string();
        watching_version_ = watching_.version();
    }
    return watching_keys_;
}

bool AppState::is_watching(std::string_view path) const { return watching_keys().count(key_of(path)) != 0; }

void AppState::add_watching(std::string_view path) {
    std::string abs = absolute_form(path);
    const std::string key = key_of(path);
    erase_where(watching_, [&](const std::string& e) { return key_of(e) == key; });
    watching_.insert_front(std::move(abs));
    save();
}

void AppState::remove_watching(std::string_view path) {
    const std::string key = key_of(path);
    erase_where(watching_, [&](const std::string& e) { return key_of(e) == key; });
    save();
}

void AppState::clear_watching() {
    watching_.clear();
    save();
}

void AppState::set_theme(std::string theme) {
    theme_ = std::move(theme);
    save();
}

void AppState::set_vlc_path(std::string path) {
    vlc_path_ = std::move(path);
    save();
}

// Puts the items in as given, without normalising, removing duplicates, capping or saving.
void AppState::set_list_for_testing(List list, std::vector<std::string> items) {
    switch (list) {
        case List::recent:
            recent_ = std::move(items);
            break;
        case List::roots:
            roots_ = std::move(items);
            break;
        case List::watching:
            watching_ = std::move(items);
            break;
    }
}

void AppState::reset_to_defaults() {
    watched_.clear();
    // Together with the null base_data_ this makes the next save build the watched text afresh,
    // provided the set's own generation is not 0.
    watched_generation_ = 0;
    base_data_ = nullptr;
    base_from_ = base_to_ = 0;
    recent_.clear();
    roots_.clear();
    theme_ = "light";
    vlc_path_.clear();
    watching_.clear();
}

void AppState::load() {
    wait_for_saves();  // they use the file's own flags, which a load sets
    take(read(dir_));
}

// Reads without touching the object's fields; take() puts the result in place. No directory or no
// file gives the default result. A file that cannot be read or parsed gives the broken outcome, no
// data and keep_broken set, so the first save sets it aside.
AppState::Loaded AppState::read(const std::string& state_dir) {
    Loaded out;
    try {
        if (state_dir.empty()) return out;
        const std::string file = paths::join(state_dir, STATE_NAME, paths::native);
        if (!io::exists(file)) return out;
        SharedText text;
        auto data = std::make_shared<json::StateData>();
        if (!io::read_whole(file, text) || !json::parse_state(std::move(text), *data, NEWLINE)) {
            out.outcome = LoadOutcome::broken;
            out.keep_broken = true;
            return out;
        }
        out.outcome = LoadOutcome::loaded;
        // The next save would lose what the fields could not take: keep the file first.
        out.keep_broken = data->dropped;
        out.data = std::move(data);
    } catch (...) {
        // Out of memory on a huge file: start on the defaults, like any unusable file.
        out = Loaded{LoadOutcome::broken, true, nullptr};
    }
    return out;
}

void AppState::take(Loaded loaded) {
    // The defaults come first, so a missing, broken or half-taken file leaves none of the earlier
    // state behind.
    reset_to_defaults();
    outcome_ = loaded.outcome;
    keep_broken_ = loaded.keep_broken;
    const std::shared_ptr<json::StateData> taken = std::move(loaded.data);
    if (!taken) return;
    json::StateData& data = *taken;
    try {
        watched_ = std::move(data.watched);
        if (data.watched_span && !watched_.empty()) {
            // The file holds the watched text as a save writes it: the saves
            // of the run reuse it instead of escaping every key again.
            own_texts_.clear();
            base_data_ = watched_.base().data();
            base_from_ = data.watched_span->from;
            base_to_ = data.watched_span->to;
            // One piece covers all the loaded keys: a span from 20 to 120 becomes offset 20 and
            // length 100 in the base.
            pieces_ = {{true, 0, base_from_, base_to_ - base_from_}};
            // These three record that the pieces match the set as it stands, so the next save
            // escapes only the keys added from here on.
            watched_generation_ = watched_.generation();
            watched_count_ = watched_.size();
            watched_slot_ = watched_.slot_count();
        }
        recent_ = std::move(data.recent);
        roots_ = std::move(data.roots);
        theme_ = std::move(data.theme);
        vlc_path_ = std::move(data.vlc_path);
        watching_ = std::move(data.watching);
    } catch (...) {
        // Some fields may already be moved over, and a mix of loaded and default values must not
        // be saved as the state.
        reset_to_defaults();
        outcome_ = LoadOutcome::broken;
        keep_broken_ = true;
    }
}

// Sets the file aside as state.broken-YYYYMMDD-HHMMSS.json (local time).
std::optional<std::string> AppState::keep_broken_file() {
    const std::string file = state_file();
    // Having no file to keep counts as success, so write_save() clears its flag and goes on.
    if (!io::exists(file)) return std::nullopt;
    std::tm tm{};
    char stamp[32] = "00000000-000000";
    if (local_time(std::time(nullptr), tm)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    return io::keep_aside(file, dir_, "state.broken-", stamp);
}

// Adds the range from..to of one own text to the pieces. A range that starts where the last piece
// ends in the same text only lengthens it: offset 10 and length 5 followed by 15..22 becomes
// offset 10 and length 12. Pieces of the base are never joined this way.
void AppState::add_own_piece(std::size_t text, std::size_t from, std::size_t to) {
    if (from == to) return;
    Piece* last = pieces_.empty() ? nullptr : &pieces_.back();
    if (last && !last->in_base && last->text == text && last->off + last->len == from)
        last->len = to - last->off;
    else
        pieces_.push_back({false, text, from, to - from});
}

// Callers add the pieces of a text first, using the index it is about to get. The 33rd text
// triggers a merge: the ranges in use are copied in piece order into one new text, and pieces of
// the base pass through unchanged. The old texts are replaced, not edited, because waiting saves
// may share them.
void AppState::add_own_text(std::string text) {
    own_texts_.push_back(std::make_shared<const std::string>(std::move(text)));
    if (own_texts_.size() <= 32) return;
    // One text again, so that a long run of plays does not leave a save
    // made of many small pieces.
    std::string all;
    std::vector<Piece> pieces;
    for (const Piece& p : pieces_) {
        if (p.in_base) {
            pieces.push_back(p);
            continue;
        }
        const std::size_t from = all.size();
        all.append(*own_texts_[p.text], p.off, p.len);
        // Own ranges with no base piece between them land back to back in the new text, so they
        // become one piece.
        if (!pieces.empty() && !pieces.back().in_base && pieces.back().off + pieces.back().len == from)
            pieces.back().len += p.len;
        else
            pieces.push_back({false, 0, from, p.len});
    }
    auto merged = std::make_shared<const std::string>(std::move(all));
    pieces_ = std::move(pieces);
    own_texts_ = {std::move(merged)};
}

// Brings pieces_ up to date, so that joined in order they give the watched entries from the first
// key's text to the last key's, without the outer quotes that append_head() and append_tail()
// supply. If the generation changed or there are fewer slots than before, everything is built
// again; otherwise only the slots added since the last call are escaped. The short way holds only
// while the keys written earlier still stand unchanged and in the same order.
void AppState::update_watched_text() {
    const std::string between = entry_separator(NEWLINE);
    if (watched_generation_ != watched_.generation() || watched_slot_ > watched_.slot_count()) {
        // Built again: runs of keys that still stand as they stood in the
        // loaded file are written from its text, the rest escaped anew.
        const std::string_view base = watched_.base();
        // Offsets into the loaded text mean something only while the set still has that same array
        // as its base and the span fits inside it.
        const bool reuse = base_data_ != nullptr && base.data() == base_data_ && base_to_ <= base.size();
        if (!reuse) base_data_ = nullptr;
        pieces_.clear();
        own_texts_.clear();
        watched_count_ = 0;
        std::string own;
        constexpr std::size_t text = 0;        // the one own text, placed at the end
        std::size_t run_from = 0, run_to = 0;  // a run of the base; empty when run_to is 0
        const auto close_run = [&] {
            if (run_to != 0) pieces_.push_back({true, 0, run_from, run_to - run_from});
            run_to = 0;
        };
        for (std::string_view key : watched_) {
            // Where the key lies in the base, if it does: as numbers, for a
            // key elsewhere in memory is no part of the base's array.
            const auto at = reinterpret_cast<std::uintptr_t>(key.data()),
                       start = reinterpret_cast<std::uintptr_t>(base.data());
            const std::size_t off = reuse && at >= start ? static_cast<std::size_t>(at - start) : 0;
            const bool in_span = reuse && at >= start && off >= base_from_ && off + key.size() <= base_to_;
            // The key extends the run if exactly one separator lies between them. With "\n" a
            // separator is 14 bytes, so after a key at 20 of 5 bytes the next must start at 39; if
            // a key between them was removed, it starts later and a new run begins.
            if (in_span && run_to != 0 && run_to + between.size() == off) {
                run_to = off + key.size();
                ++watched_count_;
                continue;
            }
            // The open run goes into the pieces before any own text does, as the pieces must stay
            // in the order of the keys.
            close_run();
            const std::size_t from = own.size();
            // A separator precedes each key but the first. It goes into the own text even when the
            // key itself comes from the base, since a new run starts at the key.
            if (watched_count_++ != 0) own.append(between);
            if (in_span) {
                add_own_piece(text, from, own.size());
                run_from = off;
                run_to = off + key.size();
            } else {
                json::append_escaped(own, key);
                add_own_piece(text, from, own.size());
            }
        }
        // The last run has no following key to close it.
        close_run();
        // own_texts_ was emptied above, so this text gets index 0, the one its pieces already
        // name.
        add_own_text(std::move(own));
        watched_slot_ = watched_.slot_count();
        watched_generation_ = watched_.generation();
        return;
    }
    // Nothing was added since the last save, as when only the theme changed, so the pieces serve
    // again as they are.
    if (watched_slot_ == watched_.slot_count()) return;
    std::string own;
    for (auto it = watched_.from_slot(watched_slot_); it != watched_.end(); ++it) {
        if (watched_count_++ != 0) own.append(between);
        json::append_escaped(own, *it);
    }
    // The size before the push is the index the new text will have, so this must come before
    // add_own_text().
    add_own_piece(own_texts_.size(), 0, own.size());
    add_own_text(std::move(own));
    watched_slot_ = watched_.slot_count();
}

// The bytes of one save, kept whole until it is written.
struct AppState::SaveJob {
    std::optional<std::string> failure;  // found while taking the bytes
    std::string head, tail;
    SharedText base;
    std::vector<Piece> pieces;
    // Shared and constant: a waiting job keeps its texts alive even after add_own_text() has
    // replaced the object's own list.
    std::vector<std::shared_ptr<const std::string>> texts;
};

// Takes the bytes on the calling thread, so later changes to the fields cannot reach a save
// already queued. Without a writer it writes at once and returns the outcome. With one, true only
// means the job was queued; how it went comes through last_save_error() and the listener.
bool AppState::save() {
    SaveJob job = prepare_save();
    if (!saves_.writer) return finish_save(job);
    try {
        saves_.writer->post([this, job = std::move(job)] { finish_save(job); });
    } catch (...) {
        // The job may already have been moved into the closure, so a fresh one carries just the
        // reason. It still goes through finish_save(), so that the error is stored and the
        // listener told.
        SaveJob failed;
        failed.failure = "Out of memory";
        return finish_save(failed);
    }
    return true;
}

void AppState::write_in_background() {
    try {
        if (!saves_.writer) saves_.writer = std::make_unique<StateWriter>();
    } catch (...) {  // no thread to be had: the saves stay written at once
    }
}

void AppState::wait_for_saves() const { saves_.flush(); }

std::optional<std::string> AppState::last_save_error() const {
    // In background mode finish_save() sets the error on the writer's thread, so it is copied out
    // under the lock.
    const std::lock_guard<std::mutex> lock(saves_.mutex);
    return saves_.error;
}

// With a writer running, the listener is called on the writer's thread, otherwise on the thread
// that called save().
void AppState::on_saved(SaveListener listener) {
    const std::lock_guard<std::mutex> lock(saves_.mutex);
    saves_.listener = std::move(listener);
}

AppState::SaveJob AppState::prepare_save() {
    SaveJob job;
    try {
        update_watched_text();
        append_head(job.head, watched_.empty(), NEWLINE);
        append_tail(job.tail, *this, NEWLINE);
        job.base = watched_.base_text();
        // Copied, since the next update changes pieces_ while this job may still be waiting.
        job.pieces = pieces_;
        job.texts = own_texts_;
    } catch (...) {
        watched_generation_ = 0;  // the kept text may be half built
        // Parts taken before the failure are dropped; write_save() returns the reason before it
        // touches any file.
        job = SaveJob{};
        job.failure = "Out of memory";
    }
    return job;
}

bool AppState::finish_save(const SaveJob& job) {
    const std::optional<std::string> error = write_save(job);
    SaveListener listener;
    {
        const std::lock_guard<std::mutex> lock(saves_.mutex);
        saves_.error = error;
        // Copied under the lock but called after it is released, so the listener may itself call
        // last_save_error() or on_saved(), which take the same mutex.
        listener = saves_.listener;
    }
    if (listener) {
        try {
            listener(error);
        } catch (...) {  // the listener's failure is not the save's
        }
    }
    return !error;
}

std::optional<std::string> AppState::write_save(const SaveJob& job) {
    if (job.failure) return job.failure;
    try {
        if (dir_.empty()) return std::string("No home folder to keep the state in");
        if (io::Failure f = io::make_dirs(dir_)) return f;
        const std::string tmp = paths::join(dir_, TEMP_NAME, paths::native);
        // These are views into the job, not copies, so the job has to stay alive until
        // write_fresh() returns.
        std::vector<std::string_view> parts{job.head};
        // Room for the head, the pieces and the tail: three pieces make five parts.
        parts.reserve(job.pieces.size() + 2);
        for (const Piece& p : job.pieces)
            parts.push_back(
                (p.in_base ? job.base.view() : std::string_view(*job.texts[p.text])).substr(p.off, p.len));
        parts.push_back(job.tail);
        io::Failure f = io::write_fresh(tmp, parts);
        // An unusable file, or one holding more than the state, is kept
        // before it is replaced; only then, so a save that fails adds none.
        if (!f && keep_broken_) {
            f = keep_broken_file();
            if (!f) keep_broken_ = false;
        }
        // The old state file is replaced only when every step before succeeded; after a failure at
        // any of them the temporary file is removed and the first reason returned.
        if (!f) f = io::replace(tmp, state_file());
        if (f) io::remove(tmp);
        return f;
    } catch (...) {
        return std::string("Out of memory");
    }
}

// ---- the file's text

namespace {

// Members and elements are joined by pieces built once per text, so that
// each entry costs one escaped copy and one append.
struct Pieces {
    std::string first, between, last;
};

// The quotes around items belong to these joints, as append_escaped() is given only the bare text.
// For a list, first is the bracket, a line break and an opening quote; between closes one item and
// opens the next; last closes the final item and the bracket.
Pieces pieces(std::string_view open, std::string_view after_item, std::string_view close,
              std::string_view nl) {
    Pieces p;
    p.first.append(open).append(nl).append("    \"");
    p.between.append(after_item).append(",").append(nl).append("    \"");
    p.last.append(after_item).append(nl).append(close);
    return p;
}

void append_list(std::string& out, std::string_view name, const std::vector<std::string>& items,
                 const Pieces& p) {
    out.append("  \"").append(name).append("\": ");
    // Without an item, first and last would leave a pair of quotes on a line, which reads as one
    // empty string.
    if (items.empty()) {
        out += "[]";
        return;
    }
    bool first = true;
    for (const std::string& item : items) {
        out.append(first ? p.first : p.between);
        first = false;
        json::append_escaped(out, item);
    }
    out.append(p.last);
}

// The text around the watched entries: the opening up to the first entry's
// name, and everything from the last entry's value to the end.
void append_head(std::string& out, bool no_watched, std::string_view nl) {
    out.append("{").append(nl).append("  \"watched\": ");
    // An empty object is closed here, while otherwise the first key's quote is left open.
    // append_tail() makes the same test on the set, so both must see it in the same state.
    if (no_watched) {
        out += "{}";
    } else {
        out.append("{").append(nl).append("    \"");
    }
}

// update_watched_text() uses the length of this text to recognise neighbouring keys in the loaded
// file, so it has to match what separates the entries there byte for byte.
std::string entry_separator(std::string_view nl) {
    return std::string("\": true,").append(nl).append("    \"");
}

void append_tail(std::string& out, const AppState& s, std::string_view nl) {
    const Pieces list = pieces("[", "\"", "  ]", nl);
    std::string comma = ",";
    comma.append(nl);
    // Closes the last key's quote, gives its value and ends the object that append_head() opened.
    if (!s.watched().empty()) out.append("\": true").append(nl).append("  }");
    out.append(comma);
    append_list(out, "recent", s.recent(), list);
    out.append(comma);
    append_list(out, "roots", s.roots(), list);
    out.append(comma).append("  \"theme\": ");
    json::append_string(out, s.theme());
    out.append(comma).append("  \"vlc_path\": ");
    json::append_string(out, s.vlc_path());
    out.append(comma);
    append_list(out, "watching", s.watching(), list);
    out.append(nl).append("}");
}

}  // namespace

// Builds the whole text in one string and escapes every key anew, without the kept pieces. It
// shares the head, separator and tail with the saves, so a change of format in those helpers
// reaches both.
std::string to_json(const AppState& s, std::string_view newline) {
    std::string out;
    append_head(out, s.watched().empty(), newline);
    const std::string between = entry_separator(newline);
    bool first = true;
    for (std::string_view key : s.watched()) {
        if (!first) out.append(between);
        first = false;
        json::append_escaped(out, key);
    }
    append_tail(out, s, newline);
    return out;
}

}  // namespace state
