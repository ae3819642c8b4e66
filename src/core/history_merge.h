// The merge of every computer's journal into one history. Each change is
// kept only while it is the latest of its kind, so the result depends on
// the set of changes alone: whatever order the journals arrive in, with
// repeats or not, every computer that has read the same lines holds the
// same history.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "history_journal.h"
#include "state.h"

namespace history {

// The stamp of a change as the merge keeps it: the clock, and the kind of
// change to break a tie between two lines that claim the same clock.
struct Stamp {
    std::uint64_t wall = 0;
    std::uint32_t counter = 0;
    std::uint16_t origin = 0;  // an index into the merge's computer ids
    Op op = Op::watched;
};

class Merge {
public:
    Merge();
    // What an entry changed.
    struct Effect {
        bool watched = false;   // the path's flag took this entry's value
        bool recent = false;    // Recently Watched may have changed
        bool watching = false;  // the watching folders may have changed
        bool any() const { return watched || recent || watching; }
    };
    Effect add(const Entry& e);

    // Per file: the latest of its marks and clears. Paths with no entry are absent.
    struct Flag {
        Stamp stamp;
        bool on() const { return stamp.op == Op::watched || stamp.op == Op::watching; }
    };
    // Not kept beside each entry (std::hash of a view would be): a long
    // history's entries stay small.
    struct Hash {
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
    };
    // Keyed by views into the merge's own storage of paths.
    using FlagMap = std::unordered_map<std::string_view, Flag, Hash>;
    const FlagMap& flags() const { return flags_; }
    // Recently Watched: the files played since the latest Clear, newest first, at most 50.
    std::vector<std::string> recent() const;
    // The watching folders: those whose latest change set them, after the
    // latest Clear, the most recently set first.
    std::vector<std::string> watching() const;
    // Whether any entry named this file's play, or this folder's watching.
    bool knows_play(std::string_view path) const { return plays_.contains(path); }
    bool knows_watching(std::string_view path) const { return folders_.contains(path); }

    // Every entry still in effect (a snapshot that merges to this same
    // history), oldest first.
    std::vector<Entry> snapshot() const;
    std::size_t size() const { return flags_.size() + plays_.size() + folders_.size(); }

private:
    // Past 65,535 computers (only a hostile journal names so many), the
    // rest share the last index.
    std::uint16_t origin_of(const std::string& id);
    bool later(const Stamp& a, const Stamp& b) const;  // a after b
    Clock clock_of(const Stamp& s) const;
    // The path kept in the merge's own storage: a long history holds tens of
    // thousands, and an allocation each would take as much again.
    std::string_view keep(std::string_view path);

    std::vector<std::string> ids_;
    std::unordered_map<std::string, std::uint16_t> id_index_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* block_next_ = nullptr;
    std::size_t block_left_ = 0;
    FlagMap flags_;
    std::unordered_map<std::string_view, Stamp, Hash> plays_;  // the latest play of each file
    FlagMap folders_;                                          // watching on or off
    Stamp clear_recent_{}, clear_watching_{};
    bool cleared_recent_ = false, cleared_watching_ = false;
};

// A hybrid logical clock: wall time where the wall is ahead of every clock
// seen, else the latest clock seen with its counter advanced.
class HybridClock {
public:
    explicit HybridClock(std::string id) : id_(std::move(id)) {}
    const std::string& id() const { return id_; }
    Clock tick(std::uint64_t wall_ms);
    void observe(const Clock& c);
    // The latest clock made or seen, for another clock to go on from.
    Clock latest() const { return {wall_, counter_, id_}; }

private:
    std::string id_;
    std::uint64_t wall_ = 0;
    std::uint32_t counter_ = 0;
};

// A computer's side of the merge: its own clock, and the entries from
// elsewhere, of which those stamped too far ahead of this computer's time
// wait for it (so a wrong or hostile clock cannot pin a flag for a year,
// nor drag this computer's clock along).
class Replica {
public:
    static constexpr std::uint64_t MAX_AHEAD_MS = 60ULL * 60 * 1000;

    explicit Replica(std::string id) : clock_(std::move(id)) {}
    const std::string& id() const { return clock_.id(); }

    // A change made here.
    Entry make(Op op, std::string path, std::uint64_t wall_ms);
    // Entries read from a journal (this computer's own included); their
    // effects are added to `effect`.
    void take(std::vector<Entry> entries, std::uint64_t wall_ms, Merge::Effect& effect,
              std::vector<std::string>* changed_flags = nullptr);
    // The waiting entries whose time has come, taken now.
    void take_due(std::uint64_t wall_ms, Merge::Effect& effect,
                  std::vector<std::string>* changed_flags = nullptr);
    // When the next waiting entry is due; 0 when none waits.
    std::uint64_t next_due() const;
    std::size_t waiting() const { return held_.size(); }

    const Merge& merged() const { return merged_; }
    HybridClock& clock() { return clock_; }

private:
    void apply(const Entry& e, Merge::Effect& effect, std::vector<std::string>* changed_flags);

    HybridClock clock_;
    Merge merged_;
    std::vector<Entry> held_;
};

}  // namespace history
