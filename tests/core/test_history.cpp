// The shared history's journal lines, its paths across computers, and its
// merge as a replicated data type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "history_files.h"
#include "history_journal.h"
#include "history_merge.h"
#include "testdir.h"

using history::Clock;
using history::Entry;
using history::Op;

namespace {

// The path is left out for the two clearing operations, which take none.
Entry entry(std::uint64_t wall, std::uint32_t counter, const std::string& id, Op op, std::string path = {}) {
    return {{wall, counter, id}, op, std::move(path)};
}

std::string line_of(const Entry& e) {
    std::string l = history::format_line(e);
    // The newline ends a line in the journal but is not part of what parse_line takes, so it is
    // cut off here.
    l.pop_back();
    return l;
}

// A well-formed line whose fields are given as they stand, the check made to fit.
std::string forged(const std::string& fields) {
    // CRC-32, as any writer of the format would compute it.
    std::uint32_t c = 0xFFFFFFFFU;
    for (const char ch : fields) {
        // Without the cast a byte from 0x80 up could be sign-extended where char is signed, and
        // would flip the upper bits of the sum too.
        c ^= static_cast<unsigned char>(ch);
        // One round for each bit of the byte, lowest first: when the bit shifted out is set, the
        // reflected polynomial is mixed in.
        for (int k = 0; k < 8; ++k) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
    }
    c ^= 0xFFFFFFFFU;
    // Eight hex digits and the terminating zero.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", c);
    // The sum covers the fields alone; the tab in front of it is not counted in.
    return fields + "\t" + hex;
}

}  // namespace

TEST(HistoryLine, RoundTripsEveryKindAndAwkwardPaths) {
    // The largest values that fit are here: counter 4294967295 is 2^32 - 1 and wall
    // 9007199254740991 is 2^53 - 1. The next number up in each case is refused in the test below.
    // The second path holds a tab, a backslash, a newline and a carriage return, which must not
    // break the line's own structure.
    const std::vector<Entry> entries = {
        entry(1734567890123, 0, "0123456789abcdef", Op::watched, "TV/Show/S01/e1.mkv"),
        entry(1, 7, "pc-1_x", Op::unwatched, "TV/a\tb\\c\nd\re"),
        entry(2, 4294967295U, "a", Op::play, "Émissions/Ça/épisode 1.mkv"),
        entry(3, 0, "a", Op::watching, "TV"),
        entry(3, 1, "a", Op::unwatching, "TV/Show: The Return"),
        entry(4, 0, "a", Op::clear_recent),
        entry(9007199254740991ULL, 0, "a", Op::clear_watching),
    };
    for (const Entry& e : entries) {
        const std::string l = history::format_line(e);
        ASSERT_EQ(l.back(), '\n');
        // The newline inside a path has to be escaped, or a reader would split one entry into two
        // lines.
        EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1) << l;
        EXPECT_EQ(history::parse_line(line_of(e)), e) << l;
    }
}

