// The application's memory between runs: path keys and the state store with
// its JSON file, rewritten whole after every change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace state {

inline constexpr std::size_t MAX_RECENT = 50;

// <home>/.bramblestow; the home directory is looked up once (HOME where set,
// else the account's home; on Windows USERPROFILE, else the profile folder).
const std::string& STATE_DIR();
std::string STATE_FILE();
// Tests point the store at a temporary home; takes effect for later stores.
void set_home_for_testing(const std::string& home);

std::string norm(std::string_view path);           // path key, native rules
std::string absolute_form(std::string_view path);  // native rules, case kept

// Path keys in insertion order; a key is either present (watched) or not.
class WatchedMap {
public:
    WatchedMap() = default;
    // The index points into the list's own nodes, so a copy rebuilds it.
    WatchedMap(const WatchedMap& other);
    WatchedMap& operator=(const WatchedMap& other);
    WatchedMap(WatchedMap&& other) noexcept;
    WatchedMap& operator=(WatchedMap&& other) noexcept;

    bool contains(std::string_view key) const;
    bool insert(std::string key);  // false when present already (keeps its place)
    bool erase(std::string_view key);
    void clear();
    std::size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }
    std::list<std::string>::const_iterator begin() const { return order_.begin(); }
    std::list<std::string>::const_iterator end() const { return order_.end(); }

    // Every change other than an append gives a new generation, unique in the
    // run; while it stays, text built from the entries may be extended.
    std::uint64_t generation() const { return generation_; }

private:
    static std::uint64_t next_generation();

    std::uint64_t generation_ = next_generation();
    std::list<std::string> order_;
    std::unordered_map<std::string_view, std::list<std::string>::iterator> index_;
};

enum class LoadOutcome { missing, loaded, broken };

class AppState {
public:
    AppState();                                // STATE_DIR()
    explicit AppState(std::string state_dir);  // another directory (tests, benchmarks)

    WatchedMap watched;
    std::vector<std::string> recent;
    std::vector<std::string> roots;
    std::string theme = "light";
    std::string vlc_path;
    std::vector<std::string> watching;

    bool is_watched(std::string_view path) const;
    bool is_watched_key(std::string_view key) const { return watched.contains(key); }
    void mark_watched(std::string_view path);
    void clear_watched(std::string_view path);
    void add_recent(std::string_view path);
    bool add_root(std::string_view path);
    void remove_root(std::string_view path);
    bool is_watching(std::string_view path) const;
    void add_watching(std::string_view path);
    void remove_watching(std::string_view path);

    void load();
    // Writes the whole state; false when the operating system refused a step
    // (the previous file then stays intact). Callers may ignore it.
    bool save();

    const std::string& state_dir() const { return dir_; }
    std::string state_file() const;
    LoadOutcome load_outcome() const { return outcome_; }

private:
    bool write_file(std::string_view head, std::string_view body, std::string_view tail);
    void update_watched_text();
    bool keep_broken_file();
    bool watching_cache_valid() const;

    std::string dir_;
    LoadOutcome outcome_ = LoadOutcome::missing;
    bool keep_broken_ = false;  // the unusable file is set aside before the first save replaces it

    // Path keys of `watching`, valid while the list equals watching_seen_
    // (other code assigns the field directly) and, when some entry is
    // relative, while the working directory is watching_cwd_.
    mutable std::vector<std::string> watching_seen_;
    mutable std::unordered_set<std::string> watching_keys_;
    mutable bool watching_relative_ = false;
    mutable std::string watching_cwd_;
    mutable bool watching_cached_ = false;

    // The watched entries as written, kept between saves so that a save
    // after an append or a change elsewhere escapes no old entry again.
    std::string watched_text_;
    std::uint64_t watched_generation_ = 0;  // 0: nothing built yet
    std::size_t watched_count_ = 0;
    std::list<std::string>::const_iterator watched_last_{};
};

// The exact bytes save() writes; newline is "\n", or "\r\n" on Windows.
std::string to_json(const AppState& s, std::string_view newline);

}  // namespace state
