/*
 * Merges entries from many computers by stamp rather than by order of arrival: for each path the
 * latest stamp wins, and a clear hides what is not later than itself. Lists are computed on demand
 * from what is kept. The replica ties clock and merge together, showing each entry it applies to
 * the clock first, so that changes made here afterwards are stamped later. Entries stamped too far
 * ahead wait aside until their time comes near.
 */
#include "history_merge.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace history {

Merge::Merge() = default;

// Stamps hold a 16-bit index instead of the id. Indices follow the order of arrival here, so they
// must not decide which stamp is later; once 65536 ids are known, each new one gets 65535.
std::uint16_t Merge::origin_of(const std::string& id) {
    constexpr std::size_t LAST = std::numeric_limits<std::uint16_t>::max();
    const auto found = id_index_.find(id);
    if (found != id_index_.end()) return found->second;
    if (ids_.size() > LAST) return LAST;
    id_index_.emplace(id, static_cast<std::uint16_t>(ids_.size()));
    ids_.push_back(id);
    return static_cast<std::uint16_t>(ids_.size() - 1);
}

// Equal stamps are not later than each other, so adding the same entry twice changes nothing. On
// one clock the higher op decides: unwatched beats watched whichever comes first.
bool Merge::later(const Stamp& a, const Stamp& b) const {
    if (a.wall != b.wall) return a.wall > b.wall;
    if (a.counter != b.counter) return a.counter > b.counter;
    if (a.origin != b.origin) {
        const int c = ids_[a.origin].compare(ids_[b.origin]);
        if (c != 0) return c > 0;
    }
    return a.op > b.op;
}

Clock Merge::clock_of(const Stamp& s) const { return {s.wall, s.counter, ids_[s.origin]}; }

// The maps' keys are views into these blocks, so a block must neither move nor be freed while they
// are in use. With 100 bytes left, a path of 150 opens a new 64 KiB block.
std::string_view Merge::keep(std::string_view path) {
    constexpr std::size_t BLOCK = std::size_t{64} * 1024;
    if (path.size() > block_left_) {
        const std::size_t size = std::max(BLOCK, path.size());
        blocks_.push_back(std::make_unique<char[]>(size));
        block_next_ = blocks_.back().get();
        block_left_ = size;
    }
    char* at = block_next_;
    std::copy(path.begin(), path.end(), at);
    block_next_ += path.size();
    block_left_ -= path.size();
    return {at, path.size()};
}

Merge::Effect Merge::add(const Entry& e) {
    const Stamp s{e.clock.wall, e.clock.counter, origin_of(e.clock.id), e.op};
    Effect effect;
    const auto set_flag = [&](FlagMap& map) {
        const auto found = map.find(e.path);
        if (found == map.end()) {
            map.emplace(keep(e.path), Flag{s});
            return true;
        }
        if (!later(s, found->second.stamp)) return false;
        found->second = {s};
        return true;
    };
    switch (e.op) {
        case Op::watched:
        case Op::unwatched:
            effect.watched = set_flag(flags_);
            break;
        case Op::watching:
        case Op::unwatching:
            // True for any newer flag, even one a clear hides or one that repeats the old value; a
            // play, in contrast, is tested against the clear.
            effect.watching = set_flag(folders_);
            break;
        case Op::play: {
            auto it = plays_.find(e.path);
            const bool added = it == plays_.end();
            if (added) it = plays_.emplace(keep(e.path), s).first;
            bool took = added;
            if (!added && later(s, it->second)) {
                it->second = s;
                took = true;
            }
            effect.recent = took && (!cleared_recent_ || later(s, clear_recent_));
            break;
        }
        case Op::clear_recent:
            // A clear only moves a mark and erases nothing, so late arrivals need no special care:
            // after a clear at 200, a play stamped 100 stays hidden, and one stamped 300 shows.
            if (!cleared_recent_ || later(s, clear_recent_)) {
                clear_recent_ = s;
                cleared_recent_ = true;
                effect.recent = true;
            }
            break;
        case Op::clear_watching:
            if (!cleared_watching_ || later(s, clear_watching_)) {
                clear_watching_ = s;
                cleared_watching_ = true;
                effect.watching = true;
            }
            break;
    }
    return effect;
}

std::vector<std::string> Merge::recent() const {
    std::vector<std::pair<Stamp, const std::string_view*>> live;
    for (const auto& [path, stamp] : plays_)
        if (!cleared_recent_ || later(stamp, clear_recent_)) live.emplace_back(stamp, &path);
    // Two entries of one clock (only a forged journal has them) go by path,
    // so that every computer lists them alike.
    const auto newer = [this](const auto& a, const auto& b) {
        if (later(a.first, b.first)) return true;
        if (later(b.first, a.first)) return false;
        return *a.second < *b.second;
    };
    const std::size_t n = std::min(live.size(), state::MAX_RECENT);
    std::partial_sort(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(n), live.end(), newer);
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(*live[i].second);
    return out;
}

