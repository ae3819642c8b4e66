// The application's memory between runs: path keys and the state store with
// its JSON file, rewritten whole after every change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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
// The keys lie end to end in one buffer, in order; an open-addressing table
// of their offsets finds one in about two memory reads and never allocates
// for a lookup. An erased key leaves a gap, squeezed out once gaps outnumber
// the keys.
class WatchedMap {
public:
    // Yields each key as a view into the map, valid until the next insert.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;

        const_iterator() = default;
        std::string_view operator*() const { return map_->key_at(slot_); }
        const_iterator& operator++() {
            slot_ = map_->next_live(slot_ + 1);
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const const_iterator& o) const { return slot_ == o.slot_; }
        // The position among all slots, erased ones included.
        std::size_t slot() const { return slot_; }

    private:
        friend class WatchedMap;
        const_iterator(const WatchedMap* m, std::size_t slot) : map_(m), slot_(slot) {}
        const WatchedMap* map_ = nullptr;
        std::size_t slot_ = 0;
    };

    WatchedMap() = default;
    // A copy or a move target is a new map: it takes a new generation.
    WatchedMap(const WatchedMap& other);
    WatchedMap& operator=(const WatchedMap& other);
    WatchedMap(WatchedMap&& other) noexcept;
    WatchedMap& operator=(WatchedMap&& other) noexcept;

    bool contains(std::string_view key) const;
    // Whether every one of n keys is present. The lookups are made together,
    // so that their memory reads overlap instead of waiting one by one.
    bool contains_all(const std::string_view* keys, std::size_t n) const;
    bool insert(std::string_view key);  // false when present already (keeps its place)
    bool erase(std::string_view key);
    void clear();
    std::size_t size() const { return live_; }
    bool empty() const { return live_ == 0; }
    const_iterator begin() const { return {this, next_live(0)}; }
    const_iterator end() const { return {this, entries_.size()}; }
    // The first key at or after a slot; slots only grow between generations.
    const_iterator from_slot(std::size_t slot) const { return {this, next_live(slot)}; }
    std::size_t slot_count() const { return entries_.size(); }
    // Bytes of every key stored since the last squeeze, erased ones included.
    std::size_t key_bytes() const { return keys_.size(); }

    // Every change other than an append gives a new generation, unique in the
    // run; while it stays, text built from the entries may be extended.
    std::uint64_t generation() const { return generation_; }

private:
    struct Entry {
        std::uint64_t off;
        std::uint32_t len;
        bool live;
    };
    // One cell of the table: where a key lies, and bits of its hash that
    // spare reading the key on most mismatches.
    struct Cell {
        std::uint64_t off;
        std::uint32_t len;  // EMPTY or GONE mark an unused cell
        std::uint32_t tag;
    };
    static constexpr std::uint32_t EMPTY = 0xFFFFFFFFu;
    static constexpr std::uint32_t GONE = 0xFFFFFFFEu;

    static std::uint64_t next_generation();
    static std::uint64_t hash_of(std::string_view key);
    std::string_view key_at(std::size_t slot) const {
        return {keys_.data() + entries_[slot].off, entries_[slot].len};
    }
    std::size_t next_live(std::size_t slot) const {
        while (slot < entries_.size() && !entries_[slot].live) ++slot;
        return slot;
    }
    // The cell that holds key, or the table size when none does.
    std::size_t find_cell(std::string_view key, std::uint64_t h) const;
    void place(const Entry& e, std::uint64_t h);
    void rebuild_table(std::size_t cells);
    void squeeze();

    std::uint64_t generation_ = next_generation();
    std::string keys_;            // every key ever inserted since the last squeeze
    std::vector<Entry> entries_;  // in insertion order, so sorted by off
    std::vector<Cell> table_;     // size 0 or a power of two
    std::size_t live_ = 0;
    std::size_t used_cells_ = 0;  // live and GONE cells
};

enum class LoadOutcome { missing, loaded, broken };

class AppState {
public:
    AppState();                                // STATE_DIR()
    explicit AppState(std::string state_dir);  // another directory (tests, benchmarks)
    // The defaults only, for an owner that must call load() at its own moment.
    struct Unloaded {};
    explicit AppState(Unloaded);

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
    // (the previous file then stays intact). Callers may ignore it, and
    // every later change tries again.
    bool save();
    // Why the last save failed (the system's description, naming the path),
    // or nothing when it succeeded or none was tried yet.
    const std::optional<std::string>& last_save_error() const { return save_error_; }
    // Told the outcome of every save, as last_save_error() gives it, at once.
    using SaveListener = std::function<void(const std::optional<std::string>&)>;
    void on_saved(SaveListener listener) { save_listener_ = std::move(listener); }

    const std::string& state_dir() const { return dir_; }
    std::string state_file() const;
    LoadOutcome load_outcome() const { return outcome_; }

private:
    void reset_to_defaults();
    std::optional<std::string> attempt_save();
    void update_watched_text();
    std::optional<std::string> keep_broken_file();
    bool watching_cache_valid() const;

    std::string dir_;
    LoadOutcome outcome_ = LoadOutcome::missing;
    // The file (unusable, or holding what the fields could not take) is set
    // aside before the first save replaces it.
    bool keep_broken_ = false;
    std::optional<std::string> save_error_;
    SaveListener save_listener_;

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
    std::size_t watched_text_from_ = 0;     // where the text starts in watched_text_
    std::uint64_t watched_generation_ = 0;  // 0: nothing built yet
    std::size_t watched_count_ = 0;         // keys in watched_text_
    std::size_t watched_slot_ = 0;          // the slot after the last key written
};

// The exact bytes save() writes; newline is "\n", or "\r\n" on Windows.
std::string to_json(const AppState& s, std::string_view newline);

}  // namespace state