TEST(HistoryLine, RejectsWhatIsNotAWellFormedEntry) {
    const std::string good = line_of(entry(5, 1, "abc", Op::watched, "TV/Show/e1.mkv"));
    std::string flipped = good;
    // In the layout of the forged lines below, index 20 is the V of TV. The choice between x and y
    // makes sure that the byte really changes, whatever stood there.
    flipped[20] = flipped[20] == 'x' ? 'y' : 'x';
    // The first three cases spoil the check itself. The forged ones carry a check that fits, so
    // each has to be refused by the rule its label names. The NUL case gives its length, 28,
    // because a string built from the bare literal would end at the zero byte.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"check fails", flipped},
        {"cut short", good.substr(0, good.size() - 1)},
        {"no check", good.substr(0, good.rfind('\t'))},
        {"magic", forged("k2\t5\t1\tabc\twatched\tTV/e.mkv")},
        {"dot-dot", forged("k1\t5\t1\tabc\twatched\tTV/../etc/passwd")},
        {"dot-dot at the root", forged("k1\t5\t1\tabc\twatched\t..")},
        {"absolute", forged("k1\t5\t1\tabc\twatched\t/etc/passwd")},
        {"empty component", forged("k1\t5\t1\tabc\twatched\tTV//e.mkv")},
        {"trailing slash", forged("k1\t5\t1\tabc\twatched\tTV/")},
        {"dot", forged("k1\t5\t1\tabc\twatched\tTV/./e.mkv")},
        {"no path", forged("k1\t5\t1\tabc\twatched\t")},
        {"NUL", forged(std::string("k1\t5\t1\tabc\twatched\tTV/e\0.mkv", 28))},
        {"clear with a path", forged("k1\t5\t1\tabc\tclear-recent\tTV")},
        {"unknown op", forged("k1\t5\t1\tabc\tdelete\tTV/e.mkv")},
        {"unknown escape", forged("k1\t5\t1\tabc\twatched\tTV/\\x.mkv")},
        {"lone backslash", forged("k1\t5\t1\tabc\twatched\tTV/e\\")},
        {"leading zero", forged("k1\t05\t1\tabc\twatched\tTV/e.mkv")},
        {"sign", forged("k1\t+5\t1\tabc\twatched\tTV/e.mkv")},
        {"wall past 2^53", forged("k1\t9007199254740992\t1\tabc\twatched\tTV/e.mkv")},
        {"counter past 32 bits", forged("k1\t5\t4294967296\tabc\twatched\tTV/e.mkv")},
        {"id with a slash", forged("k1\t5\t1\ta/b\twatched\tTV/e.mkv")},
        {"empty id", forged("k1\t5\t1\t\twatched\tTV/e.mkv")},
        {"id too long", forged("k1\t5\t1\t" + std::string(65, 'a') + "\twatched\tTV/e.mkv")},
        {"extra field", forged("k1\t5\t1\tabc\twatched\tTV/e.mkv\tmore")},
        {"huge", forged("k1\t5\t1\tabc\twatched\tTV/" + std::string(history::MAX_LINE, 'a'))},
    };
    for (const auto& [why, line] : cases) EXPECT_FALSE(history::parse_line(line)) << why;
    // The forger itself makes lines that are taken.
    EXPECT_TRUE(history::parse_line(forged("k1\t5\t1\tabc\twatched\tTV/e.mkv")));
}

TEST(HistoryLine, ReaderTakesCompleteLinesOnlyAndSkipsHugeOnes) {
    const std::string a = history::format_line(entry(1, 0, "a", Op::watched, "TV/e1.mkv"));
    const std::string b = history::format_line(entry(2, 0, "a", Op::play, "TV/e2.mkv"));
    // Three times the limit, so the reader has to give the line up long before its newline
    // arrives.
    const std::string huge = std::string(3 * history::MAX_LINE, 'z') + "\n";
    const std::string all = a + "garbage\n" + huge + b;
    // Byte by byte, as a journal mid-sync shows it.
    history::LineReader r;
    std::vector<Entry> got;
    // The loop stops one byte short of the end and so holds back the newline of b.
    for (std::size_t i = 0; i + 1 < all.size(); ++i) r.feed(all.substr(i, 1), got);
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].path, "TV/e1.mkv");
    EXPECT_GT(r.waiting(), 0U);  // b without its newline waits
    EXPECT_LE(r.waiting(), history::MAX_LINE);
    // The newline alone completes b, so the reader must have kept the earlier bytes between calls.
    r.feed("\n", got);
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[1].path, "TV/e2.mkv");
    // The garbage line and the huge line count once each, although the huge one came in thousands
    // of pieces or more than one at least.
    EXPECT_EQ(r.rejected(), 2U);
    EXPECT_EQ(r.waiting(), 0U);
}

