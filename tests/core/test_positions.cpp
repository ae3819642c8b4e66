// Where the viewer stopped: the clock texts, the end rule, a player's URL
// taken back to its path, and the positions file's bytes and load rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "positions.h"
#include "testdir.h"

using positions::Position;
using testing_support::fs_path;
using testing_support::TestDir;

namespace {

// Binary mode keeps Windows from turning "\r\n" into "\n", so the comparisons see the bytes on
// disk. A file that can't be opened reads as an empty string, the same as an empty file.
std::string read_bytes(const std::string& path) {
    std::ifstream in(fs_path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed at the
// end of the statement and a store opened next sees all the bytes.
void write_bytes(const std::string& path, std::string_view bytes) {
    std::ofstream(fs_path(path), std::ios::binary) << bytes;
}

// Directory order is unspecified, hence the sort; callers compare whole lists and rely on
// positions. With the error code, a folder that can't be opened gives an empty list instead of an
// exception.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fs_path(dir), ec))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Times are milliseconds cut down to whole seconds, never rounded up: 59'999 is still "0:59".
// Hours appear from 3'600'000 on, and only then are minutes padded: 3'725'000 is 1 h, 2 min, 5 s,
// so "1:02:05". Negative times count as zero.
TEST(Positions, ClockTexts) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0:00"},
        {999, "0:00"},
        {42'000, "0:42"},
        {59'999, "0:59"},
        {60'000, "1:00"},
        {180'000, "3:00"},
        {3'599'999, "59:59"},
        {3'600'000, "1:00:00"},
        {3'725'000, "1:02:05"},
        {36'000'000, "10:00:00"},
        {-5, "0:00"},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(positions::clock_text(ms), text) << ms;
}

TEST(Positions, PlayedToTheEndIsTheLastFivePercentOrThirtySeconds) {
    struct Case {
        std::int64_t at, length;
        bool end;
    };
    // The longer of the two tails decides. For 180'000, 5 % is only 9'000, so the limit is 180'000
    // - 30'000 = 150'000; for 2'700'000, 5 % is 135'000, so it is 2'565'000. The two tails are
    // equal at 600'000. For 20'000 the limit falls below zero, so even position 0 counts as the
    // end.
    const Case cases[] = {
        {149'999, 180'000, false},
        {150'000, 180'000, true},  // 3 min: the last 30 s
        {2'564'999, 2'700'000, false},
        {2'565'000, 2'700'000, true},  // 45 min: the last 5 % (135 s)
        {0, 20'000, true},
        {180'000, 180'000, true},  // shorter than 30 s: always
    };
    for (const Case& c : cases)
        EXPECT_EQ(positions::played_to_end({c.at, c.length}), c.end) << c.at << " of " << c.length;
}

TEST(Positions, FileUrlsDecodeToTheExactBytes) {
    // nullopt means the URL is refused. A raw '#' starts a fragment and is cut off, while %23
    // becomes a '#' in the name, so the cut has to come before the decoding. The raw NUL case
    // passes its length, 10 + 1 + 4 = 15, because a view made from the literal alone would stop at
    // the NUL.
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"file:///tmp/E%2001%20%23x%20%C3%A9.wav", "/tmp/E 01 #x \xC3\xA9.wav"},
        {"file:///a/100%25%20b.mkv", "/a/100% b.mkv"},
        {"file:///a/%FF%FEraw.mkv", "/a/\xFF\xFEraw.mkv"},  // not UTF-8, kept byte for byte
        {"file://localhost/a/b.mkv", "/a/b.mkv"},
        {"FILE:///a/b.mkv", "/a/b.mkv"},
        {"file:///a/b%2fc.mkv", "/a/b/c.mkv"},
        {"file:///a/b.mkv#t=10", "/a/b.mkv"},
        {"file:///a/\xC3\xA9.mkv", "/a/\xC3\xA9.mkv"},  // unescaped characters as sent
        {"file://server/a/b.mkv", std::nullopt},
        {"http://example.com/a.mkv", std::nullopt},
        {"file:a/b.mkv", std::nullopt},
        {"file://", std::nullopt},
        {"file:///a/%2", std::nullopt},
        {"file:///a/%zz.mkv", std::nullopt},
        {"file:///a/%00.mkv", std::nullopt},
        {std::string_view("file:///a/\0.mkv", 15), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [url, path] : cases) EXPECT_EQ(positions::file_url_path(url), path) << url;
}

TEST(Positions, TheFileHoldsExactlyWhatWasSavedAndLoadsBack) {
    TestDir dir;
    const std::string state = dir.path(".bramblestow");
    positions::Store store(state);
    store.load();
    EXPECT_TRUE(store.all().empty());
    // set() returns whether the store changed. This key goes in first but comes second in the
    // file, which is ordered by key.
    EXPECT_TRUE(store.set("/tv/b \"q\".mkv", {42'000, 180'000}));
    EXPECT_TRUE(store.set("/tv/a\xFF.mkv", {3'725'000, 3'900'000}));
    EXPECT_FALSE(store.set("/tv/a\xFF.mkv", {3'725'000, 3'900'000}));  // unchanged
    EXPECT_FALSE(store.set("/tv/c.mkv", {10, 0}));                     // no length: not kept
    ASSERT_TRUE(store.save());
    EXPECT_EQ(read_bytes(store.file()),
              "{\n  \"positions\": {\n"
              "    \"/tv/a\\udcff.mkv\": {\"at\": 3725000, \"of\": 3900000},\n"
              "    \"/tv/b \\\"q\\\".mkv\": {\"at\": 42000, \"of\": 180000}\n"
              "  }\n}\n");
    EXPECT_EQ(names_in(state), std::vector<std::string>{"positions.json"});  // no temporary file left

    positions::Store again(state);
    again.load();
    // Shows that the escape turns back into the single byte 0xFF; otherwise the erase of that key
    // below would find nothing.
    EXPECT_EQ(again.all(), store.all());
    EXPECT_TRUE(again.erase("/tv/b \"q\".mkv"));
    EXPECT_TRUE(again.erase("/tv/a\xFF.mkv"));
    ASSERT_TRUE(again.save());
    // Emptying the store still writes a file, with the empty object on one line.
    EXPECT_EQ(read_bytes(again.file()), "{\n  \"positions\": {}\n}\n");
}

TEST(Positions, LoadRules) {
    // usable is what parse() returns: whether the text as a whole can be read. dropped tells that
    // a usable text held something that was left out, and kept is the number of entries taken.
    struct Case {
        const char* text;
        bool usable, dropped;
        std::size_t kept;
    };
    const Case cases[] = {
        {R"({"positions": {"/a": {"at": 1, "of": 2}}})", true, false, 1},
        {R"({"positions": {}})", true, false, 0},
        {R"({})", true, false, 0},
        {R"({"positions": {"/a": {"at": 3, "of": 2}}})", true, true, 0},                 // past its end
        {R"({"positions": {"/a": {"at": -1, "of": 2}}})", true, true, 0},                // negative
        {R"({"positions": {"/a": {"at": 1, "of": 1e3}}})", true, true, 0},               // not an integer
        {R"({"positions": {"/a": {"at": 1, "of": 9999999999999999}}})", true, true, 0},  // huge
        {R"({"positions": {"/a": {"at": 1}}})", true, true, 0},
        {R"({"positions": {"/a": {"at": 1, "of": 2, "x": 0}}})", true, true, 0},
        {R"({"positions": {"/a": [1, 2], "/b": {"at": 1, "of": 2}}})", true, true, 1},
        {R"({"positions": {"/a": {"at": 1, "of": 2}, "/a": {"at": 1, "of": 3}}})", true, true, 1},
        {R"({"positions": [], "other": 1})", true, true, 0},
        {R"({"positions": {"/a": {"at": 1, "of": 2}})", false, false, 0},  // cut short
        {"\xEF\xBB\xBF{}", false, false, 0},
        {"{\"positions\": {\"\xFF\": {\"at\": 1, \"of\": 2}}}", false, false, 0},  // raw non-UTF-8
        {"[]", false, false, 0},
        {"", false, false, 0},
    };
    for (const Case& c : cases) {
        positions::Map map;
        bool dropped = false;
        EXPECT_EQ(positions::parse(c.text, map, dropped), c.usable) << c.text;
        // For an unusable text only the return value is checked; the other two columns are fillers
        // in those rows.
        if (!c.usable) continue;
        EXPECT_EQ(dropped, c.dropped) << c.text;
        EXPECT_EQ(map.size(), c.kept) << c.text;
    }
}

TEST(Positions, AnUnusableFileIsKeptAsideBeforeTheFirstSaveReplacesIt) {
    // The first text is no JSON at all. The second is usable but loses "/a", whose 9 lies past its
    // length of 2, and keeps "/b"; losing one entry is enough for the file to be set aside.
    for (const char* text :
         {"{not json", R"({"positions": {"/a": {"at": 9, "of": 2}, "/b": {"at": 1, "of": 2}}})"}) {
        TestDir dir;
        const std::string state = dir.dir(".bramblestow");
        write_bytes(state + "/positions.json", text);
        positions::Store store(state);
        store.load();
        EXPECT_LE(store.all().size(), 1u);
        EXPECT_EQ(names_in(state), std::vector<std::string>{"positions.json"});  // nothing before a save
        store.set("/c", {1, 2});
        ASSERT_TRUE(store.save());
        const std::vector<std::string> names = names_in(state);
        ASSERT_EQ(names.size(), 2u) << text;
        // rfind with position 0 tests for a prefix. The copy is names[0] because 'b' sorts before
        // the 'j' of "positions.json".
        EXPECT_EQ(names[0].rfind("positions.broken-", 0), 0u);
        EXPECT_EQ(read_bytes(state + "/" + names[0]), text);
        EXPECT_EQ(names[1], "positions.json");
        store.set("/c", {1, 3});
        ASSERT_TRUE(store.save());
        EXPECT_EQ(names_in(state).size(), 2u);  // kept once
    }
}

#ifndef _WIN32
// The folder at the temporary name has another inside it, so a plain remove can't clear it away
// and the save keeps failing. The error must name that path, and the real file must still hold the
// bytes of the first save.
TEST(Positions, AFailedSaveSaysWhyAndLeavesTheFileAsItWas) {
    TestDir dir;
    const std::string state = dir.dir(".bramblestow");
    positions::Store store(state);
    store.set("/a", {1, 2});
    ASSERT_TRUE(store.save());
    const std::string before = read_bytes(store.file());
    // A folder where the temporary file goes: its write fails.
    std::filesystem::create_directories(fs_path(state + "/positions.tmp/x"));
    store.set("/a", {1, 3});
    EXPECT_FALSE(store.save());
    // Must be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(store.last_save_error());
    EXPECT_NE(store.last_save_error()->find("positions.tmp"), std::string::npos) << *store.last_save_error();
    EXPECT_EQ(read_bytes(store.file()), before);
}
#endif

}  // namespace
