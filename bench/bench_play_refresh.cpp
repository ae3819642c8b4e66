// The refresh after a play in the Shows library (200 shows x 8 seasons x 24
// episodes) when the root and 20 shows below it are watching folders: the
// file row, every ancestor row and both Recently Watched tabs, as the
// session's announcements of the play bring them. Also each announcement
// alone, to show where the time goes, and the whole of a play by Return as
// the user meets it, from the key to the event loop's next wait.
#include <sys/stat.h>

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QKeyEvent>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "bench_compare.h"
#include "bench_trees.h"
#include "bench_window.h"
#include "folder_watch.h"
#include "library.h"
#include "paths.h"
#include "vlc_launcher.h"

namespace {

namespace fs = std::filesystem;

struct Library {
    std::string root;
    std::vector<std::string> shows;   // sorted
    std::string played;               // first episode of the first show's first season
    std::vector<std::string> recent;  // 50 episodes in 10 seasons
};

const Library& library_tree() {
    static const Library lib = [] {
        Library l;
        const std::string t = bench_trees::tree("shows");
        if (t.empty()) return l;
        l.root = t + "/Shows";
        for (const auto& e : fs::directory_iterator(l.root))
            if (e.is_directory()) l.shows.push_back(e.path().string());
        std::sort(l.shows.begin(), l.shows.end());
        for (int s = 0; s < 10 && s < static_cast<int>(l.shows.size()); ++s) {
            std::vector<std::string> seasons;
            for (const auto& e : fs::directory_iterator(l.shows[s]))
                if (e.is_directory()) seasons.push_back(e.path().string());
            std::sort(seasons.begin(), seasons.end());
            if (seasons.empty()) continue;
            auto listing = library::list_folder(seasons.front());
            for (int i = 0; i < 5 && i < static_cast<int>(listing.files.size()); ++i)
                l.recent.push_back(seasons.front() + "/" + listing.files[i]);
        }
        if (!l.recent.empty()) l.played = l.recent.front();
        return l;
    }();
    return lib;
}

// The window with the library root, its first show and season listed.
struct Scene {
    std::string home = bench_window::fresh_home();
    BenchApp app;
    bool ok = false;