TEST(HistoryPaths, SharedFormIsTheRootNameAndThePathBelow) {
    using paths::Style;
    // The second root lies inside the first, and the third ends in a slash that must not leave its
    // name empty.
    const std::vector<std::string> posix_roots = {"/mnt/nas/TV", "/mnt/nas/TV/Kids", "/media/Films/"};
    const std::vector<std::string> win_roots = {"T:\\TV", "D:\\"};
    // An empty shared form means that the path cannot be shared: it lies under no root, or its
    // root has no name.
    struct Case {
        Style style;
        const std::vector<std::string>* roots;
        std::string path;
        std::optional<std::string> shared;
    };
    // Roots match by whole components, so /mnt/nas/TVX is not under /mnt/nas/TV. On Windows t:\tv
    // matches T:\TV without regard to case, and the shared form takes the root's spelling, TV. On
    // Posix a backslash is an ordinary character of a name and stays as it is.
    const std::vector<Case> cases = {
        {Style::Posix, &posix_roots, "/mnt/nas/TV/Show/S01/e1.mkv", "TV/Show/S01/e1.mkv"},
        {Style::Posix, &posix_roots, "/mnt/nas/TV", "TV"},
        {Style::Posix, &posix_roots, "/mnt/nas/TV/Kids/Toons/e.mkv", "Kids/Toons/e.mkv"},  // innermost root
        {Style::Posix, &posix_roots, "/media/Films/a\\b.mkv", "Films/a\\b.mkv"},
        {Style::Posix, &posix_roots, "/mnt/nas/TVX/e.mkv", std::nullopt},
        {Style::Posix, &posix_roots, "/elsewhere/e.mkv", std::nullopt},
        {Style::Posix, &posix_roots, "relative/e.mkv", std::nullopt},
        {Style::Windows, &win_roots, "T:\\TV\\Show\\E1.mkv", "TV/Show/E1.mkv"},
        {Style::Windows, &win_roots, "t:\\tv\\Show\\E1.mkv", "TV/Show/E1.mkv"},
        {Style::Windows, &win_roots, "D:\\Show\\e.mkv", std::nullopt},  // a drive has no name
    };
    for (const Case& c : cases) EXPECT_EQ(history::to_shared(*c.roots, c.path, c.style), c.shared) << c.path;
}

TEST(HistoryPaths, AnEntryMeetsEveryRootOfItsName) {
    using paths::Style;
    // Only the last component of a root counts as its name, and case matters on Posix: TV meets
    // the first two roots, but not /srv/tv.
    const std::vector<std::string> posix_roots = {"/media/tv/TV", "/srv/TV", "/srv/tv", "/x/Films"};
    EXPECT_EQ(history::to_local(posix_roots, "TV/Show/e1.mkv", Style::Posix),
              (std::vector<std::string>{"/media/tv/TV/Show/e1.mkv", "/srv/TV/Show/e1.mkv"}));
    // The bare name stands for the root itself, so the roots come back with nothing added.
    EXPECT_EQ(history::to_local(posix_roots, "TV", Style::Posix),
              (std::vector<std::string>{"/media/tv/TV", "/srv/TV"}));
    EXPECT_TRUE(history::to_local(posix_roots, "Anime/e.mkv", Style::Posix).empty());
    // A path with dot-dot gives no local path at all, even though its first part names a root.
    EXPECT_TRUE(history::to_local(posix_roots, "TV/../../etc/passwd", Style::Posix).empty());
    // On Windows the name is compared without regard to case, so TV meets E:\Media\tv as well.
    // Each result keeps the spelling of its own root, and the slashes turn into backslashes.
    const std::vector<std::string> win_roots = {"T:\\TV", "E:\\Media\\tv"};
    EXPECT_EQ(history::to_local(win_roots, "TV/Show/E1.mkv", Style::Windows),
              (std::vector<std::string>{"T:\\TV\\Show\\E1.mkv", "E:\\Media\\tv\\Show\\E1.mkv"}));
    // What Windows reads as a separator, a drive or a stream names nothing there.
    EXPECT_TRUE(history::to_local(win_roots, "TV/a\\..\\..\\x", Style::Windows).empty());
    EXPECT_TRUE(history::to_local(win_roots, "TV/C:x", Style::Windows).empty());
}

