#include "history_merge.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace history {

Merge::Merge() = default;

std::uint32_t Merge::origin_of(const std::string& id) {
    const auto [it, added] = id_index_.try_emplace(id, static_cast<std::uint32_t>(ids_.size()));
    if (added) ids_.push_back(id);
    return it->second;
}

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

Merge::Effect Merge::add(const Entry& e) {
    const Stamp s{e.clock.wall, e.clock.counter, origin_of(e.clock.id), e.op};
    Effect effect;
    const auto set_flag = [&](std::unordered_map<std::string, Flag>& map, bool on) {
        const auto [it, added] = map.try_emplace(e.path, Flag{s, on});
        if (added) return true;
        if (!later(s, it->second.stamp)) return false;
        it->second = {s, on};
        return true;
    };
    switch (e.op) {
        case Op::watched:
        case Op::unwatched:
            effect.watched = set_flag(flags_, e.op == Op::watched);
            break;
        case Op::watching:
        case Op::unwatching:
            effect.watching = set_flag(folders_, e.op == Op::watching);
            break;
        case Op::play: {
            const auto [it, added] = plays_.try_emplace(e.path, s);
            bool took = added;
            if (!added && later(s, it->second)) {
                it->second = s;
                took = true;
            }
            effect.recent = took && (!cleared_recent_ || later(s, clear_recent_));
            break;
        }
        case Op::clear_recent:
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
    std::vector<std::pair<Stamp, const std::string*>> live;
    for (const auto& [path, stamp] : plays_)
        if (!cleared_recent_ || later(stamp, clear_recent_)) live.emplace_back(stamp, &path);
    const auto newer = [this](const auto& a, const auto& b) { return later(a.first, b.first); };
    const std::size_t n = std::min(live.size(), state::MAX_RECENT);
    std::partial_sort(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(n), live.end(), newer);
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(*live[i].second);
    return out;
}

std::vector<std::string> Merge::watching() const {
    std::vector<std::pair<Stamp, const std::string*>> live;
    for (const auto& [path, flag] : folders_)
        if (flag.on && (!cleared_watching_ || later(flag.stamp, clear_watching_)))
            live.emplace_back(flag.stamp, &path);
    std::sort(live.begin(), live.end(),
              [this](const auto& a, const auto& b) { return later(a.first, b.first); });
    std::vector<std::string> out;
    out.reserve(live.size());
    for (const auto& [stamp, path] : live) out.push_back(*path);
    return out;
}

std::vector<Entry> Merge::snapshot() const {
    std::vector<std::pair<Stamp, Entry>> all;
    const auto keep = [&](const Stamp& s, const std::string& path) {
        all.emplace_back(s, Entry{clock_of(s), s.op, path});
    };
    for (const auto& [path, flag] : flags_) keep(flag.stamp, path);
    // What a Clear hides never shows again, and a play beyond the newest
    // 50 never comes back into them: neither is needed to merge the same.
    for (const auto& [path, flag] : folders_)
        if (!cleared_watching_ || later(flag.stamp, clear_watching_)) keep(flag.stamp, path);
    for (const std::string& path : recent()) keep(plays_.at(path), path);
    if (cleared_recent_) keep(clear_recent_, {});
    if (cleared_watching_) keep(clear_watching_, {});
    std::sort(all.begin(), all.end(),
              [this](const auto& a, const auto& b) { return later(b.first, a.first); });
    std::vector<Entry> out;
    out.reserve(all.size());
    for (auto& [stamp, entry] : all) out.push_back(std::move(entry));
    return out;
}

// --- the clock

Clock HybridClock::tick(std::uint64_t wall_ms) {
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
        const std::uint64_t at = e.clock.wall - MAX_AHEAD_MS;
        if (due == 0 || at < due) due = at;
    }
    return due;
}

}  // namespace history
