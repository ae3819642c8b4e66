// The state store: the file's exact bytes, the load rules, the list
// operations, unusable files kept aside, and saves that fail safely.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "json_codec.h"
#include "paths.h"
#include "state.h"
#include "state_writer.h"
#include "testdir.h"

#ifdef KINOLOOM_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using testing_support::fs_path;
using testing_support::TestDir;

namespace {

constexpr const char* NL =
#ifdef _WIN32
    "\r\n";
#else
    "\n";
#endif

std::string read_bytes(const std::string& path) {
    std::ifstream in(fs_path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& path, std::string_view bytes) {
    std::ofstream(fs_path(path), std::ios::binary) << bytes;
}

std::string golden(const char* name) { return read_bytes(std::string(KINOLOOM_GOLDEN_DIR) + "/" + name); }

bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(fs_path(path), ec);
}

std::vector<std::string> watched_keys(const state::AppState& s) {
    return {s.watched().begin(), s.watched().end()};
}

// Names of the set-aside copies in dir, sorted.
std::vector<std::string> broken_copies(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fs_path(dir), ec)) {
        const std::string name = testing_support::text_of(e.path().filename());
        if (name.rfind("state.broken-", 0) == 0) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A store in a fresh directory of its own, with the file written first.
struct Store {
    TestDir td;
    std::string dir = td.path(".bramblestow");
    std::string file = paths::join(dir, "state.json", paths::native);

    explicit Store(std::string_view content = {}, bool with_file = false) {
        td.dir(".bramblestow");
        if (with_file || !content.empty()) write_bytes(file, content);
    }
    state::AppState open() const { return state::AppState(dir); }
    // A path below the test folder, in native form.
    std::string lib(std::string_view rel) const { return td.path(rel); }
};

std::string tmp(const Store& st) { return paths::join(st.dir, "state.tmp", paths::native); }

// The fields of the full golden file.
void fill_full(state::AppState& s) {
    for (const char* k :
         {"/tv/Show/S01E01.mkv", "/tv/Qu\"ote\\back/slash", "/tv/ctl \b\f\n\r\t\x01\x1f\x7f end",
          "/tv/S\xC3\xA9ries/\xC3\xA9t\xC3\xA9.mkv", "/tv/\xF0\x9F\x98\x80 emoji", "/tv/raw\xFF\xFE name",
          "/tv/\xED\xA0\x80 surrogate bytes"})
        s.set_watched_key(k, true);
    // As written, in every system's tests: add_recent and add_root would make them native.
    s.set_list_for_testing(state::AppState::List::recent, {"/tv/Show/S01E02.mkv", "/tv/Show/S01E01.mkv"});
    s.set_list_for_testing(state::AppState::List::roots,
                           {"/tv", "/mnt/\xD0\xA1\xD0\xB5\xD1\x80\xD0\xB8\xD0\xB0\xD0\xBB\xD1\x8B"});
    s.set_theme("dark");
    s.set_vlc_path("/usr/bin/vlc");
}

}  // namespace

TEST(StateFile, ExactBytes) {
    Store st;
    state::AppState s = st.open();
    EXPECT_EQ(s.load_outcome(), state::LoadOutcome::missing);
    EXPECT_EQ(state::to_json(s, "\n"), golden("state_empty.json"));
    fill_full(s);
    EXPECT_EQ(state::to_json(s, "\n"), golden("state_full.json"));
    EXPECT_EQ(state::to_json(s, "\r\n"), golden("state_full_crlf.json"));
}

TEST(StateFile, SaveCreatesDirectoryAndLeavesNoTemporary) {
    TestDir td;
    const std::string dir = td.path("no/such/parents/.bramblestow");
    state::AppState s(dir);
    EXPECT_EQ(s.load_outcome(), state::LoadOutcome::missing);
    EXPECT_FALSE(exists(dir));  // loading never creates anything
    fill_full(s);
    ASSERT_TRUE(s.save());
    std::string want = golden("state_full.json");
    if (std::string_view(NL) != "\n") want = state::to_json(s, NL);
    EXPECT_EQ(read_bytes(s.state_file()), want);
    EXPECT_FALSE(exists(paths::join(dir, "state.tmp", paths::native)));
    EXPECT_TRUE(broken_copies(dir).empty());

    // Everything survives a restart, bytes that are not UTF-8 included.
    state::AppState again(dir);
    EXPECT_EQ(again.load_outcome(), state::LoadOutcome::loaded);
    EXPECT_EQ(watched_keys(again), watched_keys(s));
    EXPECT_TRUE(again.is_watched_key("/tv/raw\xFF\xFE name"));
    EXPECT_EQ(again.recent(), s.recent());
    EXPECT_EQ(again.roots(), s.roots());
    EXPECT_EQ(again.theme(), "dark");
    EXPECT_EQ(again.vlc_path(), "/usr/bin/vlc");
    EXPECT_TRUE(again.watching().empty());
}

// Saves reuse the text of the watched files written before; whatever the
// changes in between, the file must hold exactly the full text.
TEST(StateFile, SavedBytesFollowEveryKindOfChange) {
    Store st;
    state::AppState s = st.open();
    const auto check = [&](const char* step) {
        ASSERT_TRUE(s.save()) << step;
        EXPECT_EQ(read_bytes(st.file), state::to_json(s, NL)) << step;
    };
    check("empty");
    s.mark_watched("/tv/a");
    check("first");
    s.mark_watched("/tv/b\"\xC3\xA9");
    s.set_watched_key("/tv/c", true);
    check("appended");
    s.add_recent("/tv/a");
    s.set_theme("dark");
    check("other fields");
    s.clear_watched("/tv/b\"\xC3\xA9");
    check("erased from the middle");
    s.mark_watched("/tv/d");
    check("appended after erase");
    s.set_watched_key("/tv/d", false);
    s.set_watched_key("/tv/e", true);
    check("last replaced");
    // Whole stores assigned: the map is another one, the loaded text its base.
    state::AppState other = st.open();
    other.set_watched_key("/tv/x", true);
    s = other;
    check("assigned");
    s.set_watched_key("/tv/y", true);
    s = std::move(other);
    check("moved in");
    state::AppState copy = s;
    copy.set_watched_key("/tv/z", true);
    ASSERT_TRUE(copy.save());
    EXPECT_EQ(read_bytes(st.file), state::to_json(copy, NL));
    for (const std::string& k : watched_keys(s)) s.set_watched_key(k, false);
    check("all erased");
}