    // all_watched: every video of the library watched beforehand, so no
    // status scan can stop early (the worst case: a finished library).
    explicit Scene(bool all_watched = false) {
        const Library& l = library_tree();
        if (l.played.empty()) return;
        // Straight into the store: nothing is announced before the timed refresh.
        state::AppState& st = app.session().store_for_testing();
        st.add_root(l.root);
        for (auto it = l.recent.rbegin(); it != l.recent.rend(); ++it) st.add_recent(*it);
        for (int i = 19; i >= 0; --i) st.add_watching(l.shows[i]);
        st.add_watching(l.root);
        app.tree().tree_model().insert_root(l.root);
        if (all_watched) {
            for (const auto& e : fs::recursive_directory_iterator(l.root))
                if (e.is_regular_file() && library::is_video(e.path().filename().string()))
                    st.set_watched_key(state::norm(e.path().string()), true);
        }
        // What the play itself records before the refresh.
        st.mark_watched(l.played);
        st.add_recent(l.played);
        const std::string season = paths::dirname(l.played, paths::native);
        st.add_watching(season);
        if (!bench_window::show(app)) return;
        // Each level's rows come from its listing, read beside the window.
        for (const std::string& p : {l.root, paths::dirname(season, paths::native), season, l.played}) {
            for (int i = 0; i < 2000 && !app.tree().tree_model().exists(state::norm(p)); ++i)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (p != l.played) app.tree().expand(app.tree().tree_model().index_of(state::norm(p)));
        }
        ok = app.tree().tree_model().exists(state::norm(l.played));
    }
    ~Scene() {
        std::error_code ec;
        fs::remove_all(home, ec);
    }
};

namespace bc = bench_compare;

// The two announcements of a play, each alone: the flag brings the file row,
// its ancestor rows and Shows & Seasons (marked stale, not being shown); the
// list brings Episodes.
void announce_watched(BenchApp& app) {
    static const std::string key = state::norm(library_tree().played);
    emit app.session().watched_changed({key}, {});
}
void announce_recent(BenchApp& app) { emit app.session().recent_changed(); }

// What record_play announces once its records are written (its season is
// first among the watching folders already, so no watching change), against
// `find` walking the library for its videos, as a status scan of the root does.
void refresh_after_play(benchmark::State& state, const std::string& op, Scene& s, bc::Aim aim) {
    const bc::Run refresh = bc::timed([&] {
        LibrarySession::Scope memo(s.app.session());  // as record_play holds it
        announce_watched(s.app);
        announce_recent(s.app);
    });
    bc::compare(state, op, refresh,
                {{"find", bc::process({"find", library_tree().root, "-type", "f", "-iname", "*.mkv"}), aim}});
}

void BM_RefreshAfterPlay(benchmark::State& state) {
    const char* op = "Refresh after a play";
    if (bc::replay(state, op)) return;
    Scene s;
    if (!s.ok) return bc::skip(state, op, "no tree");
    refresh_after_play(state, op, s, {});
}
BENCHMARK(BM_RefreshAfterPlay)->Apply(bc::once);

void BM_RefreshAfterPlay_AllWatched(benchmark::State& state) {
    const char* op = "Refresh after a play, everything watched";
    if (bc::replay(state, op)) return;
    Scene s(true);
    if (!s.ok) return bc::skip(state, op, "no tree");
    refresh_after_play(state, op, s, bc::at_most(0.001));
}
BENCHMARK(BM_RefreshAfterPlay_AllWatched)->Apply(bc::once);

// Every folder covered by the folder watcher: no stamp is checked.
struct EveryFolder : library::WatchCoverage {
    bool covers(const std::string&) const override { return true; }
};

void BM_RefreshAfterPlay_AllWatched_Watched(benchmark::State& state) {
    const char* op = "Refresh after a play, everything watched, every folder watched";
    if (bc::replay(state, op)) return;
    Scene s(true);
    if (!s.ok) return bc::skip(state, op, "no tree");
    static const EveryFolder every;
    s.app.session().icons().set_coverage(&every);
    refresh_after_play(state, op, s, bc::at_most(0.001));
}
BENCHMARK(BM_RefreshAfterPlay_AllWatched_Watched)->Apply(bc::once);

// Every save asked for written, where the saves are written in the background.
void saves_written(LibrarySession& session) {
    [](auto& s) {
        if constexpr (requires { s.wait_for_saves(); }) s.wait_for_saves();
    }(session);
}

// The three saves a play makes before its refresh, each alone: the state
// file holds the 38,400 watched episodes.
void play_save(benchmark::State& state, int which) {
    static const char* const ops[] = {"A play's save 1 of 3: the episode marked watched",
                                      "A play's save 2 of 3: the episode first in Recently Watched",
                                      "A play's save 3 of 3: its season first in Shows & Seasons"};
    const char* op = ops[which];
    if (bc::replay(state, op)) return;
    Scene s(true);
    if (!s.ok) return bc::skip(state, op, "no tree");
    state::AppState& st = s.app.session().store_for_testing();
    const std::string path = library_tree().played;
    const std::string season = paths::dirname(path, paths::native);
    // Where the saves are written in the background, the time is what the
    // window's thread spends; each round starts once the last one is written.
    bc::alone(state, op, [&]() -> bc::Sample {
        saves_written(s.app.session());
        const double t0 = bc::now();
        if (which == 0) st.mark_watched(path);
        if (which == 1) st.add_recent(path);
        if (which == 2) st.add_watching(season);
        return {bc::now() - t0};
    });
}
// The three together until the last is on the disk, wherever they are written.
void BM_PlaySaves_Written(benchmark::State& state) {
    const char* op = "A play's three saves, until written";
    if (bc::replay(state, op)) return;
    Scene s(true);
    if (!s.ok) return bc::skip(state, op, "no tree");
    state::AppState& st = s.app.session().store_for_testing();
    const std::string path = library_tree().played;
    bc::alone(state, op, [&]() -> bc::Sample {
        saves_written(s.app.session());
        const double t0 = bc::now();
        st.mark_watched(path);
        st.add_recent(path);
        st.add_watching(paths::dirname(path, paths::native));
        saves_written(s.app.session());
        return {bc::now() - t0};
    });
}
BENCHMARK(BM_PlaySaves_Written)->Apply(bc::once);

void BM_PlaySave_Watched(benchmark::State& state) { play_save(state, 0); }
void BM_PlaySave_Recent(benchmark::State& state) { play_save(state, 1); }
void BM_PlaySave_Watching(benchmark::State& state) { play_save(state, 2); }
BENCHMARK(BM_PlaySave_Watched)->Apply(bc::once);
BENCHMARK(BM_PlaySave_Recent)->Apply(bc::once);
BENCHMARK(BM_PlaySave_Watching)->Apply(bc::once);

// A player that exits at once, first on PATH and the only one found, for
// the life of this object.
class StandInPlayer {
public:
    explicit StandInPlayer(const std::string& dir) {
        const std::string bin = dir + "/bin";
        fs::create_directories(bin);
        std::ofstream(bin + "/vlc") << "#!/bin/sh\nexit 0\n";
        ::chmod((bin + "/vlc").c_str(), 0755);
        const char* path = std::getenv("PATH");
        old_path_ = path ? path : "/usr/bin:/bin";
        ::setenv("PATH", (bin + ":" + old_path_).c_str(), 1);
        vlc_launcher::set_fixed_locations_for_testing(std::vector<std::string>{});
    }
    ~StandInPlayer() {
        ::setenv("PATH", old_path_.c_str(), 1);
        vlc_launcher::set_fixed_locations_for_testing(std::nullopt);
    }

private:
    std::string old_path_;
};

// Return on the played episode's row: the key event sent to the tree, and
// the time until the event loop next waits, the player started, the play
// recorded and saved (or its saves handed on) and every refresh painted.
bc::Run return_to_idle(Scene& s) {
    return [&s]() -> bc::Sample {
        QTreeView& tree = s.app.tree();
        tree.setFocus();
        tree.setCurrentIndex(s.app.tree().tree_model().index_of(state::norm(library_tree().played)));
        saves_written(s.app.session());
        QCoreApplication::processEvents();
        double t0 = 0, t1 = 0;
        QEventLoop loop;
        QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &loop,
                         [&] {
                             if (t0 == 0 || t1 != 0) return;
                             t1 = bc::now();
                             loop.quit();
                         });
        QTimer::singleShot(0, &loop, [&] {
            const double start = bc::now();
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
            QCoreApplication::sendEvent(&tree, &press);
            QCoreApplication::sendEvent(&tree, &release);
            t0 = start;
        });
        loop.exec();
        saves_written(s.app.session());  // the next round starts on a quiet disk
        return {t1 - t0};
    };
}

