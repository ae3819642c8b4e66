/*
 * Keeps path keys as entries in insertion order and finds them through an open-addressing table
 * whose cells hold offsets, not pointers. An insert hashes the key, probes with find_cell and,
 * when it is absent, appends an entry and places a cell for it. An erase marks both the entry and
 * its cell, and squeeze later rewrites the keys without the gaps, which renumbers the slots and
 * lets go of the base. Table rebuilds leave slots alone, so the generation changes on erasing,
 * clearing and assignment but not on growth.
 */
#include "state_watched.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <utility>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace state {

namespace {

// One counter serves both map generations and list versions. It is atomic, so threads never draw
// the same number, and the first value given is 1.
std::uint64_t next_counter() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

inline void prefetch(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

}  // namespace

void* acquire_big(std::size_t bytes) {
    // malloc(0) may return null, which would be taken below for lack of memory.
    if (bytes == 0) bytes = 1;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t HUGE_PAGE = 2u << 20;
    if (bytes >= 4 * HUGE_PAGE) {
        // aligned_alloc wants a size that is a multiple of the alignment, so 9 MB becomes 10 MB.
        // If it fails, the plain malloc below still gets a try.
        const std::size_t rounded = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
        if (void* p = std::aligned_alloc(HUGE_PAGE, rounded)) {
            ::madvise(p, rounded, MADV_HUGEPAGE);
            return p;
        }
    }
#endif
    void* p = std::malloc(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

std::shared_ptr<char[]> big_text(std::size_t bytes) {
    return {static_cast<char*>(acquire_big(bytes)), [](char* p) { std::free(p); }};
}

// ---- WatchedMap

WatchedMap::Table::Table(const Table& o) : n_(o.n_) {
    if (n_ == 0) return;
    cells_ = static_cast<Cell*>(acquire_big(n_ * sizeof(Cell)));
    // Cells hold offsets and slot numbers, so a bytewise copy is as good in the new map as in the
    // old.
    std::memcpy(static_cast<void*>(cells_), o.cells_, n_ * sizeof(Cell));
}

WatchedMap::Table::~Table() { std::free(cells_); }

void WatchedMap::Table::assign(std::size_t n, const Cell& value) {
    // The new cells are made aside, so a failed allocation leaves the old table whole; the old
    // cells are freed by the assignment at the end.
    Table fresh;
    if (n > 0) fresh.cells_ = static_cast<Cell*>(acquire_big(n * sizeof(Cell)));
    fresh.n_ = n;
    std::fill(fresh.cells_, fresh.cells_ + n, value);
    *this = std::move(fresh);
}

// generation_ is left out on purpose of this list: its default initializer draws a new number.
WatchedMap::WatchedMap(const WatchedMap& other)
    : base_(other.base_),
      keys_(other.keys_),
      entries_(other.entries_),
      table_(other.table_),
      live_(other.live_),
      used_cells_(other.used_cells_),
      key_bytes_(other.key_bytes_) {}

WatchedMap& WatchedMap::operator=(const WatchedMap& other) {
    if (this != &other) {
        // Copying first means that an exception while copying leaves this map as it was.
        WatchedMap copy(other);
        *this = std::move(copy);
    }
    return *this;
}

WatchedMap::WatchedMap(WatchedMap&& other) noexcept
    : base_(std::move(other.base_)),
      keys_(std::move(other.keys_)),
      entries_(std::move(other.entries_)),
      table_(std::move(other.table_)),
      live_(other.live_),
      used_cells_(other.used_cells_),
      key_bytes_(other.key_bytes_) {
    // The counts were only copied, so without this the source would claim keys it no longer has.
    other.clear();
}

WatchedMap& WatchedMap::operator=(WatchedMap&& other) noexcept {
    if (this != &other) {
        base_ = std::move(other.base_);
        keys_ = std::move(other.keys_);
        entries_ = std::move(other.entries_);
        table_ = std::move(other.table_);
        live_ = other.live_;
        used_cells_ = other.used_cells_;
        key_bytes_ = other.key_bytes_;
        generation_ = next_generation();
        other.clear();
    }
    return *this;
}

std::uint64_t WatchedMap::next_generation() { return next_counter(); }

std::uint64_t WatchedMap::hash_of(std::string_view key) {
    std::uint64_t h = std::hash<std::string_view>{}(key);
    // Spread the bits, so that both the cell index (low bits) and the tag
    // (high bits) vary also where size_t has 32 bits.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

std::size_t WatchedMap::find_cell(std::string_view key, std::uint64_t h) const {
    const std::size_t n = table_.size();
    if (n == 0) return n;
    const std::size_t mask = n - 1;
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    const auto len = static_cast<std::uint32_t>(key.size());
    if (key.size() >= GONE) return n;  // never stored
    // Linear probing that wraps: with 16 cells and a start at 14 it reads 14, 15, 0. It ends only
    // because grow_for_one keeps some cells EMPTY. GONE cells are stepped over, since len is below
    // both markers.
    for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
        const Cell& c = table_[i];
        if (c.len == EMPTY) return n;
        if (c.tag == tag && c.len == len && std::string_view(bytes_at(c.off), len) == key) return i;
    }
}

// The key must not be in the table yet and a free cell must exist. Reusing a GONE cell leaves
// used_cells_ alone, as that cell was counted already.
void WatchedMap::place(std::size_t slot, std::uint64_t h) {
    const std::size_t mask = table_.size() - 1;
    std::size_t i = static_cast<std::size_t>(h) & mask;
    while (table_[i].len != EMPTY && table_[i].len != GONE) i = (i + 1) & mask;
    if (table_[i].len == EMPTY) ++used_cells_;
    const Entry& e = entries_[slot];
    table_[i] = {e.off, e.len, static_cast<std::uint32_t>(h >> 32), static_cast<std::uint32_t>(slot)};
}

// Starts from blank cells, which also sheds the GONE ones. The cell count must be a power of two
// above live_, or the mask and the probing fail.
void WatchedMap::rebuild_table(std::size_t cells) {
    table_.assign(cells, Cell{0, EMPTY, 0, 0});
    used_cells_ = 0;
    for (std::size_t slot = 0; slot < entries_.size(); ++slot)
        if (entries_[slot].live) place(slot, hash_of(key_at(slot)));
}

// Copies the live keys, those in the base included, into a new buffer, so the base can go
// afterwards. Slots are renumbered; the callers have already taken a new generation through
// erase_at.
void WatchedMap::squeeze() {
    std::string keys;
    keys.reserve(key_bytes_);
    std::vector<Entry> entries;
    entries.reserve(live_);
    for (std::size_t slot = 0; slot < entries_.size(); ++slot) {
        if (!entries_[slot].live) continue;
        entries.push_back({keys.size(), entries_[slot].len, true});
        keys.append(key_at(slot));
    }
    keys_.swap(keys);
    entries_.swap(entries);
    key_bytes_ = keys_.size();
    base_ = {};
    // With 33 live keys, 16 and 32 cells give limits of 12 and 24, so it stops at 64, whose limit
    // is 48.
    std::size_t cells = 16;
    while (cells * 3 / 4 <= live_) cells *= 2;
    rebuild_table(cells);
}

void WatchedMap::reserve(std::size_t n) {
    if (n <= live_) return;
    entries_.reserve(n);
    std::size_t cells = table_.empty() ? 16 : table_.size();
    while (n * 2 > cells) cells *= 2;  // half full at most when n are in
    if (cells > table_.size()) rebuild_table(cells);
}

bool WatchedMap::contains(std::string_view key) const {
    return find_cell(key, hash_of(key)) != table_.size();
}

bool WatchedMap::contains_all(const std::string_view* keys, std::size_t n) const {
    if (n == 0) return true;
    // Without cells the mask would wrap round to a huge number and the reads below would leave the
    // table.
    if (table_.empty()) return false;
    const std::size_t mask = table_.size() - 1;
    constexpr std::size_t GROUP = 16;
    std::uint64_t h[GROUP];
    for (std::size_t at = 0; at < n; at += GROUP) {
        const std::size_t m = std::min(GROUP, n - at);
        // Ask for the cells first, then for the keys they point at, then compare.
        for (std::size_t i = 0; i < m; ++i) {
            h[i] = hash_of(keys[at + i]);
            prefetch(&table_[static_cast<std::size_t>(h[i]) & mask]);
        }
        for (std::size_t i = 0; i < m; ++i) {
            const Cell& c = table_[static_cast<std::size_t>(h[i]) & mask];
            // Unused cells have no key to fetch, and for an empty key the last byte would lie
            // before its start. First and last byte are both asked for because a key may span
            // cache lines.
            if (c.len < GONE && c.len != 0) {
                prefetch(bytes_at(c.off));
                prefetch(bytes_at(c.off) + c.len - 1);
            }
        }
        for (std::size_t i = 0; i < m; ++i)
            if (find_cell(keys[at + i], h[i]) == table_.size()) return false;
    }
    return true;
}

// With 16 cells the twelfth used cell still fits (48 <= 48) and the thirteenth forces a rebuild.
// If 12 keys are live that gives 32 cells; if only 5 are, the size stays 16 and just the GONE
// cells go. An empty table fails the test too, so the first insert creates it.
void WatchedMap::grow_for_one() {
    // At most three quarters of the cells in use, gaps included.
    if ((used_cells_ + 1) * 4 <= table_.size() * 3) return;
    std::size_t cells = table_.empty() ? 16 : table_.size();
    while ((live_ + 1) * 2 > cells) cells *= 2;  // half full at most after a rebuild
    rebuild_table(cells);
}

std::size_t WatchedMap::append(std::uint64_t off, std::string_view key, std::uint64_t h) {
    // Must come before the entry is added: a rebuild places every live entry, and place() below
    // would then give the new one a second cell.
    grow_for_one();
    const std::size_t slot = entries_.size();
    entries_.push_back({off, static_cast<std::uint32_t>(key.size()), true});
    place(slot, h);
    ++live_;
    key_bytes_ += key.size();
    return slot;
}

bool WatchedMap::insert(std::string_view key) {
    bool fresh = false;
    insert_slot(key, fresh);
    return fresh;
}

std::size_t WatchedMap::insert_hashed(std::string_view key, std::uint64_t h, const std::size_t* in_base,
                                      bool& fresh) {
    // Lengths from GONE up would be mistaken for the cell markers.
    if (key.size() >= GONE) throw std::length_error("path key too long");
    const std::size_t found = find_cell(key, h);
    fresh = found == table_.size();
    if (!fresh) return table_[found].slot;
    // The top bit tells bytes_at to read from the base, so no key bytes are copied.
    if (in_base) return append(static_cast<std::uint64_t>(*in_base) | IN_BASE, key, h);
    const std::uint64_t off = keys_.size();
    keys_.append(key);
    return append(off, key, h);
}

std::size_t WatchedMap::insert_slot(std::string_view key, bool& fresh) {
    return insert_hashed(key, hash_of(key), nullptr, fresh);
}

std::size_t WatchedMap::insert_base(std::size_t off, std::size_t len, bool& fresh) {
    return insert_hashed({base_.bytes.get() + off, len}, hash_of({base_.bytes.get() + off, len}), &off,
                         fresh);
}

void WatchedMap::insert_base_all(const BaseKey* keys, std::size_t n, std::size_t* slots, bool* fresh) {
    constexpr std::size_t GROUP = 16;
    std::uint64_t h[GROUP];
    for (std::size_t at = 0; at < n; at += GROUP) {
        const std::size_t m = std::min(GROUP, n - at);
        for (std::size_t i = 0; i < m; ++i) {
            h[i] = hash_of({base_.bytes.get() + keys[at + i].off, keys[at + i].len});
            // Only a hint: an insert below may rebuild the table, but the hashes do not depend on
            // its size. A key repeated within a group is found by its second insert, which gets
            // the same slot and fresh false.
            if (!table_.empty()) prefetch(&table_[static_cast<std::size_t>(h[i]) & (table_.size() - 1)]);
        }
        for (std::size_t i = 0; i < m; ++i) {
            const BaseKey& k = keys[at + i];
            slots[at + i] = insert_hashed({base_.bytes.get() + k.off, k.len}, h[i], &k.off, fresh[at + i]);
        }
    }
}

void WatchedMap::adopt_base(SharedText text) {
    clear();
    base_ = std::move(text);
}

void WatchedMap::drop_keys() {
    // Set aside because clear() drops the base.
    SharedText base = std::move(base_);
    clear();
    base_ = std::move(base);
}

bool WatchedMap::erase(std::string_view key) {
    const std::size_t i = find_cell(key, hash_of(key));
    if (i == table_.size()) return false;
    if (erase_at(table_[i].slot)) squeeze();
    return true;
}

bool WatchedMap::erase_at(std::size_t slot) {
    Entry& e = entries_[slot];
    if (!e.live) return false;
    const std::string_view key = key_at(slot);
    // GONE rather than EMPTY, since a probe stops at EMPTY and would miss keys placed further
    // along. The cell stays counted in used_cells_.
    table_[find_cell(key, hash_of(key))].len = GONE;
    e.live = false;
    --live_;
    generation_ = next_generation();
    const std::size_t gaps = entries_.size() - live_;
    // 65 gaps with 60 live keys are due for a squeeze, with 100 live keys not yet; up to 64 gaps
    // are always left.
    return gaps > 64 && gaps > live_;
}

void WatchedMap::erase_slots(const std::vector<bool>& which) {
    bool due = false;
    for (std::size_t slot = 0; slot < which.size() && slot < entries_.size(); ++slot)
        if (which[slot]) due = erase_at(slot) || due;
    if (due) squeeze();
}

void WatchedMap::fit() {
    if (entries_.capacity() > 2 * entries_.size() + 16) entries_.shrink_to_fit();
    // With 10 live keys a table of 256 cells is above 88 and shrinks to 32. Slots stay as they
    // are, so the generation does too.
    if (table_.size() > 16 && table_.size() > 8 * (live_ + 1)) {
        std::size_t cells = 16;
        while (live_ * 2 > cells) cells *= 2;
        rebuild_table(cells);
    }
}

void WatchedMap::clear() {
    base_ = {};
    // Swapping with a temporary gives the memory back, where a plain clear() may keep the
    // capacity.
    std::string().swap(keys_);
    std::vector<Entry>().swap(entries_);
    table_ = Table();
    live_ = 0;
    used_cells_ = 0;
    key_bytes_ = 0;
    generation_ = next_generation();
}

// ---- PathList

std::uint64_t PathList::next_version() { return next_counter(); }

}  // namespace state