// Saves written in the background: queued behind a writer that is held, each
// one still lands whole, in order, with the bytes of the state when it was
// asked, and a file that loading could not take whole is still kept first.
TEST(StateFile, BackgroundSavesLandInOrderWithTheirOwnBytes) {
    Store st(R"({"watched": {"/tv/old": true}, "extra": 1})");
    state::AppState s = st.open();
    std::vector<std::string> landed;  // the file after each save, read on the writer's thread
    std::vector<std::optional<std::string>> outcomes;
    s.on_saved([&](const std::optional<std::string>& error) {
        outcomes.push_back(error);
        landed.push_back(read_bytes(st.file));
    });
    s.write_in_background();
    ASSERT_NE(s.writer(), nullptr);
    std::promise<void> release;
    s.writer()->post([held = release.get_future().share()] { held.wait(); });

    std::vector<std::string> asked;  // the bytes of each save as it was asked
    const auto change = [&](const std::function<void()>& f) {
        f();
        asked.push_back(state::to_json(s, NL));
    };
    change([&] { s.mark_watched("/tv/a"); });
    change([&] { s.add_recent("/tv/a"); });
    change([&] { s.add_watching("/tv"); });
    change([&] { s.clear_watched("/tv/old"); });  // the text built again
    for (int i = 0; i < 40; ++i)                  // more texts of our own than are kept apart
        change([&] { s.mark_watched("/tv/e" + std::to_string(i)); });
    change([&] { s.set_theme("dark"); });
    EXPECT_TRUE(landed.empty());  // nothing written yet: the writer is held
    EXPECT_EQ(read_bytes(st.file), R"({"watched": {"/tv/old": true}, "extra": 1})");

    release.set_value();
    s.wait_for_saves();
    EXPECT_EQ(landed, asked);
    EXPECT_EQ(outcomes, std::vector<std::optional<std::string>>(asked.size()));
    EXPECT_EQ(read_bytes(st.file), asked.back());
    EXPECT_EQ(broken_copies(st.dir).size(), 1u);
    EXPECT_FALSE(exists(tmp(st)));

    // A failing save is told on the writer's thread, with the system's reason.
    std::filesystem::create_directories(fs_path(tmp(st) + "/inner"));
    s.set_theme("light");
    s.wait_for_saves();
    ASSERT_TRUE(outcomes.back());
    EXPECT_EQ(s.last_save_error(), outcomes.back());
    EXPECT_NE(outcomes.back()->find(tmp(st)), std::string::npos) << *outcomes.back();
    EXPECT_EQ(read_bytes(st.file), asked.back());
}

// The first save of a run may reuse the watched text of the file it loaded;
// that is right only where the file holds exactly what the writer writes.
TEST(StateWriter, ABoundedFlushGivesUpOnAJobThatHangsAndNotOnTheRest) {
    state::StateWriter w;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::vector<int> ran;
    w.post([&] { ran.push_back(1); });
    EXPECT_TRUE(w.flush_for(std::chrono::seconds(10)));
    w.post([gate] { gate.wait(); });
    w.post([&] { ran.push_back(2); });
    EXPECT_FALSE(w.flush_for(std::chrono::milliseconds(20)));
    release.set_value();
    EXPECT_TRUE(w.flush_for(std::chrono::seconds(10)));
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(StateFile, FirstSaveAfterLoadWritesTheExactText) {
    const std::string full = golden("state_full.json");
    const auto with = [&](const std::string& from, const std::string& to) {
        std::string t = full;
        const std::size_t at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? t : t.replace(at, from.size(), to);
    };
    const std::string texts[] = {
        full,
        golden("state_full_crlf.json"),
        with("\\u00e9", "\\u00E9"),   // upper-case hex
        with("\\u00e9", "\xC3\xA9"),  // the letter itself
        with("/tv/Show/S01E01.mkv", "\\/tv/Show/S01E01.mkv"),
        with("\": true,", "\":true,"),
        with("\": true,", "\": 1,"),
        with("\": true\n  }", "\": true, \"/tv/Show/S01E01.mkv\": true\n  }"),  // repeated
        with("\": true\n  }", "\": false\n  }"),
        R"({"watched": {"/tv/a": true}})",
        "{\n  \"watched\": {\n    \"/tv/a\": true\n  }}",
    };
    for (const std::string& text : texts) {
        Store st(text);
        state::AppState s = st.open();
        ASSERT_EQ(s.load_outcome(), state::LoadOutcome::loaded) << text;
        s.mark_watched(st.lib("new.mkv"));
        EXPECT_EQ(read_bytes(st.file), state::to_json(s, NL)) << text;
        s.set_watched_key(*s.watched().begin(), false);
        ASSERT_TRUE(s.save());
        EXPECT_EQ(read_bytes(st.file), state::to_json(s, NL)) << text;
    }
}

// Saves after a load write runs of unchanged entries from the loaded text
// and escape the rest: after every kind of change, in any order, the bytes
// must be the writer's.
TEST(StateFile, SavesAfterLoadReuseRunsOfTheFileExactly) {
    Store st;
    std::vector<std::string> keys;
    {
        state::AppState s = st.open();
        for (int i = 0; i < 300; ++i) {
            // Every fifth name needs escapes, so it is decoded, not taken in place.
            keys.push_back("/tv/S" + std::to_string(i / 20) + (i % 5 == 0 ? "/\xC3\xA9" : "/e") +
                           std::to_string(i));
            s.set_watched_key(keys.back(), true);
        }
        ASSERT_TRUE(s.save());
    }
    state::AppState s = st.open();
    std::mt19937 rng(7);
    for (int step = 0; step < 400; ++step) {
        const std::string& k = keys[rng() % keys.size()];
        switch (rng() % 4) {
            case 0:
            case 1:
                s.set_watched_key(k, false);
                break;
            case 2:
                s.set_watched_key(k, true);
                break;
            default:
                s.set_watched_key(*s.watched().begin(), false);
                break;
        }
        if (rng() % 3 == 0) s.set_watched_key("/tv/new " + std::to_string(step), true);
        ASSERT_TRUE(s.save()) << step;
        ASSERT_EQ(read_bytes(st.file), state::to_json(s, NL)) << step;
    }
}

#ifdef KINOLOOM_HAVE_NLOHMANN
TEST(StateFile, StandardParserReadsWhatWeWrite) {
    Store st;
    state::AppState s = st.open();
    const std::vector<std::string> names = {"/tv/b \"q\" \\ /", "/tv/a\nnew\tline\x7f",
                                            "/tv/\xC3\x9C"
                                            "ber",
                                            "/tv/\xF0\x9F\x8E\xAC", "/tv/\x01"};
    for (const auto& n : names) s.set_watched_key(n, true);
    s.add_watching("/tv/\xE6\x97\xA5\xE6\x9C\xAC");
    ASSERT_TRUE(s.save());
    const auto j = nlohmann::ordered_json::parse(read_bytes(s.state_file()));
    std::vector<std::string> members, keys;
    for (const auto& [k, v] : j.items()) members.push_back(k);
    EXPECT_EQ(members,
              (std::vector<std::string>{"watched", "recent", "roots", "theme", "vlc_path", "watching"}));
    for (const auto& [k, v] : j["watched"].items()) {
        keys.push_back(k);
        EXPECT_EQ(v, true);
    }
    EXPECT_EQ(keys, names);
    EXPECT_EQ(j["watching"], nlohmann::json::array({"/tv/\xE6\x97\xA5\xE6\x9C\xAC"}));
    EXPECT_EQ(j["theme"], "light");
    EXPECT_EQ(j["vlc_path"], "");
}
#endif

TEST(StateLoad, MemberRules) {
    Store st(R"({
      "watched": {"t": true, "one": 1, "neg": -2.5, "big": 1e400, "tiny": 1E-400, "s": "x", "a": [0],
                  "o": {"k": null}, "f": false, "z": 0, "mz": -0.0, "ze": 0e10, "n": null, "es": "",
                  "ea": [ ], "eo": { }, "dup": true, "/TV/../x/": true, "dup": false, "late": 0, "late": 2},
      "recent": ["a", 1, null, "b", ["c"], {"d": 1}, true, "a", "\u00e9\ud83d\ude00\udcff\/"],
      "roots": "not a list",
      "theme": "Dark",
      "vlc_path": null,
      "watching": ["w"],
      "watching": ["last", "wins"],
      "extra": {"kept": false}
    })");
    state::AppState s = st.open();
    EXPECT_EQ(s.load_outcome(), state::LoadOutcome::loaded);
    EXPECT_EQ(watched_keys(s), (std::vector<std::string>{"t", "one", "neg", "big", "tiny", "s", "a", "o",
                                                         "/TV/../x/", "late"}));
    EXPECT_EQ(s.recent(), (std::vector<std::string>{"a", "b", "a", "\xC3\xA9\xF0\x9F\x98\x80\xFF/"}));
    EXPECT_TRUE(s.roots().empty());
    EXPECT_EQ(s.theme(), "light");
    EXPECT_EQ(s.vlc_path(), "");
    EXPECT_EQ(s.watching(), (std::vector<std::string>{"last", "wins"}));

    // Unknown members are gone after the next save.
    ASSERT_TRUE(s.save());
    EXPECT_EQ(read_bytes(st.file).find("extra"), std::string::npos);
}

