// Random changes of the disk and of the watched flags, and after each one the
// whole tree compared with a fresh reading of the disk: every listed
// folder's rows, every row's icon, every folder row's count. Run with live
// events, with no events at all (the window is activated after each step),
// with every batch of events lost, and with every read of the disk
// answering late, with live events and with every batch lost. With every
// answer late and live events, no folder ever shows an icon a change made
// wrong meanwhile.
#include <sys/stat.h>

#include <QCoreApplication>
#include <QEvent>
#include <QItemSelectionModel>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>

#include "bulk_marking.h"
#include "disk_work.h"
#include "harness.h"
#include "paths.h"
#include "watch_settle.h"

namespace {

namespace fs = std::filesystem;
using Kind = LibraryModel::Kind;
using Icon = LibraryModel::Icon;

const char* const FOLDER_NAMES[] = {"Season 1", "season 2", "Season 10", "Extras", "A", "a", "b"};
const char* const FILE_NAMES[] = {"e1.mkv", "E2.MKV",    "e3.mp4", "ep.avi",
                                  "b.mkv",  "notes.txt", ".mkv",   "x.mkv.part"};

enum class Mode { live, no_events, lost_events, late, late_lost_events };

bool is_late(Mode m) { return m == Mode::late || m == Mode::late_lost_events; }

// Until every count asked for has come in, and what shows them has asked
// again.
void settle_counts() {
    for (int quiet = 0, i = 0; quiet < 3 && i < 100000; ++i) {
        QCoreApplication::processEvents();
        quiet = disk::busy() == 0 ? quiet + 1 : 0;
    }
}

class RandomWatchTest : public AppTest, public ::testing::WithParamInterface<Mode> {
protected:
    std::mt19937 rng{20261221};

    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
    template <class T>
    const T& pick(const std::vector<T>& v) {
        return v[pick(v.size())];
    }

    // The library as built before the window starts: shows, seasons,
    // episodes and a few deeper folders, a few hundred folders in all.
    void build_library() {
        for (int s = 0; s < 12; ++s) {
            const std::string show = "lib/Show " + std::to_string(s);
            for (int n = 0; n < 4; ++n) {
                const std::string season = show + "/" + FOLDER_NAMES[pick(3)] + " " + std::to_string(n);
                mkdir(season);
                for (std::size_t e = pick(4); e > 0; --e) touch(season + "/" + FILE_NAMES[pick(5)]);
                if (pick(3) == 0) mkdir(season + "/Extras/" + FOLDER_NAMES[pick(7)]);
                if (pick(4) == 0) touch(season + "/" + FILE_NAMES[5 + pick(3)]);
            }
        }
    }