void play_by_return(benchmark::State& state, const char* op, bool all_watched) {
    if (bc::replay(state, op)) return;
    Scene s(all_watched);
    if (!s.ok) return bc::skip(state, op, "no tree");
    const StandInPlayer player(s.home);
    bc::alone(state, op, return_to_idle(s), bc::at_most(0.010));
}
void BM_PlayByReturn(benchmark::State& state) {
    play_by_return(state, "Return on an episode, key to idle", false);
}
void BM_PlayByReturn_AllWatched(benchmark::State& state) {
    play_by_return(state, "Return on an episode, key to idle, everything watched", true);
}
BENCHMARK(BM_PlayByReturn)->Apply(bc::once);
BENCHMARK(BM_PlayByReturn_AllWatched)->Apply(bc::once);

// The parts of the refresh with every folder watched.
void BM_RefreshAncestors_AllWatched_Watched(benchmark::State& state) {
    Scene s(true);
    if (!s.ok) return state.SkipWithError("no tree");
    static const EveryFolder every;
    s.app.session().icons().set_coverage(&every);
    for (auto _ : state) {
        LibrarySession::Scope memo(s.app.session());
        announce_watched(s.app);
    }
}
BENCHMARK(BM_RefreshAncestors_AllWatched_Watched)->Unit(benchmark::kMillisecond);