TEST(StateLoad, FieldKinds) {
    struct Case {
        const char* text;
        const char* theme;
        const char* vlc;
        std::size_t watched;
    };
    const Case cases[] = {
        {R"({"theme": "dark", "vlc_path": ""})", "dark", "", 0},
        {R"({"theme": "dark ", "vlc_path": "/opt/vlc"})", "light", "/opt/vlc", 0},
        {R"({"theme": 1, "vlc_path": ["/opt/vlc"], "watched": ["a"]})", "light", "", 0},
        {R"({"theme": null, "vlc_path": 7, "watched": "a", "recent": {"a": 1}, "roots": 3, "watching": true})",
         "light", "", 0},
        {R"({"watched": {"a": 1}, "theme": "dark", "theme": "light"})", "light", "", 1},
        {"{}", "light", "", 0},
    };
    for (const Case& c : cases) {
        Store st(c.text);
        state::AppState s = st.open();
        EXPECT_EQ(s.load_outcome(), state::LoadOutcome::loaded) << c.text;
        EXPECT_EQ(s.theme(), c.theme) << c.text;
        EXPECT_EQ(s.vlc_path(), c.vlc) << c.text;
        EXPECT_EQ(s.watched().size(), c.watched) << c.text;
        EXPECT_TRUE(s.recent().empty() && s.roots().empty() && s.watching().empty()) << c.text;
    }
}

TEST(StateLoad, UnusableFilesGiveDefaults) {
    const std::string deep_array = std::string(100000, '[') + std::string(100000, ']');
    const std::string full = golden("state_full.json");
    std::vector<std::string> cases = {
        "",
        " \n",
        "\xEF\xBB\xBF{}",
        "{\"recent\": [\"caf\xC3\"]}",       // cut UTF-8 sequence
        "{\"recent\": [\"\xED\xA0\x80\"]}",  // encoded surrogate
        "{\"recent\": [\"a\xC0\xAF\"]}",     // overlong
        full.substr(0, full.size() / 2),
        full.substr(0, full.size() - 1),
        "[1, 2]",
        "\"text\"",
        "null",
        "{} x",
        "{\"roots\": [\"a\",]}",
        "{\"roots\": [\"a\"],}",
        "{'roots': []}",
        "{\"watched\": {\"a\": tru}}",
        "{\"watched\": {\"a\": NaN}}",
        "{\"watched\": {\"a\": 01}}",
        "{\"watched\": {\"a\": 1.}}",
        "{\"watched\": {\"a\": -}}",
        "{\"recent\": [\"tab\there\"]}",
        "{\"recent\": [\"\\ud800\"]}",  // lone high surrogate
        "{\"recent\": [\"\\ud800\\u0041\"]}",
        "{\"recent\": [\"\\udc41\"]}",  // low surrogates that stand for no byte
        "{\"recent\": [\"\\udd00\"]}",
        "{\"recent\": [\"\\udfac\"]}",
        "{\"recent\": [\"\\x41\"]}",
        "{\"recent\": [\"\\u00g1\"]}",
        deep_array,
        "{\"x\": " + std::string(100000, '[') + "}",
        "{\"watched\": {\"a\": " + std::string(100000, '{') + "}}",
    };
    std::mt19937 rng(20240601);
    for (int i = 0; i < 20; ++i) {
        std::string noise(1 + rng() % 4096, '\0');
        for (char& c : noise) c = static_cast<char>(rng());
        cases.push_back(noise);
    }
    for (const std::string& text : cases) {
        Store st(text, true);
        state::AppState s = st.open();
        const std::string shown = text.substr(0, 60);
        EXPECT_EQ(s.load_outcome(), state::LoadOutcome::broken) << shown;
        EXPECT_TRUE(s.watched().empty() && s.recent().empty() && s.roots().empty() && s.watching().empty())
            << shown;
        EXPECT_EQ(s.theme(), "light") << shown;
        EXPECT_EQ(s.vlc_path(), "") << shown;
        EXPECT_EQ(read_bytes(st.file), text) << "loading changed the file";
    }
}

TEST(StateLoad, DeepValuesAndHugeFiles) {
    const std::string deep = std::string(100000, '[') + "0" + std::string(100000, ']');
    const std::string deep_obj = [] {
        std::string s;
        for (int i = 0; i < 100000; ++i) s += "{\"k\":";
        s += "null";
        s += std::string(100000, '}');
        return s;
    }();
    Store st("{\"watched\": {\"a\": " + deep + ", \"b\": " + deep_obj + "}, \"other\": " + deep +
             ", \"theme\": \"dark\"}");
    state::AppState s = st.open();
    ASSERT_EQ(s.load_outcome(), state::LoadOutcome::loaded);
    EXPECT_EQ(watched_keys(s), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.theme(), "dark");

    // About 20 MB of watched files.
    std::string big = "{\"watched\": {";
    const std::string pad(60, 'x');
    int n = 0;
    while (big.size() < 20'000'000) {
        if (n) big += ",\n";
        big += "\"/tv/" + pad + std::to_string(n++) + ".mkv\": true";
    }
    big += "}, \"roots\": [\"/tv\"]}";
    Store huge(big);
    state::AppState h = huge.open();
    ASSERT_EQ(h.load_outcome(), state::LoadOutcome::loaded);
    EXPECT_EQ(h.watched().size(), static_cast<std::size_t>(n));
    EXPECT_TRUE(h.is_watched_key("/tv/" + pad + std::to_string(n - 1) + ".mkv"));
    EXPECT_EQ(h.roots(), std::vector<std::string>{"/tv"});
}

namespace {

// The text of an object from (name as written between its quotes, value).
using Members = std::vector<std::pair<std::string, std::string>>;
std::string object_text(const Members& members, bool escape_first) {
    std::string out = "{\"watched\": {";
    for (std::size_t i = 0; i < members.size(); ++i) {
        std::string name = members[i].first;
        const auto c = static_cast<unsigned char>(name.empty() ? 0 : name[0]);
        if (escape_first && c >= 0x20 && c < 0x7F && c != '\\') {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            name.replace(0, 1, esc);
        }
        out += (i ? ", \"" : "\"") + name + "\": " + members[i].second;
    }
    return out + "}}";
}

std::vector<std::string> parsed_keys(const std::string& text) {
    state::json::StateData data;
    EXPECT_TRUE(state::json::parse_state(text, data)) << text;
    return {data.watched.begin(), data.watched.end()};
}

}  // namespace