// --- the merge

namespace {

// The history as one computer would have it had it seen every change in
// clock order: the store's own rules, replayed.
struct Model {
    // An unwatched path stays in the map as false, so a merge that dropped it altogether would not
    // compare equal.
    std::map<std::string, bool> flags;
    // Both lists hold the newest path first, and a path at most once.
    std::vector<std::string> recent, watching;

    static Model of(std::vector<Entry> all) {
        // The order of arrival is thrown away here: the clock alone decides what came after what.
        std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.clock < b.clock; });
        // Copies of one entry share a clock and so end up side by side after the sort, where
        // unique can drop them.
        all.erase(std::unique(all.begin(), all.end()), all.end());
        // Two different entries with one clock would have no defined order, and the model's answer
        // would then depend on chance.
        for (std::size_t i = 1; i < all.size(); ++i) EXPECT_NE(all[i - 1].clock, all[i].clock);
        Model m;
        const auto to_front = [](std::vector<std::string>& list, const std::string& p) {
            // Removing the path first makes a repeat move it to the front and not list it twice.
            std::erase(list, p);
            list.insert(list.begin(), p);
        };
        for (const Entry& e : all) {
            switch (e.op) {
                case Op::watched:
                case Op::unwatched:
                    m.flags[e.path] = e.op == Op::watched;
                    break;
                case Op::play:
                    to_front(m.recent, e.path);
                    // The oldest play falls off the end. The watching list has no such limit in
                    // this model.
                    if (m.recent.size() > state::MAX_RECENT) m.recent.resize(state::MAX_RECENT);
                    break;
                case Op::watching:
                    to_front(m.watching, e.path);
                    break;
                case Op::unwatching:
                    std::erase(m.watching, e.path);
                    break;
                case Op::clear_recent:
                    m.recent.clear();
                    break;
                case Op::clear_watching:
                    m.watching.clear();
                    break;
            }
        }
        return m;
    }
};

std::map<std::string, bool> flags_of(const history::Merge& m) {
    std::map<std::string, bool> out;
    for (const auto& [path, flag] : m.flags()) out[std::string(path)] = flag.on();
    return out;
}

}  // namespace