    // Real folders below lib (links not followed), lib itself first.
    std::vector<std::string> disk_folders() const {
        std::vector<std::string> out{path("lib")};
        std::error_code ec;
        for (fs::recursive_directory_iterator it(path("lib"), ec), end; !ec && it != end; it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec)) out.push_back(it->path().string());
        return out;
    }
    std::vector<std::string> disk_files() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(path("lib"), ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file(ec) && !it->is_symlink(ec)) out.push_back(it->path().string());
        return out;
    }
    std::vector<std::string> rows_of_kind(Kind kind) const {
        std::vector<std::string> out;
        for (const std::string& id : all_ids())
            if (model().node_type(id) == kind) out.push_back(id);
        return out;
    }
    // Links are taken away with the folder they lead to, before it goes or
    // is renamed: a link whose folder comes back later changes nothing that
    // the disk reports (nor any stamp), so only a rebuild would show it.
    void unlink_links_into(const std::string& folder) const {
        std::vector<std::string> gone;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(path("lib"), ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->is_symlink(ec)) continue;
            const std::string target = fs::read_symlink(it->path(), ec).string();
            if (target == folder || target.compare(0, folder.size() + 1, folder + "/") == 0)
                gone.push_back(it->path().string());
        }
        for (const std::string& link : gone) fs::remove(link, ec);
    }
    bool is_root(const std::string& p) const {
        for (const std::string& r : app->session().store().roots())
            if (state::norm(r) == state::norm(p)) return true;
        return false;
    }

    // One random change; returns what it did, for the trace.
    std::string step() {
        const std::vector<std::string> folders = disk_folders();
        const std::string& where = pick(folders);
        std::error_code ec;
        switch (pick(14)) {
            case 0:
            case 1: {
                const std::string f = where + "/" + FILE_NAMES[pick(std::size(FILE_NAMES))];
                touch(f.substr(root.size() + 1));
                return "create file " + f;
            }
            case 2: {
                const std::string f = where + "/" + FOLDER_NAMES[pick(std::size(FOLDER_NAMES))];
                fs::create_directories(f, ec);
                if (pick(2) == 0) touch(f.substr(root.size() + 1) + "/" + FILE_NAMES[pick(5)]);
                return "create folder " + f;
            }
            case 3: {
                const std::vector<std::string> files = disk_files();
                if (files.empty()) return "no file to delete";
                const std::string& f = pick(files);
                fs::remove(f, ec);
                return "delete file " + f;
            }
            case 4: {
                const std::vector<std::string> files = disk_files();
                if (files.empty()) return "no file to rename";
                const std::string& f = pick(files);
                const std::string to = pick(folders) + "/" + FILE_NAMES[pick(std::size(FILE_NAMES))];
                fs::rename(f, to, ec);
                return "move file " + f + " to " + to;
            }
            case 5: {
                if (is_root(where)) return "no folder to delete";
                unlink_links_into(where);
                fs::remove_all(where, ec);
                return "delete folder " + where;
            }
            case 6: {
                // Renamed within its parent: no folder moves below itself.
                if (is_root(where)) return "no folder to rename";
                unlink_links_into(where);
                const std::string to = paths::dirname(where, paths::native) + "/" +
                                       FOLDER_NAMES[pick(std::size(FOLDER_NAMES))] + std::to_string(pick(3));
                fs::rename(where, to, ec);
                return "rename folder " + where + " to " + to;
            }
            case 7: {
                const std::string at = where + "/link" + std::to_string(pick(3));
                const std::string& target = pick(folders);
                // A link to a folder above it would make the tree endless.
                if (at.compare(0, target.size() + 1, target + "/") == 0) return "no link";
                fs::create_directory_symlink(target, at, ec);
                return "link " + at + " to " + target;
            }
            case 8: {
                const std::vector<std::string> files = rows_of_kind(Kind::file);
                if (files.empty()) return "no file row";
                const std::string& id = pick(files);
                const bool on = pick(2) == 0;
                app->_set_watched(*model().node_path(id), on);
                return std::string(on ? "mark " : "clear ") + id;
            }
            case 9: {
                const std::vector<std::string> rows = rows_of_kind(Kind::folder);
                const std::string& id = pick(rows);
                const bool on = pick(2) == 0;
                // Half of them with the walk past the budget.
                const bool late = pick(2) == 0;
                if (late) disk::set_budget_for_testing(std::chrono::milliseconds(0));
                app->_mark_subtree(*model().node_path(id), on);
                disk::set_budget_for_testing(is_late(GetParam()) ? std::chrono::milliseconds(0)
                                                                 : std::chrono::milliseconds(60000));
                while (app->marking().busy() || disk::busy() > 0)
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                // Every video row below it shows the mark asked for.
                for (std::vector<std::string> todo = model().children(id); !todo.empty();) {
                    const std::string row = std::move(todo.back());
                    todo.pop_back();
                    for (std::string& c : model().children(row)) todo.push_back(std::move(c));
                    if (model().node_type(row) == Kind::file &&
                        icon_of(row) != (on ? Icon::watched : Icon::unwatched))
                        ADD_FAILURE() << (on ? "not marked: " : "not cleared: ") << row;
                }
                return std::string(on ? "mark all below " : "clear all below ") + id + (late ? ", late" : "");
            }
            case 10: {
                const std::vector<std::string> files = rows_of_kind(Kind::file);
                if (files.empty()) return "no file to play";
                const std::string& id = pick(files);
                app->_play_path(*model().node_path(id));
                return "play " + id;
            }
            case 11: {
                const std::vector<std::string> rows = rows_of_kind(Kind::folder);
                const std::string& id = pick(rows);
                const bool on = pick(3) != 0;
                app->_set_watching(*model().node_path(id), on);
                return std::string(on ? "watching " : "not watching ") + id;
            }
            default: {
                // Lists a folder row, as opening it does.
                const std::vector<std::string> rows = rows_of_kind(Kind::folder);
                const std::string& id = pick(rows);
                app->tree().expand(model().index_of(id));
                return "open " + id;
            }
        }
    }

    // Everything the tree shows, against the disk read afresh.
    // The icon a folder row should show now.
    Icon want_icon(const std::string& p) const {
        const state::AppState& st = app->session().store();
        if (!st.is_watching(p)) return Icon::none;
        const library::FolderStatus s = library::folder_status(p, st);
        return s.has_video && s.all_watched ? Icon::watched : Icon::watching;
    }

    // While counts are late: a folder shows its icon or none, never another.
    void expect_no_wrong_icon(const std::string& what) {
        for (const std::string& id : rows_of_kind(Kind::folder)) {
            const Icon shown = icon_of(id);
            if (shown == Icon::none) continue;
            ASSERT_EQ(shown, want_icon(*model().node_path(id))) << what << "\n" << id;
        }
    }

    void expect_tree_matches_disk(const std::string& what) {
        const state::AppState& st = app->session().store();
        if (is_late(GetParam())) {
            // Every count asked for once, and in.
            for (const std::string& id : rows_of_kind(Kind::folder))
                (void)app->session().icons().progress(*model().node_path(id));
            settle_counts();
        }
        for (const std::string& id : all_ids()) {
            const std::optional<Kind> kind = model().node_type(id);
            if (kind == Kind::placeholder) continue;
            const std::string p = model().node_path(id).value_or("");
            if (kind == Kind::file) {
                // Its own flag, or that of the same video in its folder's real place.
                const std::string home =
                    state::norm(library::Homes(st.roots()).key_of(paths::dirname(p, paths::native)) + "/" +
                                paths::basename(p, paths::native));
                const bool on = st.is_watched(p) || st.is_watched_key(home);
                ASSERT_EQ(icon_of(id), on ? Icon::watched : Icon::unwatched) << what << "\n" << id;
                continue;
            }
            ASSERT_EQ(icon_of(id), want_icon(p)) << what << "\n" << id;
            ASSERT_EQ(app->session().icons().progress(p), library::folder_progress(p, st)) << what << "\n"
                                                                                           << id;
            if (!model().loaded(id)) {
                ASSERT_EQ(row_ids(id), std::vector<std::string>{id + DUMMY_SUFFIX}) << what << "\n" << id;
                continue;
            }
            std::vector<std::string> ids;
            std::vector<QString> texts;
            const library::FolderListing listing = library::list_folder(p);
            for (const auto* group : {&listing.folders, &listing.files})
                for (const std::string& name : *group) {
                    const std::string k = state::norm(p + "/" + name);
                    if (model().exists(k) && model().parent_id(k) != id) continue;  // shown elsewhere
                    ids.push_back(k);
                    texts.push_back((group == &listing.files ? QString(" ") : QString("  ")) +
                                    QString::fromStdString(name));
                }
            ASSERT_EQ(row_ids(id), ids) << what << "\n" << id;
            ASSERT_EQ(row_texts(id), texts) << what << "\n" << id;
        }
    }
};