// Names written without escapes are taken in place from the file, others
// through the decoder. Both must give the same keys in the same order, with
// repeats (first place, last value) and falsy values alike: each case is
// read as written and again with every name's first character escaped,
// which sends every name through the decoder.
TEST(StateLoad, NamesInPlaceAgreeWithDecodedNames) {
    const std::string long_name(40, 'n');  // longer than the 16-byte scans
    struct Case {
        Members members;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {{{"a", "true"}, {"b", "true"}}, {"a", "b"}},
        {{{"a", "false"}, {"b", "true"}, {"a", "true"}}, {"a", "b"}},
        {{{"a", "true"}, {"b", "1"}, {"a", "0"}}, {"b"}},
        {{{"a", "true"}, {"a", "true"}, {"a", "false"}, {"a", "\"x\""}}, {"a"}},
        {{{"x/y", "true"}, {"x\\/y", "false"}}, {}},  // the same name once decoded
        {{{"x\\/y", "true"}, {"x/y", "0"}, {"z", "[]"}, {"x/y", "{\"k\": 1}"}}, {"x/y"}},
        {{{"q\\\"uote", "true"}, {"q\\\"uote", "false"}, {"r", "null"}}, {}},
        {{{long_name, "true"}, {long_name + "\\u0041", "2"}, {long_name + "A", "false"}}, {long_name}},
        {{{"caf\xC3\xA9", "true"}, {"caf\\u00e9", "false"}, {"del\x7F", "true"}}, {"del\x7F"}},
        {{{"", "true"}, {"e", "-0.0"}, {"", "false"}, {"f", "1e-400"}}, {"f"}},
    };
    for (const Case& c : cases) {
        const std::string as_written = object_text(c.members, false);
        EXPECT_EQ(parsed_keys(as_written), c.keys) << as_written;
        EXPECT_EQ(parsed_keys(object_text(c.members, true)), c.keys) << object_text(c.members, true);
    }

    // "true" read in one step must still end where the literal ends.
    for (const char* text :
         {R"({"watched": {"t": truex}})", R"({"watched": {"t": true1}})", R"({"watched": {"t": tru}})"}) {
        state::json::StateData data;
        EXPECT_FALSE(state::json::parse_state(text, data)) << text;
    }

    // Many members: repeats and falsy values across the batches the names
    // are looked up in, some names decoded between them.
    Members many;
    std::vector<std::string> order;
    std::vector<bool> last;
    for (int i = 0; i < 500; ++i) {
        const int n = i % 97;
        const std::string name = "/tv/" + std::to_string(n) + ".mkv";
        const bool truthy = i % 7 != 0;
        many.emplace_back(i % 11 == 0 ? "\\/" + name.substr(1) : name, truthy ? "true" : "false");
        const auto at = std::find(order.begin(), order.end(), name);
        if (at == order.end()) {
            order.push_back(name);
            last.push_back(truthy);
        } else {
            last[static_cast<std::size_t>(at - order.begin())] = truthy;
        }
    }
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < order.size(); ++i)
        if (last[i]) expected.push_back(order[i]);
    EXPECT_EQ(parsed_keys(object_text(many, false)), expected);
    EXPECT_EQ(parsed_keys(object_text(many, true)), expected);

    // The writer's own layout is seen as such, names with escapes included
    // (its text is then reused by the saves); a repeated name breaks it.
    for (const char* name : {"state_full.json", "state_full_crlf.json"}) {
        state::json::StateData full;
        ASSERT_TRUE(state::json::parse_state(
            golden(name), full, std::string(name).find("crlf") != std::string::npos ? "\r\n" : "\n"));
        EXPECT_TRUE(full.watched_span.has_value()) << name;
    }
    {
        state::json::StateData twice;
        ASSERT_TRUE(state::json::parse_state(
            "{\n  \"watched\": {\n    \"/a\\u00e9\": true,\n    \"/a\\u00e9\": true\n  }\n}", twice));
        EXPECT_FALSE(twice.watched_span.has_value());
    }

    // A repeated "watched" replaces the first one, which was read in place.
    state::json::StateData data;
    ASSERT_TRUE(state::json::parse_state(
        R"({"watched": {"a": true, "b": true}, "watched": {"b": 1, "c": 1}})", data));
    EXPECT_EQ((std::vector<std::string>(data.watched.begin(), data.watched.end())),
              (std::vector<std::string>{"b", "c"}));
    EXPECT_TRUE(data.dropped);
}

#ifndef _WIN32
// A pipe where the file should be must not hang the start-up.
TEST(StateLoad, PipeInPlaceOfTheFile) {
    Store st;
    ASSERT_EQ(::mkfifo(st.file.c_str(), 0600), 0);
    state::AppState s = st.open();
    EXPECT_EQ(s.load_outcome(), state::LoadOutcome::broken);
    EXPECT_TRUE(s.watched().empty());
    s.mark_watched(st.lib("a.mkv"));
    EXPECT_EQ(st.open().watched().size(), 1u);
    EXPECT_EQ(broken_copies(st.dir).size(), 1u);
}
#endif

TEST(StateBroken, KeptBesideBeforeTheFirstSave) {
    const std::string bad = "{\"watched\": {\"/tv/a.mkv\": true,";  // cut short by a crash, say
    Store st(bad);
    state::AppState s = st.open();
    ASSERT_EQ(s.load_outcome(), state::LoadOutcome::broken);
    EXPECT_TRUE(broken_copies(st.dir).empty());

    s.mark_watched(st.lib("E01.mkv"));
    const auto copies = broken_copies(st.dir);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(std::regex_match(copies[0], std::regex(R"(state\.broken-\d{8}-\d{6}\.json)"))) << copies[0];
    EXPECT_EQ(read_bytes(paths::join(st.dir, copies[0], paths::native)), bad);
    EXPECT_EQ(state::AppState(st.dir).watched().size(), 1u);

    // Once per run: later saves replace the file without another copy.
    s.mark_watched(st.lib("E02.mkv"));
    EXPECT_EQ(broken_copies(st.dir), copies);

    // A usable file or no file is never copied.
    Store good(golden("state_empty.json"));
    good.open().mark_watched(good.lib("x"));
    EXPECT_TRUE(broken_copies(good.dir).empty());
}

TEST(StateBroken, NeverOverwritesAnEarlierCopy) {
    Store st("not json");
    state::AppState s = st.open();
    // Take the names of this second and the next few, so the save must add a suffix.
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> taken;
    for (int d = 0; d < 5; ++d) {
        const std::time_t t = now + d;
        std::tm tm{};
#ifdef _WIN32
        localtime_s(&tm, &t);
#else
        localtime_r(&t, &tm);
#endif
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
        taken.push_back(std::string("state.broken-") + stamp + ".json");
        write_bytes(paths::join(st.dir, taken.back(), paths::native), "earlier");
    }
    ASSERT_TRUE(s.save());
    int fresh = 0;
    for (const std::string& name : broken_copies(st.dir)) {
        const std::string bytes = read_bytes(paths::join(st.dir, name, paths::native));
        if (std::find(taken.begin(), taken.end(), name) != taken.end()) {
            EXPECT_EQ(bytes, "earlier") << name;
        } else {
            ++fresh;
            EXPECT_EQ(bytes, "not json");
            EXPECT_TRUE(std::regex_match(name, std::regex(R"(state\.broken-\d{8}-\d{6}-2\.json)"))) << name;
        }
    }
    EXPECT_EQ(fresh, 1);
}