TEST(HistoryMerge, ThreeComputersConvergeToTheModelWhateverTheDelivery) {
    // Each seed drives one whole run, and the trace names it, so a failing run can be repeated
    // with the same standard library.
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        // Gives a number from 0 to n - 1. With n at 0 the subtraction would wrap round, so empty
        // lists are ruled out before it is called.
        const auto pick = [&](std::size_t n) {
            return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
        };
        std::vector<history::Replica> nodes;
        for (const char* id : {"b7", "a3", "c1"}) nodes.emplace_back(id);
        std::vector<std::vector<Entry>> journals(3);
        // Each computer's own wall clock: skewed, and set back now and then.
        std::vector<std::int64_t> skew = {0, -20000, 35000};
        std::uint64_t now = 1'700'000'000'000ULL;
        // One switch for each direction, at from * 3 + to: computer 0 may reach 1 while 1 cannot
        // reach 0. The three places with from equal to to are never used for a delivery.
        std::vector<bool> link_up(9, true);
        std::vector<std::string> files, folders;
        for (int i = 0; i < 70; ++i)
            files.push_back("TV/Show " + std::to_string(i % 7) + "/e" + std::to_string(i) + ".mkv");
        for (int i = 0; i < 5; ++i) folders.push_back("TV/Show " + std::to_string(i));
        // The first nine are the everyday changes, weighted by repetition, so a play is drawn
        // three times in nine. The two clears stand at 9 and 10, where the draw below picks them
        // apart from the rest.
        const std::vector<Op> ops = {Op::watched,  Op::watched,      Op::unwatched,     Op::play,
                                     Op::play,     Op::play,         Op::watching,      Op::unwatching,
                                     Op::watching, Op::clear_recent, Op::clear_watching};
        const int steps = 400 + static_cast<int>(pick(400));
        for (int step = 0; step < steps; ++step) {
            now += pick(3000);
            // About one step in twenty sets a clock back by up to ten seconds, so a computer's
            // later change can meet an earlier wall time.
            if (pick(20) == 0) skew[pick(3)] -= static_cast<std::int64_t>(pick(10000));
            const std::size_t roll = pick(10);
            // Of ten rolls, four make a change, five deliver lines and one switches a link.
            if (roll < 4) {
                const std::size_t n = pick(3);
                // A clear comes about once in forty changes; more of them would keep the lists too
                // short to test their order.
                const Op op = pick(40) == 0 ? ops[9 + pick(2)] : ops[pick(9)];
                std::string path;
                if (op == Op::watching || op == Op::unwatching)
                    path = folders[pick(folders.size())];
                else if (history::has_path(op))
                    path = files[pick(files.size())];
                // A negative skew turns into a huge unsigned number, but the sum wraps round to
                // the right time. The replica applies the change itself, and the journal keeps the
                // entry for the others.
                journals[n].push_back(nodes[n].make(op, path, now + skew[n]));
            } else if (roll < 9) {
                // Any line of any journal, again or for the first time, over a link that is up.
                const std::size_t from = pick(3), to = pick(3);
                if (from == to || !link_up[from * 3 + to] || journals[from].empty()) continue;
                // One to eight lines drawn with repetition, so a batch may hold duplicates, skip
                // lines and run against the clock order.
                const std::size_t count = 1 + pick(8);
                std::vector<Entry> batch;
                for (std::size_t k = 0; k < count; ++k)
                    batch.push_back(journals[from][pick(journals[from].size())]);
                history::Merge::Effect effect;
                nodes[to].take(batch, now + skew[to], effect);
            } else {
                // A partition starts or heals.
                const std::size_t l = pick(9);
                link_up[l] = !link_up[l];
            }
        }
        // Healed: everything reaches everyone, in a shuffled order, twice.
        std::vector<Entry> all;
        for (const auto& j : journals) all.insert(all.end(), j.begin(), j.end());
        for (auto& node : nodes) {
            std::vector<Entry> copy = all;
            // Every entry is there twice before the shuffle, and many were delivered earlier too,
            // so taking an entry again must change nothing.
            copy.insert(copy.end(), all.begin(), all.end());
            std::shuffle(copy.begin(), copy.end(), rng);
            history::Merge::Effect effect;
            // The skews start at 35000 at most and only fall, so a reading 60000 ahead lies past
            // the stamps made in the run, and nothing should be left waiting.
            node.take(copy, now + 60000, effect);
            EXPECT_EQ(node.waiting(), 0U);
        }
        const Model model = Model::of(all);
        for (const auto& node : nodes) {
            EXPECT_EQ(flags_of(node.merged()), model.flags);
            EXPECT_EQ(node.merged().recent(), model.recent);
            EXPECT_EQ(node.merged().watching(), model.watching);
        }
        // A snapshot of any of them merges to the same history.
        history::Replica fresh("zz");
        history::Merge::Effect effect;
        // The snapshot goes through the same take() as journal lines do, so a computer that starts
        // from it needs none of the older lines.
        fresh.take(nodes[0].merged().snapshot(), now + 60000, effect);
        EXPECT_EQ(flags_of(fresh.merged()), model.flags);
        EXPECT_EQ(fresh.merged().recent(), model.recent);
        EXPECT_EQ(fresh.merged().watching(), model.watching);
    }
}

