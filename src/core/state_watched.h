// The containers of the state store that must stay fast with big histories:
// the watched keys (a map that can keep its keys in the loaded file's own
// bytes) and the list of folders being watched (which tells when it changed).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace state {

// Bytes read once and never changed, shared by whoever keeps a view of them.
struct SharedText {
    std::shared_ptr<const char[]> bytes;
    std::size_t size = 0;
    std::string_view view() const { return {bytes.get(), size}; }
};

// Memory for big tables and texts, not cleared: in huge pages where the
// system has them and the size is worth it (a page fault and a TLB entry
// each 2 MB instead of each 4 KB). Given back with std::free.
void* acquire_big(std::size_t bytes);
// The same as a text buffer.
std::shared_ptr<char[]> big_text(std::size_t bytes);

// Path keys in insertion order; a key is either present (watched) or not.
// The keys lie end to end in one buffer, in order, or in place in a loaded
// state file (the base); an open-addressing table of their offsets finds one
// in about two memory reads and never allocates for a lookup. An erased key
// leaves a gap, squeezed out once gaps outnumber the keys.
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
    std::size_t key_bytes() const { return key_bytes_; }
    // Room for n keys in all, so that filling up to n never rebuilds the table.
    void reserve(std::size_t n);

    // Every change other than an append gives a new generation, unique in the
    // run; while it stays, text built from the entries may be extended.
    std::uint64_t generation() const { return generation_; }

    // For the state file's reader. The map keeps text as its base, on an
    // empty map; keys that lie in it unchanged are inserted by position and
    // stay there. The base lasts until a squeeze or clear().
    void adopt_base(SharedText text);
    std::string_view base() const { return base_.view(); }
    // The base itself, for a reader that must keep it past the map's changes.
    const SharedText& base_text() const { return base_; }
    // The slot of the key, inserted at the end when absent (fresh is then true).
    std::size_t insert_base(std::size_t off, std::size_t len, bool& fresh);
    std::size_t insert_slot(std::string_view key, bool& fresh);
    // Erases the slots marked true, at once (slots change at a squeeze).
    struct BaseKey {
        std::size_t off, len;
    };
    // insert_base for n keys in order, their lookups overlapped.
    void insert_base_all(const BaseKey* keys, std::size_t n, std::size_t* slots, bool* fresh);
    void erase_slots(const std::vector<bool>& which);
    // Gives back the room reserve() took beyond what is in use.
    void fit();
    // Empty again, the base kept.
    void drop_keys();

private:
    struct Entry {
        std::uint64_t off;  // IN_BASE set: into the base, else into keys_
        std::uint32_t len;
        bool live;
    };
    // One cell of the table: its entry and where its key lies, and bits of
    // its hash that spare reading the key on most mismatches.
    struct Cell {
        std::uint64_t off;
        std::uint32_t len;  // EMPTY or GONE mark an unused cell
        std::uint32_t tag;
        std::uint32_t slot;
    };
    // The cells, in memory of acquire_big.
    class Table {
    public:
        Table() = default;
        Table(const Table& o);
        Table(Table&& o) noexcept : cells_(o.cells_), n_(o.n_) { o.cells_ = nullptr, o.n_ = 0; }
        Table& operator=(Table o) noexcept {
            std::swap(cells_, o.cells_);
            std::swap(n_, o.n_);
            return *this;
        }
        ~Table();
        std::size_t size() const { return n_; }
        bool empty() const { return n_ == 0; }
        Cell& operator[](std::size_t i) { return cells_[i]; }
        const Cell& operator[](std::size_t i) const { return cells_[i]; }
        void assign(std::size_t n, const Cell& value);

    private:
        Cell* cells_ = nullptr;
        std::size_t n_ = 0;
    };
    static constexpr std::uint32_t EMPTY = 0xFFFFFFFFu;
    static constexpr std::uint32_t GONE = 0xFFFFFFFEu;
    static constexpr std::uint64_t IN_BASE = 1ull << 63;

    static std::uint64_t next_generation();
    static std::uint64_t hash_of(std::string_view key);
    const char* bytes_at(std::uint64_t off) const {
        return (off & IN_BASE) != 0 ? base_.bytes.get() + (off & ~IN_BASE) : keys_.data() + off;
    }
    std::string_view key_at(std::size_t slot) const {
        return {bytes_at(entries_[slot].off), entries_[slot].len};
    }
    std::size_t next_live(std::size_t slot) const {
        while (slot < entries_.size() && !entries_[slot].live) ++slot;
        return slot;
    }
    // The cell that holds key, or the table size when none does.
    std::size_t find_cell(std::string_view key, std::uint64_t h) const;
    void place(std::size_t slot, std::uint64_t h);
    void rebuild_table(std::size_t cells);
    void grow_for_one();
    std::size_t append(std::uint64_t off, std::string_view key, std::uint64_t h);
    // The slot of key, appended when absent; in_base: its offset in the base.
    std::size_t insert_hashed(std::string_view key, std::uint64_t h, const std::size_t* in_base, bool& fresh);
    bool erase_at(std::size_t slot);  // true when a squeeze is due
    void squeeze();

    std::uint64_t generation_ = next_generation();
    SharedText base_;
    std::string keys_;            // keys not in the base, in insertion order
    std::vector<Entry> entries_;  // in insertion order
    Table table_;                 // size 0 or a power of two
    std::size_t live_ = 0;
    std::size_t used_cells_ = 0;  // live and GONE cells
    std::size_t key_bytes_ = 0;
};

// A list of paths that counts its changes, so that an index built from it
// can tell in O(1) whether it is still true. Reads as a vector of strings;
// only the store changes it, and every way to change it counts.
class PathList {
public:
    using value_type = std::string;
    using const_iterator = std::vector<std::string>::const_iterator;
    using iterator = const_iterator;

    PathList() = default;
    PathList(const PathList& o) : items_(o.items_) {}
    PathList(PathList&& o) noexcept : items_(std::move(o.items_)) { o.touch(); }
    PathList& operator=(const PathList& o) {
        items_ = o.items_;
        touch();
        return *this;
    }
    PathList& operator=(PathList&& o) noexcept {
        items_ = std::move(o.items_);
        o.touch();
        touch();
        return *this;
    }
    PathList& operator=(std::vector<std::string> items) {
        items_ = std::move(items);
        touch();
        return *this;
    }

    operator const std::vector<std::string>&() const { return items_; }  // NOLINT: reads as a vector
    const std::vector<std::string>& items() const { return items_; }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const std::string& operator[](std::size_t i) const { return items_[i]; }
    const std::string& front() const { return items_.front(); }
    const std::string& back() const { return items_.back(); }

    void clear() {
        items_.clear();
        touch();
    }
    void insert_front(std::string s) {
        items_.insert(items_.begin(), std::move(s));
        touch();
    }
    template <typename Pred>
    void erase_if(Pred pred) {
        items_.erase(std::remove_if(items_.begin(), items_.end(), pred), items_.end());
        touch();
    }

    // Changes with every change of the list; never repeats in a run.
    std::uint64_t version() const { return version_; }

    friend bool operator==(const PathList& a, const PathList& b) { return a.items_ == b.items_; }
    friend bool operator==(const PathList& a, const std::vector<std::string>& b) { return a.items_ == b; }

private:
    static std::uint64_t next_version();
    void touch() { version_ = next_version(); }

    std::vector<std::string> items_;
    std::uint64_t version_ = next_version();
};

}  // namespace state