// A folder where the file should be can be neither linked nor copied; it
// goes aside whole, and the saves of the run are not refused.
TEST(StateBroken, WhatCannotBeCopiedIsRenamedAside) {
    Store st;
    st.td.file(".bramblestow/state.json/inner/notes.txt", "mine");
    state::AppState s = st.open();
    ASSERT_EQ(s.load_outcome(), state::LoadOutcome::broken);
    s.mark_watched(st.lib("a.mkv"));
    EXPECT_EQ(s.last_save_error(), std::nullopt);
    EXPECT_EQ(read_bytes(st.file), state::to_json(s, NL));
    const auto copies = broken_copies(st.dir);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_bytes(paths::join(st.dir, copies[0] + "/inner/notes.txt", paths::native)), "mine");
}

// A save that fails keeps no copy (nothing was replaced), and a file already
// kept from an earlier start is not kept again.
TEST(StateBroken, OneCopyHoweverManyStartsFail) {
    const std::string bad = "{\"watched\": {\"/tv/a.mkv\": tr";
    Store st(bad);
    std::filesystem::create_directories(fs_path(tmp(st) + "/inner"));  // every save fails
    for (int start = 0; start < 3; ++start) {
        state::AppState s = st.open();
        s.mark_watched(st.lib("a.mkv"));
        EXPECT_TRUE(s.last_save_error());
    }
    EXPECT_TRUE(broken_copies(st.dir).empty());
    EXPECT_EQ(read_bytes(st.file), bad);

    // Kept by hand, or by a start whose rename failed.
    const std::string earlier = paths::join(st.dir, "state.broken-20000101-000000.json", paths::native);
    write_bytes(earlier, bad);
    std::filesystem::remove_all(fs_path(tmp(st)));
    state::AppState s = st.open();
    s.mark_watched(st.lib("a.mkv"));
    EXPECT_EQ(s.last_save_error(), std::nullopt);
    EXPECT_EQ(broken_copies(st.dir), std::vector<std::string>{"state.broken-20000101-000000.json"});

    // Other bytes under the prefix are no copy of this file.
    write_bytes(st.file, bad + " ");
    st.open().mark_watched(st.lib("b.mkv"));
    EXPECT_EQ(broken_copies(st.dir).size(), 2u);
}

// A usable file whose next save would lose something is kept aside first,
// once; a file the store wrote itself, or one that only differs in layout
// or in what "not watched" looks like, is not.
TEST(StateBroken, WhatLoadingDropsIsKeptBeforeTheFirstSave) {
    const char* dropping[] = {
        R"({"watched": ["/tv/a.mkv"], "theme": "dark"})",
        R"({"recent": "/tv/a.mkv"})",
        R"({"roots": ["/tv", 7]})",
        R"({"watching": {"/tv": true}})",
        R"({"theme": "Dark"})",
        R"({"theme": null})",
        R"({"vlc_path": 3})",
        R"({"future": {"kept": true}})",
        R"({"recent": ["/tv/a.mkv"], "recent": []})",
    };
    for (const char* text : dropping) {
        Store st(text);
        state::AppState s = st.open();
        EXPECT_EQ(s.load_outcome(), state::LoadOutcome::loaded) << text;
        s.mark_watched(st.lib("a.mkv"));
        s.mark_watched(st.lib("b.mkv"));
        const auto copies = broken_copies(st.dir);
        ASSERT_EQ(copies.size(), 1u) << text;
        EXPECT_EQ(read_bytes(paths::join(st.dir, copies[0], paths::native)), text);
        EXPECT_EQ(read_bytes(st.file), state::to_json(s, NL)) << text;
    }
    const std::string keeping[] = {
        golden("state_full.json"),
        R"({"watched": {"/tv/a.mkv": true, "/tv/b.mkv": 1, "/tv/c.mkv": false, "/tv/d.mkv": null, "/tv/a.mkv": true},
            "recent": ["\/tv\/a.mkv"], "roots": [], "theme": "light", "vlc_path": "", "watching": []})",
        "{}",
    };
    for (const std::string& text : keeping) {
        Store st(text);
        st.open().mark_watched(st.lib("a.mkv"));
        EXPECT_TRUE(broken_copies(st.dir).empty()) << text;
    }
}

TEST(StateOps, RecentMovesToFrontAndKeepsFifty) {
    Store st;
    state::AppState s = st.open();
    std::vector<std::string> eps;
    for (int i = 0; i < 50; ++i) eps.push_back(st.lib("Show/E" + std::to_string(i) + ".mkv"));
    for (auto it = eps.rbegin(); it != eps.rend(); ++it) s.add_recent(*it);
    ASSERT_EQ(s.recent(), eps);

    // Already present: moved, nothing dropped; given in another form.
    s.add_recent(st.lib("Show/./sub/../E30.mkv"));
    EXPECT_EQ(s.recent().size(), 50u);
    EXPECT_EQ(s.recent().front(), eps[30]);
    EXPECT_EQ(std::count(s.recent().begin(), s.recent().end(), eps[30]), 1);
    EXPECT_EQ(s.recent().back(), eps[49]);

    // New: the oldest goes.
    s.add_recent(st.lib("Show/New.mkv"));
    EXPECT_EQ(s.recent().size(), 50u);
    EXPECT_EQ(s.recent().front(), st.lib("Show/New.mkv"));
    EXPECT_EQ(s.recent().back(), eps[48]);
    EXPECT_EQ(state::AppState(st.dir).recent(), s.recent());
}

TEST(StateOps, HandEditedListsLoadAsStored) {
    std::string text = "{\"recent\": [";
    for (int i = 0; i < 60; ++i) text += (i ? ", \"" : "\"") + std::string("/r/") + std::to_string(i) + "\"";
    text += "], \"watching\": [\"/w/S1\", \"/w/x/../S1/\", \"/w/S2\"]}";
    Store st(text);
    state::AppState s = st.open();
    EXPECT_EQ(s.recent().size(), 60u);
    EXPECT_EQ(s.watching(), (std::vector<std::string>{"/w/S1", "/w/x/../S1/", "/w/S2"}));
#ifndef _WIN32
    EXPECT_TRUE(s.is_watching("/w/S1"));
    s.remove_watching("/w//S1");
    EXPECT_EQ(s.watching(), std::vector<std::string>{"/w/S2"});
    s.set_list_for_testing(state::AppState::List::watching, {"/w/S1", "/w/S1/", "/w/S2"});
    s.add_watching("/w/S1");
    EXPECT_EQ(s.watching(), (std::vector<std::string>{"/w/S1", "/w/S2"}));
#endif
    s.add_recent(st.lib("new.mkv"));
    EXPECT_EQ(s.recent().size(), 50u);
    EXPECT_EQ(s.recent().front(), st.lib("new.mkv"));
    EXPECT_EQ(s.recent().back(), "/r/48");
}