std::vector<std::string> Merge::watching() const {
    std::vector<std::pair<Stamp, const std::string_view*>> live;
    for (const auto& [path, flag] : folders_)
        if (flag.on() && (!cleared_watching_ || later(flag.stamp, clear_watching_)))
            live.emplace_back(flag.stamp, &path);
    std::sort(live.begin(), live.end(), [this](const auto& a, const auto& b) {
        if (later(a.first, b.first)) return true;
        if (later(b.first, a.first)) return false;
        return *a.second < *b.second;
    });
    std::vector<std::string> out;
    out.reserve(live.size());
    for (const auto& [stamp, path] : live) out.emplace_back(*path);
    return out;
}

std::vector<Entry> Merge::snapshot() const {
    std::vector<std::pair<Stamp, Entry>> all;
    const auto add = [&](const Stamp& s, std::string_view path) {
        all.emplace_back(s, Entry{clock_of(s), s.op, std::string(path)});
    };
    for (const auto& [path, flag] : flags_) add(flag.stamp, path);
    // What a Clear hides never shows again, and a play beyond the newest
    // 50 never comes back into them: neither is needed to merge the same.
    for (const auto& [path, flag] : folders_)
        if (!cleared_watching_ || later(flag.stamp, clear_watching_)) add(flag.stamp, path);
    for (const std::string& path : recent()) add(plays_.at(path), path);
    if (cleared_recent_) add(clear_recent_, {});
    if (cleared_watching_) add(clear_watching_, {});
    // The arguments are swapped to put the oldest first.
    std::sort(all.begin(), all.end(),
              [this](const auto& a, const auto& b) { return later(b.first, a.first); });
    std::vector<Entry> out;
    out.reserve(all.size());
    for (auto& [stamp, entry] : all) out.push_back(std::move(entry));
    return out;
}

// --- the clock

Clock HybridClock::tick(std::uint64_t wall_ms) {
    // Each result is later than the one before, even when the system clock goes back: after 1000
    // with counter 2, a tick at 1005 gives 1005 and 0, but one at 990 gives 1000 and 3. A full
    // counter moves on to the next millisecond.
    if (wall_ms > wall_) {
        wall_ = wall_ms;
        counter_ = 0;
    } else if (counter_ == std::numeric_limits<std::uint32_t>::max()) {
        ++wall_;
        counter_ = 0;
    } else {
        ++counter_;
    }
    return {wall_, counter_, id_};
}

// Makes the next tick later than c: holding 1000 with counter 4 and seeing 1000 with 9, a tick at
// 1000 gives counter 10.
void HybridClock::observe(const Clock& c) {
    if (c.wall > wall_) {
        wall_ = c.wall;
        counter_ = c.counter;
    } else if (c.wall == wall_) {
        counter_ = std::max(counter_, c.counter);
    }
}

// --- a computer's side

Entry Replica::make(Op op, std::string path, std::uint64_t wall_ms) {
    // The own entry is merged at once, so the lists show it before any journal is read back;
    // meeting it again later changes nothing.
    Entry e{clock_.tick(wall_ms), op, std::move(path)};
    Merge::Effect ignored;
    apply(e, ignored, nullptr);
    return e;
}

void Replica::apply(const Entry& e, Merge::Effect& effect, std::vector<std::string>* changed_flags) {
    clock_.observe(e.clock);
    const Merge::Effect got = merged_.add(e);
    effect.watched = effect.watched || got.watched;
    effect.recent = effect.recent || got.recent;
    effect.watching = effect.watching || got.watching;
    if (got.watched && changed_flags != nullptr) changed_flags->push_back(e.path);
}

void Replica::take(std::vector<Entry> entries, std::uint64_t wall_ms, Merge::Effect& effect,
                   std::vector<std::string>* changed_flags) {
    for (Entry& e : entries) {
        // A held entry does not reach the clock. Applied at once, a stamp far ahead would drag
        // every later change made here into the future with it.
        if (e.clock.wall > wall_ms + MAX_AHEAD_MS)
            held_.push_back(std::move(e));
        else
            apply(e, effect, changed_flags);
    }
}

void Replica::take_due(std::uint64_t wall_ms, Merge::Effect& effect,
                       std::vector<std::string>* changed_flags) {
    if (held_.empty()) return;
    std::vector<Entry> still;
    for (Entry& e : held_) {
        if (e.clock.wall > wall_ms + MAX_AHEAD_MS)
            still.push_back(std::move(e));
        else
            apply(e, effect, changed_flags);
    }
    held_ = std::move(still);
}

std::uint64_t Replica::next_due() const {
    std::uint64_t due = 0;
    for (const Entry& e : held_) {
        // take_due's test first lets the entry through at exactly this time. It cannot fall to 0,
        // as a held wall exceeded a wall time plus MAX_AHEAD_MS, so 0 is free to mean nothing
        // held.
        const std::uint64_t at = e.clock.wall - MAX_AHEAD_MS;
        if (due == 0 || at < due) due = at;
    }
    return due;
}

}  // namespace history
