// A Shows & Seasons rebuild with 50 watching shows of 8 seasons x 24
// episodes, whole and split into where its time goes: the existence test,
// the folder status walk (the icon), the season test (the label) and the
// widgets. Arg 0: nothing watched (each status walk settles at the first
// unwatched video); arg 1: every episode watched (each walk reads all).
// The window is shown: a rebuild reads the folders of the rows in view.
#include <QBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QTabWidget>
#include <QWidget>
#include <filesystem>
#include <memory>
#include <vector>

#include "bench_compare.h"
#include "bench_trees.h"
#include "bench_window.h"
#include "folder_rows.h"
#include "library.h"
#include "paths.h"

namespace {

struct Fixture {
    std::unique_ptr<MediaPlayerApp> app;
    std::vector<std::string> shows;     // the 50 watching shows
    std::vector<std::string> episodes;  // every video below them
};

void collect_videos(const std::string& dir, std::vector<std::string>& out) {
    const library::FolderListing l = library::list_folder(dir);
    for (const std::string& f : l.files) out.push_back(paths::join(dir, f, paths::native));
    for (const std::string& d : l.folders) collect_videos(paths::join(dir, d, paths::native), out);
}

// Never destroyed: its window must not outlive the QApplication of main(),
// and the process ends right after the run anyway.
Fixture* fixture() {
    static Fixture* fx = []() -> Fixture* {
        const std::string tree = bench_trees::tree("shows");
        if (tree.empty() || bench_window::fresh_home().empty()) return nullptr;
        auto* f = new Fixture;
        const std::string root = tree + "/Shows";
        const library::FolderListing l = library::list_folder(root);
        for (std::size_t i = 0; i < l.folders.size() && f->shows.size() < 50; ++i)
            f->shows.push_back(paths::join(root, l.folders[i], paths::native));
        for (const std::string& s : f->shows) collect_videos(s, f->episodes);
        f->app = std::make_unique<MediaPlayerApp>();
        f->app->session().store_for_testing().set_list_for_testing(state::AppState::List::watching, f->shows);
        // The tab shown, so that each refresh rebuilds it at once, and the
        // window, so that the rows in view are built and read.
        f->app->recent_panel().recent_nb()->setCurrentIndex(1);
        bench_window::show(*f->app);
        return f;
    }();
    return fx;
}

// Straight into the store: the rebuild is timed, not the session's announcements.
void set_watched(Fixture& f, bool all) {
    state::AppState& st = f.app->session().store_for_testing();
    const std::vector<std::string> keys(st.watched().begin(), st.watched().end());
    for (const std::string& k : keys) st.set_watched_key(k, false);
    if (all)
        for (const std::string& e : f.episodes) st.set_watched_key(state::norm(e), true);
}

// What the event loop does after a handler returns: deliver what the rebuild
// posted (polish and layout requests) and delete the old rows. Left undone,
// the queue of posted events grows and every iteration gets slower.
void settle() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

#define NEED_FIXTURE(state)                               \
    Fixture* fx = fixture();                              \
    if (!fx) return state.SkipWithError("no shows tree"); \
    set_watched(*fx, state.range(0) != 0)

namespace bc = bench_compare;

// With every episode watched each row's walk reads its whole show, as
// `find` over the 50 shows does.
void BM_ShowsSeasonsRebuild(benchmark::State& state) {
    const bool all = state.range(0) != 0;
    const std::string op =
        std::string("Shows & Seasons rebuild, 50 shows, ") + (all ? "all watched" : "none watched");
    if (bc::replay(state, op)) return;
    if (!fixture()) return bc::skip(state, op, "no shows tree");
    NEED_FIXTURE(state);
    const bc::Run rebuild = bc::timed([&] {
        fx->app->recent_panel()._refresh_folders();
        settle();
    });
    if (all) {
        std::vector<std::string> find{"find"};
        find.insert(find.end(), fx->shows.begin(), fx->shows.end());
        find.insert(find.end(), {"-type", "f", "-iname", "*.mkv"});
        bc::compare(state, op, rebuild, {{"find", bc::process(find)}});
    } else {
        bc::alone(state, op, rebuild);
    }
    auto* rows = static_cast<FolderRows*>(fx->app->recent_panel().fold_inner());
    state.counters["rows"] = rows->count();
    state.counters["built"] = static_cast<double>(rows->built_rows().size());
    state.counters["videos"] = static_cast<double>(fx->episodes.size());
}
BENCHMARK(BM_ShowsSeasonsRebuild)->Arg(0)->Arg(1)->Apply(bc::once);

void BM_Part_ExistenceTest(benchmark::State& state) {
    NEED_FIXTURE(state);
    for (auto _ : state)
        for (const std::string& s : fx->shows) {
            std::error_code ec;
            benchmark::DoNotOptimize(std::filesystem::is_directory(s, ec));
        }
}
BENCHMARK(BM_Part_ExistenceTest)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_Part_FolderStatusWalk(benchmark::State& state) {
    NEED_FIXTURE(state);
    for (auto _ : state)
        for (const std::string& s : fx->shows)
            benchmark::DoNotOptimize(library::folder_complete(s, fx->app->session().store()));
}
BENCHMARK(BM_Part_FolderStatusWalk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Part_SeasonTestAndLabel(benchmark::State& state) {
    NEED_FIXTURE(state);
    for (auto _ : state)
        for (const std::string& s : fx->shows) benchmark::DoNotOptimize(library::folder_label(s));
}
BENCHMARK(BM_Part_SeasonTestAndLabel)->Arg(0)->Unit(benchmark::kMillisecond);

// The same widgets a rebuild makes for 50 rows, made and destroyed, with no
// file-system work at all.
void BM_Part_Widgets(benchmark::State& state) {
    NEED_FIXTURE(state);
    QWidget parent;
    auto* column = new QVBoxLayout(&parent);
    const QPixmap icon = QPixmap::fromImage(fx->app->look().icon_watching());
    const QString text = QStringLiteral("Some Show (2019)");
    for (auto _ : state) {
        std::vector<QWidget*> rows;
        for (std::size_t i = 0; i < fx->shows.size(); ++i) {
            auto* row = new QWidget(&parent);
            auto* lay = new QHBoxLayout(row);
            lay->setContentsMargins(2, 1, 2, 1);
            auto* ic = new QLabel(row);
            ic->setPixmap(icon);
            ic->setCursor(Qt::PointingHandCursor);
            auto* name = new QLabel(text, row);
            name->setCursor(Qt::PointingHandCursor);
            name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            lay->addSpacing(4);
            lay->addWidget(ic);
            lay->addSpacing(4);
            lay->addWidget(name, 1);
            column->addWidget(row);
            rows.push_back(row);
        }
        for (QWidget* w : rows) {
            column->removeWidget(w);
            w->hide();
            w->deleteLater();
        }
        settle();
    }
}
BENCHMARK(BM_Part_Widgets)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_window::run(argc, argv); }