TEST(StateOps, RootsAndWhichOperationsWrite) {
    Store st;
    state::AppState s = st.open();
    const std::string tv = st.lib("TV");
    EXPECT_TRUE(s.add_root(tv + paths::separator(paths::native) + "." + paths::separator(paths::native)));
    EXPECT_EQ(s.roots(), std::vector<std::string>{tv});

    // Present in another form: false, and the file is not written.
    std::filesystem::remove(fs_path(st.file));
    const char sep = paths::separator(paths::native);
    for (const std::string& other : {tv + sep, tv + sep + sep, tv + sep + "x" + sep + "..",
                                     paths::relative(tv, paths::current_dir(), paths::native, {})})
        EXPECT_FALSE(s.add_root(other)) << other;
    EXPECT_FALSE(exists(st.file));
    EXPECT_EQ(s.roots().size(), 1u);

    // Removing or clearing what is not there still writes.
    using Op = void (state::AppState::*)(std::string_view);
    for (Op op : {&state::AppState::remove_root, &state::AppState::remove_watching,
                  &state::AppState::clear_watched}) {
        std::filesystem::remove(fs_path(st.file));
        (s.*op)(st.lib("absent"));
        EXPECT_TRUE(exists(st.file));
    }
    EXPECT_EQ(s.roots(), std::vector<std::string>{tv});
    s.remove_root(tv + sep);
    EXPECT_TRUE(s.roots().empty());
}

// The changes of the window's buttons and of whole-folder marking, on the
// full state: each saves once and leaves the file as it was but for its
// own field, byte for byte; set_watched_key saves nothing until a save.
TEST(StateOps, EachChangeWritesItsFieldAloneOnce) {
    const std::string nl = NL;
    const auto lines = [&](std::initializer_list<std::string> parts) {
        std::string out;
        for (const std::string& p : parts) out += (out.empty() ? "" : nl) + p;
        return out;
    };
    const auto swap = [](std::string text, const std::string& from, const std::string& to) {
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const std::string watching = lines({"\"watching\": [", "    \"/tv/Show\"", "  ]"});
    const std::string before =
        swap(golden(nl == "\n" ? "state_full.json" : "state_full_crlf.json"), "\"watching\": []", watching);
    const std::string last_watched = lines({"surrogate bytes\": true", "  }"});
    using S = state::AppState;
    struct Case {
        const char* what;
        std::function<void(S&)> change;
        std::string from, to;  // in the file's text
        int saves;
    };
    const Case cases[] = {
        {"clear_recent", [](S& s) { s.clear_recent(); },
         lines({"\"recent\": [", "    \"/tv/Show/S01E02.mkv\",", "    \"/tv/Show/S01E01.mkv\"", "  ]"}),
         "\"recent\": []", 1},
        {"clear_watching", [](S& s) { s.clear_watching(); }, watching, "\"watching\": []", 1},
        {"set_theme", [](S& s) { s.set_theme("light"); }, "\"theme\": \"dark\"", "\"theme\": \"light\"", 1},
        {"set_vlc_path", [](S& s) { s.set_vlc_path("C:\\VLC\\\"v\".exe"); }, "\"vlc_path\": \"/usr/bin/vlc\"",
         "\"vlc_path\": \"C:\\\\VLC\\\\\\\"v\\\".exe\"", 1},
        {"set_vlc_path to auto-detect", [](S& s) { s.set_vlc_path({}); }, "\"vlc_path\": \"/usr/bin/vlc\"",
         "\"vlc_path\": \"\"", 1},
        {"set_watched_key off",
         [](S& s) {
             EXPECT_TRUE(s.set_watched_key("/tv/Show/S01E01.mkv", false));
             EXPECT_FALSE(s.set_watched_key("/tv/Show/S01E01.mkv", false));
         },
         "    \"/tv/Show/S01E01.mkv\": true," + nl, "", 0},
        {"set_watched_key on",
         [](S& s) {
             EXPECT_TRUE(s.set_watched_key("/tv/new", true));
             EXPECT_FALSE(s.set_watched_key("/tv/new", true));
         },
         last_watched, lines({"surrogate bytes\": true,", "    \"/tv/new\": true", "  }"}), 0},
    };
    for (const Case& c : cases) {
        Store st(before);
        S s = st.open();
        ASSERT_EQ(s.load_outcome(), state::LoadOutcome::loaded) << c.what;
        int saves = 0;
        s.on_saved([&](const std::optional<std::string>&) { ++saves; });
        c.change(s);
        EXPECT_EQ(saves, c.saves) << c.what;
        if (c.saves == 0) {
            EXPECT_EQ(read_bytes(st.file), before) << c.what;
            ASSERT_TRUE(s.save());
        }
        EXPECT_EQ(read_bytes(st.file), swap(before, c.from, c.to)) << c.what;
        EXPECT_EQ(read_bytes(st.file), state::to_json(s, NL)) << c.what;
    }
}

TEST(StateOps, WatchedKeysAndWatchingLookups) {
    Store st;
    state::AppState s = st.open();
    const std::string a = st.lib("S1/a.mkv"), b = st.lib("S1/b.mkv");
    s.mark_watched(a);
    s.mark_watched(b);
    s.mark_watched(st.lib("S1/./x/../a.mkv"));  // already watched: keeps its place
    EXPECT_EQ(watched_keys(s), (std::vector<std::string>{state::norm(a), state::norm(b)}));
    EXPECT_TRUE(s.is_watched(st.lib("S1//a.mkv")));
#ifndef _WIN32
    EXPECT_FALSE(s.is_watched(st.lib("s1/a.mkv")));  // case is kept on POSIX
#endif
    s.clear_watched(a);
    EXPECT_EQ(watched_keys(s), std::vector<std::string>{state::norm(b)});

    // A copy owns its own index.
    state::AppState copy = s;
    copy.set_watched_key(state::norm(a), true);
    s.set_watched_key(state::norm(b), false);
    EXPECT_TRUE(copy.is_watched(a) && copy.is_watched(b));
    EXPECT_FALSE(s.is_watched(b));

    // is_watching follows every change of the list.
    const std::string s1 = st.lib("S1"), s2 = st.lib("S2");
    s.add_watching(s1);
    EXPECT_TRUE(s.is_watching(s1 + paths::separator(paths::native)));
    s.clear_watching();
    EXPECT_FALSE(s.is_watching(s1));
    s.add_watching(s2);
    EXPECT_TRUE(s.is_watching(s2));
    s.set_list_for_testing(state::AppState::List::watching, {s1});
    EXPECT_TRUE(s.is_watching(s1));
    EXPECT_FALSE(s.is_watching(s2));
    s.add_watching(s2);
    EXPECT_TRUE(s.is_watching(s2));
    state::AppState other = st.open();
    EXPECT_TRUE(other.is_watching(s1));
    s.remove_watching(s1);
    EXPECT_FALSE(s.is_watching(s1));
    other.load();
    EXPECT_FALSE(other.is_watching(s1));
    EXPECT_TRUE(other.is_watching(s2));
}

// Many erasures squeeze the gaps out and rebuild the lookup table; the keys
// must keep their order, re-marked keys their place, and every save the
// exact text. Checked against a plain list after each round.
TEST(StateOps, WatchedMapFollowsAPlainListThroughEraseAndSqueeze) {
    Store st;
    state::AppState s = st.open();
    std::vector<std::string> model;
    const auto check = [&](const char* step) {
        EXPECT_EQ(watched_keys(s), model) << step;
        EXPECT_EQ(s.watched().size(), model.size()) << step;
        ASSERT_TRUE(s.save()) << step;
        EXPECT_EQ(read_bytes(st.file), state::to_json(s, NL)) << step;
    };
    const auto key = [](int i) {
        return "/tv/Show " + std::to_string(i % 7) + "/e" + std::to_string(i) + ".mkv";
    };
    for (int i = 0; i < 1000; ++i) {
        s.set_watched_key(key(i), true);
        model.push_back(key(i));
    }
    EXPECT_FALSE(s.set_watched_key(key(3), true));  // present: keeps its place
    s.set_watched_key("", true);                    // an empty key is a key like any other
    model.push_back("");
    check("filled");

    // Erase two of every three, so that gaps outnumber the keys.
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < model.size(); ++i) {
        if (i % 3 == 0) {
            kept.push_back(model[i]);
        } else {
            EXPECT_TRUE(s.set_watched_key(model[i], false)) << model[i];
            EXPECT_FALSE(s.watched().contains(model[i])) << model[i];
        }
    }
    model = kept;
    EXPECT_FALSE(s.set_watched_key(key(1), false));
    check("erased");
    for (const std::string& k : model) EXPECT_TRUE(s.watched().contains(k)) << k;
    EXPECT_FALSE(s.watched().contains("/tv/Show 1/e1.mk"));

    // Appended after the squeeze, and again one that was erased before.
    s.set_watched_key(key(1), true);
    model.push_back(key(1));
    s.mark_watched("/tv/new.mkv");
    model.push_back(state::norm("/tv/new.mkv"));
    EXPECT_EQ(read_bytes(st.file), state::to_json(s, NL));
    check("appended");

    state::WatchedMap copy = s.watched();
    copy.insert("/tv/only in the copy");
    EXPECT_FALSE(s.watched().contains("/tv/only in the copy"));
    EXPECT_TRUE(copy.contains(key(1)));

    // An empty key (a hand-edited file) lies where the next key starts;
    // erasing that next key must not take the empty one instead.
    state::WatchedMap edited;
    edited.insert("");
    edited.insert("/tv/a");
    edited.insert("/tv/b");
    edited.erase("/tv/a");
    EXPECT_EQ((std::vector<std::string>(edited.begin(), edited.end())),
              (std::vector<std::string>{"", "/tv/b"}));
}