TEST(HistoryMerge, ANewChangeComesAfterEveryClockSeen) {
    history::Replica a("a"), b("b");
    history::Merge::Effect effect;
    // b's wall clock is far behind a's; its change after seeing a's still wins.
    const Entry seen = a.make(Op::watched, "TV/e.mkv", 2'000'000);
    // The entry lies 1,000,000 ms ahead of the wall clock given to b.
    b.take({seen}, 1'000'000, effect);
    const Entry mine = b.make(Op::unwatched, "TV/e.mkv", 1'000'000);
    // By its wall clock alone b would stamp 1,000,000, below the 2,000,000 it has seen, and its
    // change would lose. The stamp has to build on the highest clock taken in.
    EXPECT_GT(mine.clock, seen.clock);
    EXPECT_FALSE(b.merged().flags().at("TV/e.mkv").on());
}

TEST(HistoryMerge, AClockFarAheadWaitsForItsTime) {
    const std::uint64_t now = 1'700'000'000'000ULL;
    const std::uint64_t year = 365ULL * 24 * 3600 * 1000;
    history::Replica r("a");
    history::Merge::Effect effect;
    // Both entries are a year ahead, one setting a flag and one clearing a list, so neither kind
    // may act early.
    r.take({entry(now + year, 0, "evil", Op::watched, "TV/e.mkv"),
            entry(now + year, 1, "evil", Op::clear_recent)},
           now, effect);
    EXPECT_FALSE(effect.any());
    EXPECT_TRUE(r.merged().flags().empty());
    EXPECT_EQ(r.waiting(), 2U);
    // An entry falls due once it is no more than MAX_AHEAD_MS ahead of the local clock, which is
    // that much before its own wall time.
    EXPECT_EQ(r.next_due(), now + year - history::Replica::MAX_AHEAD_MS);
    // This computer's clock was not dragged along: its own change is stamped now.
    EXPECT_EQ(r.make(Op::play, "TV/e.mkv", now).clock.wall, now);
    EXPECT_EQ(r.merged().recent(), std::vector<std::string>{"TV/e.mkv"});
    // Time has now reached the stamps, so both entries come out of waiting and take effect.
    r.take_due(now + year, effect);
    EXPECT_TRUE(effect.watched && effect.recent);
    // The clear carries a later clock than the play made a year before it, so it removes that play
    // although it had arrived first.
    EXPECT_TRUE(r.merged().recent().empty());
}

TEST(HistoryFiles, AppendsAreReadBackFromWhereReadingStopped) {
    testing_support::TestDir dir;
    const std::string path = dir.path("journal");
    history::files::Appender out;
    // open, append and replace_file give something true on failure, while read_from and list give
    // true on success, hence the mix of checks.
    ASSERT_FALSE(out.open(path));
    ASSERT_FALSE(out.append("one\n"));
    std::string got;
    std::uint64_t size = 0;
    ASSERT_TRUE(history::files::read_from(path, 0, 1 << 20, got, size));
    EXPECT_EQ(got, "one\n");
    ASSERT_FALSE(out.append("two\n"));
    got.clear();
    // Offset 4 is just past "one\n", and the limit of 2 cuts the answer to "tw". The size is that
    // of the whole file, 8, so a caller can tell that more is left to read.
    ASSERT_TRUE(history::files::read_from(path, 4, 2, got, size));
    EXPECT_EQ(got, "tw");
    EXPECT_EQ(size, 8U);
    out.close();  // Windows replaces no file that is open
    ASSERT_FALSE(history::files::replace_file(path, dir.path(".tmp"), "snap\n"));
    got.clear();
    ASSERT_TRUE(history::files::read_from(path, 0, 1 << 20, got, size));
    EXPECT_EQ(got, "snap\n");
    std::vector<history::files::FileInfo> listed;
    ASSERT_TRUE(history::files::list(dir.path(), listed));
    // Only the journal is listed: the temporary file used for the replacement does not show up as
    // a second one.
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].name, "journal");
    EXPECT_FALSE(history::files::read_from(dir.path(), 0, 10, got, size));  // a folder is no journal
}