void BM_RefreshRecent_AllWatched_Watched(benchmark::State& state) {
    Scene s(true);
    if (!s.ok) return state.SkipWithError("no tree");
    static const EveryFolder every;
    s.app.session().icons().set_coverage(&every);
    for (auto _ : state) {
        LibrarySession::Scope memo(s.app.session());
        announce_recent(s.app);
    }
}
BENCHMARK(BM_RefreshRecent_AllWatched_Watched)->Unit(benchmark::kMillisecond);

// As a run of plays has it: each refresh finds another entry moved to the
// top of Recently Watched (the store's list changed in place, unsaved).
void BM_RefreshRecent_AllWatched_Watched_Moved(benchmark::State& state) {
    Scene s(true);
    if (!s.ok) return state.SkipWithError("no tree");
    static const EveryFolder every;
    s.app.session().icons().set_coverage(&every);
    state::AppState& st = s.app.session().store_for_testing();
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::string> recent = st.recent();
        std::rotate(recent.begin(), recent.end() - 1, recent.end());
        st.set_list_for_testing(state::AppState::List::recent, std::move(recent));
        state.ResumeTiming();
        LibrarySession::Scope memo(s.app.session());
        announce_recent(s.app);
    }
}
BENCHMARK(BM_RefreshRecent_AllWatched_Watched_Moved)->Unit(benchmark::kMillisecond);

void BM_RefreshAncestors_AllWatched(benchmark::State& state) {
    Scene s(true);
    if (!s.ok) return state.SkipWithError("no tree");
    for (auto _ : state) announce_watched(s.app);
}
BENCHMARK(BM_RefreshAncestors_AllWatched)->Unit(benchmark::kMillisecond);

void BM_RefreshRecent_AllWatched(benchmark::State& state) {
    Scene s(true);
    if (!s.ok) return state.SkipWithError("no tree");
    for (auto _ : state) announce_recent(s.app);
}
BENCHMARK(BM_RefreshRecent_AllWatched)->Unit(benchmark::kMillisecond);

void BM_RootFolderStatus_AllWatched(benchmark::State& state) {
    Scene s(true);
    if (!s.ok) return state.SkipWithError("no tree");
    for (auto _ : state)
        benchmark::DoNotOptimize(library::folder_complete(library_tree().root, s.app.session().store()));
}
BENCHMARK(BM_RootFolderStatus_AllWatched)->Unit(benchmark::kMillisecond);

void BM_RefreshAncestorsOnly(benchmark::State& state) {
    Scene s;
    if (!s.ok) return state.SkipWithError("no tree");
    for (auto _ : state) announce_watched(s.app);
}
BENCHMARK(BM_RefreshAncestorsOnly)->Unit(benchmark::kMillisecond);

void BM_RefreshRecentOnly(benchmark::State& state) {
    Scene s;
    if (!s.ok) return state.SkipWithError("no tree");
    for (auto _ : state) announce_recent(s.app);
}
BENCHMARK(BM_RefreshRecentOnly)->Unit(benchmark::kMillisecond);

// One complete-test of the watching root: the walk of the whole library.
void BM_RootFolderStatus(benchmark::State& state) {
    Scene s;
    if (!s.ok) return state.SkipWithError("no tree");
    for (auto _ : state)
        benchmark::DoNotOptimize(library::folder_complete(library_tree().root, s.app.session().store()));
}
BENCHMARK(BM_RootFolderStatus)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_window::run(argc, argv); }