// The scans that read 8, 16 or 64 bytes at once must stop at the end of
// the text, whatever its length (the sanitizer build sees any overread).
TEST(StateLoad, TextsOfEveryLengthParse) {
    for (std::size_t n = 40; n <= 300; ++n) {
        const std::string head = "{\"watched\": {\"/tv/", tail = "\": true}}";
        const std::string text = head + std::string(n - head.size() - tail.size(), 'x') + tail;
        ASSERT_EQ(text.size(), n);
        state::json::StateData data;
        ASSERT_TRUE(state::json::parse_state(text, data)) << n;
        EXPECT_EQ(data.watched.size(), 1u) << n;
        const std::string vlc = "{\"vlc_path\": \"" + std::string(n - 16, 'v') + "\"}";
        ASSERT_TRUE(state::json::parse_state(vlc, data)) << n;
        EXPECT_EQ(data.vlc_path.size(), n - 16) << n;
    }
}

// Many keys alike but for their last characters, past the room reserved
// and back; keys kept in a loaded text, in the map's own buffer, or both.
TEST(StateOps, WatchedMapGrowsAndKeepsSimilarKeysApart) {
    const auto key = [](int i) {
        char k[64];
        std::snprintf(k, sizeof k, "/tv/Show/S01E%05d.mkv", i);
        return std::string(k);
    };
    state::WatchedMap m;
    m.reserve(1000);
    std::vector<std::string> model;
    for (int i = 0; i < 30000; ++i) {
        ASSERT_TRUE(m.insert(key(i))) << i;
        model.push_back(key(i));
    }
    EXPECT_EQ((std::vector<std::string>(m.begin(), m.end())), model);
    for (int i = 0; i < 30000; i += 7) {
        EXPECT_TRUE(m.contains(key(i))) << i;
        EXPECT_FALSE(m.contains(key(i).substr(0, key(i).size() - 1))) << i;
        EXPECT_FALSE(m.contains(key(i) + " ")) << i;
    }
    EXPECT_FALSE(m.contains(key(30000)));

    // Room reserved far beyond the keys and given back: lookups still find them.
    state::WatchedMap roomy;
    roomy.reserve(100000);
    for (int i = 0; i < 10; ++i) roomy.insert(key(i));
    roomy.fit();
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(roomy.contains(key(i))) << i;
    roomy.insert(key(10));
    EXPECT_EQ(roomy.size(), 11u);

    // Keys in a text of their own, mixed with keys given as strings.
    state::WatchedMap loaded;
    loaded.adopt_base(state::json::share("a|bb|c"));
    bool fresh = false;
    EXPECT_EQ(loaded.insert_base(0, 1, fresh), 0u);
    EXPECT_TRUE(fresh);
    EXPECT_EQ(loaded.insert_slot("zz", fresh), 1u);
    EXPECT_EQ(loaded.insert_base(2, 2, fresh), 2u);
    EXPECT_EQ(loaded.insert_slot("bb", fresh), 2u);  // the key in the text
    EXPECT_FALSE(fresh);
    EXPECT_FALSE(loaded.insert("a"));
    EXPECT_TRUE(loaded.insert("c"));  // the same bytes as the text's "c", not taken from it
    state::WatchedMap copy = loaded;
    loaded.clear();  // the copy keeps the text alive
    EXPECT_EQ((std::vector<std::string>(copy.begin(), copy.end())),
              (std::vector<std::string>{"a", "zz", "bb", "c"}));
    copy.erase_slots({false, true, false, true});
    EXPECT_EQ((std::vector<std::string>(copy.begin(), copy.end())), (std::vector<std::string>{"a", "bb"}));
    EXPECT_TRUE(copy.contains("bb") && !copy.contains("zz"));

    // Enough erased at once for a squeeze: slots are renumbered only after.
    state::WatchedMap batch;
    for (int i = 0; i < 300; ++i) batch.insert(key(i));
    std::vector<bool> drop(300);
    for (int i = 0; i < 300; ++i) drop[i] = i % 10 != 0;
    batch.erase_slots(drop);
    std::vector<std::string> kept;
    for (int i = 0; i < 300; i += 10) kept.push_back(key(i));
    EXPECT_EQ((std::vector<std::string>(batch.begin(), batch.end())), kept);
    for (const std::string& k : kept) EXPECT_TRUE(batch.contains(k)) << k;
}

