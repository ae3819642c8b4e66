// The refresh after a play in the Shows library (200 shows x 8 seasons x 24
// episodes) when the root and 20 shows below it are watching folders: the
// file row, every ancestor row and both Recently Watched tabs, as the
// session's announcements of the play bring them. Also each announcement
// alone, to show where the time goes.
#include <QTreeView>
#include <algorithm>
#include <filesystem>
#include <vector>

#include "bench_compare.h"
#include "bench_trees.h"
#include "bench_window.h"
#include "folder_watch.h"
#include "library.h"
#include "paths.h"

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
        const std::string season = paths::dirname(l.played, paths::native);
        for (const std::string& p : {l.root, paths::dirname(season, paths::native), season})
            app.tree().expand(app.tree().tree_model().index_of(state::norm(p)));
        if (all_watched) {
            for (const auto& e : fs::recursive_directory_iterator(l.root))
                if (e.is_regular_file() && library::is_video(e.path().filename().string()))
                    st.set_watched_key(state::norm(e.path().string()), true);
        }
        // What the play itself records before the refresh.
        st.mark_watched(l.played);
        st.add_recent(l.played);
        st.add_watching(season);
        ok = bench_window::show(app) && app.tree().tree_model().exists(state::norm(l.played));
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
    bc::alone(state, op, bc::timed([&] {
                  if (which == 0) st.mark_watched(path);
                  if (which == 1) st.add_recent(path);
                  if (which == 2) st.add_watching(season);
              }));
}
void BM_PlaySave_Watched(benchmark::State& state) { play_save(state, 0); }
void BM_PlaySave_Recent(benchmark::State& state) { play_save(state, 1); }
void BM_PlaySave_Watching(benchmark::State& state) { play_save(state, 2); }
BENCHMARK(BM_PlaySave_Watched)->Apply(bc::once);
BENCHMARK(BM_PlaySave_Recent)->Apply(bc::once);
BENCHMARK(BM_PlaySave_Watching)->Apply(bc::once);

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