TEST_P(RandomWatchTest, TheTreeAlwaysEqualsAFreshReadingOfTheDisk) {
    const Mode mode = GetParam();
    build_library();
    if (mode == Mode::no_events) ::setenv("KINOLOOM_NO_INOTIFY", "1", 1);
    make_app();
    ::unsetenv("KINOLOOM_NO_INOTIFY");
    if (mode == Mode::late || mode == Mode::late_lost_events)
        disk::set_budget_for_testing(std::chrono::milliseconds(0));
    app->session().set_relist_interval(0);  // the order of things, not their pace
    app->session().folder_watcher().simulate_overflow(mode == Mode::lost_events ||
                                                      mode == Mode::late_lost_events);
    for (const char* r : {"lib", "lib/Show 3"}) {  // the second one is also found inside the first
        app->session().add_root(path(r));
    }
    app->tree().expand(model().index_of(key("lib")));
    for (int i = 0; i < 4; ++i)
        app->_set_watching(*model().node_path(pick(rows_of_kind(Kind::folder))), true);

    std::vector<std::string> trace;
    for (int i = 0; i < 900; ++i) {
        trace.push_back(step());
        if (trace.size() > 12) trace.erase(trace.begin());
        settle(*app);
        if (mode == Mode::late) {
            std::ostringstream what;
            what << "late, step " << i << ": " << trace.back();
            expect_no_wrong_icon(what.str());
            if (HasFatalFailure()) return;
        }
        if (is_late(mode)) settle_counts();
        if (mode == Mode::no_events) {
            QEvent activate(QEvent::WindowActivate);
            QCoreApplication::sendEvent(app.get(), &activate);
        }
        std::ostringstream what;
        what << "step " << i << ", the last ones:";
        for (const std::string& t : trace) what << "\n  " << t;
        expect_tree_matches_disk(what.str());
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, RandomWatchTest,
                         ::testing::Values(Mode::live, Mode::no_events, Mode::lost_events, Mode::late,
                                           Mode::late_lost_events),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             switch (info.param) {
                                 case Mode::live:
                                     return std::string("Live");
                                 case Mode::no_events:
                                     return std::string("NoEvents");
                                 case Mode::late:
                                     return std::string("Late");
                                 case Mode::late_lost_events:
                                     return std::string("LateLostEvents");
                                 default:
                                     return std::string("LostEvents");
                             }
                         });

}  // namespace