#ifdef _WIN32
TEST(StateOps, WindowsKeysIgnoreCaseAndSlashes) {
    Store st;
    state::AppState s = st.open();
    s.set_list_for_testing(state::AppState::List::recent,
                           {"d:\\x.mkv", "c:/tv/show/e01.mkv", "C:\\TV\\SHOW\\E01.MKV"});
    s.add_recent("C:\\TV\\Show\\E01.mkv");
    EXPECT_EQ(s.recent(), (std::vector<std::string>{"C:\\TV\\Show\\E01.mkv", "d:\\x.mkv"}));
    s.mark_watched("C:\\TV\\Show\\E01.mkv");
    EXPECT_EQ(watched_keys(s), std::vector<std::string>{"c:\\tv\\show\\e01.mkv"});
    EXPECT_TRUE(s.is_watched("c:/TV/show/e01.MKV"));
    EXPECT_TRUE(s.add_root("C:\\TV\\"));
    EXPECT_FALSE(s.add_root("c:/tv"));
    EXPECT_EQ(s.roots(), std::vector<std::string>{"C:\\TV"});
    EXPECT_NE(read_bytes(st.file).find("\"c:\\\\tv\\\\show\\\\e01.mkv\": true\r\n"), std::string::npos);
}
#endif

#ifndef _WIN32
// While alive, files of this process cannot grow past `bytes`: writes fail
// with EFBIG, as on a full disk, instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = old_;
        lim.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};
#endif

// Each obstacle makes one step of the save fail; the previous file must stay
// whole, the state in memory must stay for the next save, and the store must
// say why the save failed.
TEST(StateSave, FailedStepsLeaveThePreviousFile) {
    struct Obstacle {
        const char* name;
        const char* reason;  // the start of last_save_error()
        std::function<void(const Store&)> set, clear;
    };
    std::vector<Obstacle> obstacles = {
        {"temporary file is a folder that is not empty", "",
         [](const Store& st) { std::filesystem::create_directories(fs_path(tmp(st) + "/inner")); },
         [](const Store& st) { std::filesystem::remove_all(fs_path(tmp(st))); }},
    };
#ifndef _WIN32
    std::optional<FileSizeLimit> limit;
    obstacles.push_back({"disk full while writing", "File too large: ",
                         [&](const Store&) { limit.emplace(20); }, [&](const Store&) { limit.reset(); }});
#endif
    for (const Obstacle& o : obstacles) {
        Store st(golden("state_empty.json"));
        state::AppState s = st.open();
        o.set(st);
        s.set_watched_key(state::norm(st.lib("a.mkv")), true);
        s.set_theme("dark");  // its own save fails the same way
        EXPECT_FALSE(s.save()) << o.name;
        ASSERT_TRUE(s.last_save_error()) << o.name;
        EXPECT_EQ(s.last_save_error()->rfind(o.reason, 0), 0u) << *s.last_save_error();
        EXPECT_NE(s.last_save_error()->find(tmp(st)), std::string::npos) << *s.last_save_error();
        EXPECT_EQ(read_bytes(st.file), golden("state_empty.json")) << o.name;
        EXPECT_TRUE(s.is_watched(st.lib("a.mkv")));
        o.clear(st);
        EXPECT_TRUE(s.save()) << o.name;
        EXPECT_EQ(s.last_save_error(), std::nullopt) << o.name;
        const state::AppState back = st.open();
        EXPECT_TRUE(back.is_watched(st.lib("a.mkv"))) << o.name;
        EXPECT_EQ(back.theme(), "dark");
        EXPECT_TRUE(broken_copies(st.dir).empty()) << o.name;
    }
}

// Whatever sits at state.tmp (left by a crash, or put there on purpose) is
// replaced, never written through, truncated or waited on.
TEST(StateSave, NothingAtTheTemporaryNameIsFollowed) {
    struct Entry {
        const char* name;
        std::function<bool(const Store&, const std::string& victim)> make;
    };
    const std::vector<Entry> entries = {
        {"a leftover file",
         [](const Store& st, const std::string&) { return (write_bytes(tmp(st), "{\"half"), true); }},
        {"an empty folder",
         [](const Store& st, const std::string&) {
             return std::filesystem::create_directory(fs_path(tmp(st)));
         }},
        {"a hard link",
         [](const Store& st, const std::string& victim) {
             std::error_code ec;
             std::filesystem::create_hard_link(fs_path(victim), fs_path(tmp(st)), ec);
             return !ec;
         }},
#ifndef _WIN32
        {"a link to a file",
         [](const Store& st, const std::string&) {
             return ::symlink("../victim.txt", tmp(st).c_str()) == 0;
         }},
        {"a link to nothing",
         [](const Store& st, const std::string&) {
             return ::symlink("../nothing.txt", tmp(st).c_str()) == 0;
         }},
        {"a link to a folder",
         [](const Store& st, const std::string&) { return ::symlink("..", tmp(st).c_str()) == 0; }},
        {"a pipe", [](const Store& st, const std::string&) { return ::mkfifo(tmp(st).c_str(), 0600) == 0; }},
#endif
    };
    for (const Entry& e : entries) {
        Store st(golden("state_empty.json"));
        const std::string victim = st.td.file("victim.txt", "not yours");
        ASSERT_TRUE(e.make(st, victim)) << e.name;
        state::AppState s = st.open();
        s.mark_watched(st.lib("a.mkv"));
        EXPECT_EQ(s.last_save_error(), std::nullopt) << e.name;
        EXPECT_EQ(read_bytes(victim), "not yours") << e.name;
        EXPECT_FALSE(exists(st.td.path("nothing.txt"))) << e.name;
        EXPECT_EQ(std::filesystem::symlink_status(fs_path(st.file)).type(),
                  std::filesystem::file_type::regular)
            << e.name;
        EXPECT_EQ(read_bytes(st.file), state::to_json(s, NL)) << e.name;
        std::error_code ec;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(fs_path(tmp(st)), ec)))
            << e.name;
    }
}

TEST(StateSave, ReadOnlyOrMissingHome) {
    TestDir td;
    const std::string blocker = td.file("not-a-folder", "x");
    state::set_home_for_testing(paths::join(blocker, "home", paths::native));
    EXPECT_EQ(state::STATE_DIR(),
              paths::join(paths::join(blocker, "home", paths::native), ".bramblestow", paths::native));
    EXPECT_EQ(state::STATE_FILE(), paths::join(state::STATE_DIR(), "state.json", paths::native));
    state::AppState s;
    EXPECT_EQ(s.state_dir(), state::STATE_DIR());
    EXPECT_EQ(s.load_outcome(), state::LoadOutcome::missing);
    s.mark_watched(td.path("a.mkv"));  // fails, and says where
    EXPECT_TRUE(s.is_watched(td.path("a.mkv")));
    ASSERT_TRUE(s.last_save_error());
    EXPECT_NE(s.last_save_error()->find(blocker), std::string::npos) << *s.last_save_error();
    EXPECT_FALSE(s.save());

    state::set_home_for_testing(td.dir("home"));
    state::AppState fresh;
    fresh.mark_watched(td.path("b.mkv"));
    EXPECT_TRUE(exists(paths::join(td.path("home/.bramblestow"), "state.json", paths::native)));

    const testing_support::PermissionsEnforced enforced;
    if (!enforced.active()) GTEST_SKIP() << "permissions are not enforced here";
    std::filesystem::permissions(fs_path(td.path("home/.bramblestow")),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const std::string before = read_bytes(fresh.state_file());
    fresh.mark_watched(td.path("c.mkv"));
    ASSERT_TRUE(fresh.last_save_error());
    EXPECT_EQ(*fresh.last_save_error(),
              "Permission denied: " + paths::join(td.path("home/.bramblestow"), "state.tmp", paths::native));
    EXPECT_FALSE(fresh.save());
    EXPECT_EQ(read_bytes(fresh.state_file()), before);
}
