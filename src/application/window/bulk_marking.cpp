#include "bulk_marking.h"

#include <QTimer>
#include <algorithm>
#include <chrono>

#include "guarded.h"
#include "library_session.h"
#include "path_text.h"
#include "paths.h"
#include "state.h"
#include "status_bar.h"

namespace {

// At most ten updates a second.
constexpr int PROGRESS_MS = 100;
// The rows of a late walk go in a slice of the event loop at a time, and
// so do those of a walk that found more than this many.
constexpr std::chrono::milliseconds SLICE{15};
constexpr std::size_t FEW_ROWS = 5000;

// The same folder, or one inside the other (keys).
bool overlap(const std::string& a, const std::string& b) {
    const auto inside = [](const std::string& key, const std::string& top) {
        if (top.empty() || key.size() <= top.size() || key.compare(0, top.size(), top) != 0) return false;
        const char sep = paths::separator(paths::native);
        return top.back() == sep || key[top.size()] == sep;
    };
    return a == b || inside(a, b) || inside(b, a);
}

}  // namespace

BulkMarking::BulkMarking(LibrarySession& session, LibraryModel& model, StatusBar& status, QObject* parent)
    : QObject(parent),
      session_(session),
      model_(model),
      status_(status),
      progress_timer_(new QTimer(this)),
      show_timer_(new QTimer(this)) {
    progress_timer_->setInterval(PROGRESS_MS);
    connect(progress_timer_, &QTimer::timeout, this, [this] { guarded([&] { show_progress(); }); });
    show_timer_->setSingleShot(true);
    connect(show_timer_, &QTimer::timeout, this, [this] { guarded([&] { show_some(); }); });
}

void BulkMarking::mark(const std::string& folder, bool watched) {
    const std::string key = state::norm(folder);
    // A message that replaced the progress text gives way to a new marking.
    if (!shown_.isEmpty() && status_.message() != shown_) shown_.clear();
    for (auto it = marks_.begin(); it != marks_.end();) {
        if (it->key != key || it->below) {
            ++it;
            continue;
        }
        it->job.cancel();
        it = marks_.erase(it);
    }
    Mark m;
    m.folder = folder;
    m.key = key;
    m.watched = watched;
    marks_.push_back(std::move(m));
    start_ready();
    show_progress();
}

void BulkMarking::start_ready() {
    for (auto it = marks_.begin(); it != marks_.end(); ++it) {
        if (it->started) continue;
        if (std::any_of(marks_.begin(), it, [&](const Mark& e) { return overlap(e.key, it->key); })) continue;
        start(it);
        // One done at once may have let others start: look again.
        return start_ready();
    }
}

void BulkMarking::start(Marks::iterator m) {
    m->started = true;
    // The walk works on a copy of the rows as they are now.
    auto work = [walk = model_.walk_below(m->key), found = m->found](const disk::Cancel& cancel) {
        return walk(cancel, *found);
    };
    // The iterator stays valid while the marking is in the list; one
    // cancelled and taken out is never answered.
    auto late = [this, m](LibraryModel::Below below) { walked(m, std::move(below), true); };
    if (std::optional<LibraryModel::Below> below = disk::run(this, std::move(work), late, &m->job))
        walked(m, std::move(*below), false);
}

void BulkMarking::walked(Marks::iterator m, LibraryModel::Below below, bool late) {
    m->below = std::move(below);
    LibraryModel::Below& b = *m->below;
    show_progress();
    std::size_t rows = 0;
    for (const LibraryModel::Below::Listed& l : b.listed)
        rows += l.read.listing.folders.size() + l.read.listing.files.size();
    if (!late && rows <= FEW_ROWS) {
        // As it always was: everything in this pass.
        mark_now(*m);
        session_.finish_mark();
        LibrarySession::Scope memo(session_);
        model_.show_below(b, std::nullopt);
        show_some();
        return;
    }
    // The wait for the walk took this pass: the flags are set in the next ones.
    if (late) mark_now(*m);
    show_timer_->start(0);
}

void BulkMarking::mark_now(Mark& m) {
    m.marked = true;
    // Marked before the rows go in: they are born with their marks, and the
    // tree refreshes only the rows it had. A walk that could not read all of
    // the folder marks nothing.
    if (m.below->lost.empty()) session_.begin_mark(m.folder, std::move(m.below->files), m.watched);
}

void BulkMarking::show_some() {
    const auto until = std::chrono::steady_clock::now() + SLICE;
    for (auto it = marks_.begin(); it != marks_.end();) {
        if (!it->below) {
            ++it;
            continue;
        }
        if (!it->marked) mark_now(*it);
        // Its flags first, then its rows.
        auto now = std::chrono::steady_clock::now();
        if (now >= until || !session_.mark_step(until - now)) break;
        now = std::chrono::steady_clock::now();
        if (now >= until) break;
        bool done = false;
        {
            LibrarySession::Scope memo(session_);
            done = model_.show_below(*it->below, until - now);
        }
        if (!done) break;
        // Part of the folder could not be read: marking the rest would pass
        // for the whole folder.
        if (!it->below->lost.empty())
            status_.set_message(QStringLiteral("Nothing was marked: ") + to_qstring(it->below->lost));
        marks_.erase(it);
        start_ready();
        it = marks_.begin();  // the list may have changed
    }
    if (std::any_of(marks_.begin(), marks_.end(), [](const Mark& m) { return m.below.has_value(); }))
        show_timer_->start(0);
    show_progress();
}

void BulkMarking::show_progress() {
    std::size_t found = 0;
    bool late = false;
    for (const Mark& m : marks_) {
        if (!m.job.pending()) continue;
        late = true;
        found += m.found->load(std::memory_order_relaxed);
    }
    const bool ours = !shown_.isEmpty() && status_.message() == shown_;
    if (!late) {
        progress_timer_->stop();
        // The bar says again what it said before, unless something else was said since.
        if (ours) status_.set_message(before_);
        shown_.clear();
        return;
    }
    if (shown_.isEmpty()) {
        before_ = status_.message();
    } else if (!ours) {
        return;  // another message came since: it stays until the marking ends
    }
    shown_ = QStringLiteral("Marking… ") + QString::number(found) + QStringLiteral(" files");
    status_.set_message(shown_);
    if (!progress_timer_->isActive()) progress_timer_->start();
}
