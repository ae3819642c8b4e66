#include "folder_icons.h"

#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "disk_work.h"
#include "guarded.h"
#include "paths.h"

namespace counting {

using Clock = std::chrono::steady_clock;

// A question is a hand-off between two threads, made for each row shown;
// waking a sleeping thread costs more than most answers, so each side
// spins this long for the other before it sleeps.
constexpr auto SPIN = std::chrono::microseconds(200);

template <class Ready>
bool spin_for(const Ready& ready) {
    const Clock::time_point until = Clock::now() + SPIN;
    for (int i = 0;; ++i) {
        if (ready()) return true;
        if ((i & 15) == 15 && Clock::now() >= until) return false;
    }
}

// What the watcher covers, as the counting thread knows it: what the GUI
// thread told it, folder by folder. A folder it was not told of counts as
// uncovered (its stamp is checked), and the GUI thread is asked about it.
class Coverage : public library::WatchCoverage {
public:
    bool covers(const std::string& folder) const override {
        const auto it = known.find(folder);
        if (it != known.end()) return it->second;
        if (asked.insert(folder).second) wanted.push_back(folder);
        return false;
    }
    void clear() {
        known.clear();
        asked.clear();
    }

    std::unordered_map<std::string, bool> known;
    mutable std::unordered_set<std::string> asked;
    mutable std::vector<std::string> wanted;
};

// What the counts read of the store, taken on the GUI thread: the watched
// flags and the library folders (never the store itself, whose copies wait
// for its saves).
struct Flags {
    state::WatchedMap watched;
    std::vector<std::string> roots;
};
std::shared_ptr<const Flags> snapshot(const state::AppState& st) {
    return std::make_shared<const Flags>(Flags{st.watched(), st.roots()});
}

// The counting thread's own: nothing in it is touched by another thread.
struct Worker {
    explicit Worker(std::shared_ptr<const Flags> f) : start(std::move(f)) {}
    // Its copy becomes the snapshot's; on the counting thread.
    void adopt(const Flags& f) {
        flags = state::AppState(state::AppState::Unloaded{});
        // Never saved: only the counts read it.
        flags.set_list_for_testing(state::AppState::List::roots, f.roots);
        for (const std::string_view key : f.watched) flags.set_watched_key(key, true);
    }
    std::shared_ptr<const Flags> start;  // taken in first
    state::AppState flags{state::AppState::Unloaded{}};
    library::FolderCounts counts;
    Coverage coverage;
    bool covered = false;  // whether the GUI thread has a coverage at all
    std::uint64_t epoch = 0;
    std::vector<std::string> told;  // folders first met since the last answer
};

struct Reply {
    library::Progress progress;
    bool incomplete = false;
    bool met_links = false;
    std::vector<std::string> told, wanted;
    bool same(const Reply& o) const { return progress == o.progress && incomplete == o.incomplete; }
};

struct Ask {
    std::mutex mutex;
    std::condition_variable ready_cv;
    std::optional<Reply> reply;
    std::atomic<bool> done{false};  // the reply is there
    bool late = false;              // the GUI thread stopped waiting: the reply is delivered
    bool taken = false;             // the GUI thread has it
    std::uint64_t gen = 0;
};

// Spins for the reply while the budget allows more than that.
void spin_for_reply(const Ask& ask) {
    if (disk::detail::budget_left() > SPIN)
        spin_for([&] { return ask.done.load(std::memory_order_acquire); });
}

// The queue of the counting thread. A thread that hangs in a read is left
// behind: the next "life" gets a new thread and new counts, and the old one
// ends once its read comes back.
struct Executor {
    struct Task {
        std::function<void(Worker&)> run;
        bool ask = false;
        std::string asking;  // the key of the folder it answers
    };
    std::mutex mutex;
    std::condition_variable work_cv;
    std::deque<Task> queue;
    std::atomic<std::uint64_t> posted{0};  // tasks ever queued
    std::uint64_t life = 0;
    bool stop = false;
    bool running = false;
    std::string asking;       // the folder the task in progress answers
    std::string reading;      // and the folder it reads now
    Clock::time_point since;  // when that read began
};

namespace {

void serve(const std::shared_ptr<Executor>& ex, std::uint64_t life, std::unique_ptr<Worker> w,
           const std::function<void(std::uint64_t)>& on_recovered) {
    w->counts.on_known = [&w](const std::string& folder) { w->told.push_back(folder); };
    w->counts.on_read = [&ex, life](const std::string& folder) {
        const std::lock_guard<std::mutex> lock(ex->mutex);
        if (ex->life != life) return;
        ex->reading = folder;
        ex->since = Clock::now();
    };
    w->adopt(*w->start);
    w->start.reset();
    std::unique_lock<std::mutex> lock(ex->mutex);
    for (;;) {
        if (ex->queue.empty() && !ex->stop && ex->life == life) {
            const std::uint64_t seen = ex->posted.load(std::memory_order_relaxed);
            lock.unlock();
            spin_for([&] { return ex->posted.load(std::memory_order_acquire) != seen; });
            lock.lock();
        }
        ex->work_cv.wait(lock, [&] { return ex->stop || ex->life != life || !ex->queue.empty(); });
        if (ex->life != life) return;
        if (ex->stop) {
            for (const Executor::Task& t : ex->queue)
                if (t.ask) disk::detail::count(-1);
            ex->queue.clear();
            return;
        }
        Executor::Task task = std::move(ex->queue.front());
        ex->queue.pop_front();
        ex->running = true;
        ex->since = Clock::now();
        ex->reading.clear();
        ex->asking = task.asking;
        lock.unlock();
        guarded([&] { task.run(*w); });
        task.run = nullptr;
        lock.lock();
        if (ex->life != life) {
            // Left behind while it waited on the disk: it answered now.
            lock.unlock();
            on_recovered(life);
            return;
        }
        ex->running = false;
    }
}

}  // namespace

}  // namespace counting

using counting::Ask;
using counting::Clock;
using counting::Executor;
using counting::Reply;
using counting::Worker;

namespace {
constexpr int HANG_CHECK_MS = 250;
}

struct FolderIcons::Entry {
    std::string path;            // as asked first
    std::optional<Reply> reply;  // the last answer
    std::uint64_t gen = 0;       // the changes it was made after
    std::uint64_t epoch = 0;     // the question it answered
    std::shared_ptr<Ask> ask;    // the question under way
    std::optional<Reply> shown;  // what the last question was given (none: nothing known)
    bool shown_not_responding = false;
};

struct FolderIcons::Hung {
    std::uint64_t life = 0;
    std::string reading;  // the folder whose read does not come back
    std::string asking;   // the folder whose question waits on it
};

FolderIcons::FolderIcons(const state::AppState& store) : store_(store), exec_(std::make_shared<Executor>()) {
    tell_timer_ = new QTimer(this);
    tell_timer_->setSingleShot(true);
    connect(tell_timer_, &QTimer::timeout, this, [this] {
        std::vector<std::string> folders;
        folders.swap(arrived_);
        if (!folders.empty()) emit known(folders);
    });
    hang_timer_ = new QTimer(this);
    hang_timer_->setInterval(HANG_CHECK_MS);
    connect(hang_timer_, &QTimer::timeout, this, [this] { guarded([&] { watch_for_hangs(); }); });
    start_worker();
}

FolderIcons::~FolderIcons() {
    {
        const std::lock_guard<std::mutex> lock(exec_->mutex);
        exec_->stop = true;
    }
    exec_->work_cv.notify_all();
}

void FolderIcons::start_worker() const {
    auto w = std::make_unique<Worker>(counting::snapshot(store_));
    w->covered = coverage_ != nullptr;
    w->counts.set_coverage(w->covered ? &w->coverage : nullptr);
    sent_generation_ = store_.watched().generation();
    sent_size_ = store_.watched().size();
    sent_roots_ = store_.roots();
    resend_ = false;
    std::uint64_t life = 0;
    {
        const std::lock_guard<std::mutex> lock(exec_->mutex);
        life = exec_->life;
        exec_->running = false;
    }
    QPointer<FolderIcons> self(const_cast<FolderIcons*>(this));
    const auto on_recovered = [self](std::uint64_t old) {
        disk::detail::deliver([self, old] {
            if (self) guarded([&] { self->recovered(old); });
        });
    };
    std::thread([ex = exec_, life, w = std::move(w), on_recovered]() mutable {
        counting::serve(ex, life, std::move(w), on_recovered);
    }).detach();
}

void FolderIcons::post(std::function<void(Worker&)> task, const std::string& asking) const {
    {
        const std::lock_guard<std::mutex> lock(exec_->mutex);
        exec_->queue.push_back({std::move(task), !asking.empty(), asking});
        exec_->posted.fetch_add(1, std::memory_order_release);
    }
    exec_->work_cv.notify_one();
}

void FolderIcons::flush() const {
    // A change of the store nobody announced (a fixture's): the whole copy again.
    const state::WatchedMap& w = store_.watched();
    if (resend_ || w.generation() != sent_generation_ || w.size() != sent_size_ ||
        store_.roots() != sent_roots_) {
        // After what waits: the copy then holds whatever those set.
        pending_.emplace_back([copy = counting::snapshot(store_)](Worker& wk) { wk.adopt(*copy); });
        sent_generation_ = w.generation();
        sent_size_ = w.size();
        sent_roots_ = store_.roots();
        resend_ = false;
        ++gen_;
    }
    if (pending_.empty()) return;
    std::vector<std::function<void(Worker&)>> tasks;
    tasks.swap(pending_);
    post([tasks = std::move(tasks)](Worker& wk) {
        for (const auto& t : tasks) t(wk);
    });
}

void FolderIcons::watched_changed(const std::string& key) {
    const state::WatchedMap& w = store_.watched();
    const bool on = store_.is_watched_key(key);
    if (w.generation() == sent_generation_ && w.size() == sent_size_) return;  // nothing changed
    // One flag set or cleared since the copy was last brought up to date:
    // that one goes; anything else, the whole copy.
    const bool one =
        on ? w.size() == sent_size_ + 1 && w.generation() == sent_generation_ : w.size() + 1 == sent_size_;
    ++gen_;
    if (!one || resend_) {
        resend_ = true;
        return;
    }
    sent_generation_ = w.generation();
    sent_size_ = w.size();
    pending_.emplace_back([key, on](Worker& wk) {
        wk.flags.set_watched_key(key, on);
        wk.counts.watched_changed(key, wk.flags);
    });
}

void FolderIcons::folder_changed(const std::string& folder) {
    ++changes_;
    ++gen_;
    const std::string key = state::norm(folder);
    const bool covered = coverage_ != nullptr && coverage_->covers(key);
    pending_.emplace_back([folder, key, covered](Worker& wk) {
        wk.counts.folder_changed(folder);
        wk.coverage.known[key] = covered;
    });
    flush();
}

void FolderIcons::recheck_all() {
    ++changes_;
    ++gen_;
    pending_.emplace_back([](Worker& wk) { wk.counts.recheck_all(); });
    flush();
}

void FolderIcons::set_coverage(const library::WatchCoverage* coverage) {
    coverage_ = coverage;
    ++gen_;
    const bool on = coverage != nullptr;
    pending_.emplace_back([on](Worker& wk) {
        wk.covered = on;
        wk.coverage.clear();
        wk.counts.set_coverage(on ? &wk.coverage : nullptr);
    });
    flush();
}

// --- questions

FolderIcons::Answer FolderIcons::of(const Entry& e) const {
    Answer a;
    if (e.shown_not_responding) {
        a.state = Answer::not_responding;
    } else if (e.shown) {
        a.state = e.shown->incomplete ? Answer::incomplete : Answer::known;
        a.progress = e.shown->progress;
    }
    return a;
}

bool FolderIcons::hung_below(const std::string& key) const {
    const char sep = paths::separator(paths::native);
    // Whether a is b, or a folder above it.
    const auto above = [sep](const std::string& a, const std::string& b) {
        if (a.empty() || b.size() < a.size() || b.compare(0, a.size(), a) != 0) return false;
        return b.size() == a.size() || a.back() == sep || b[a.size()] == sep;
    };
    for (const Hung& h : hung_) {
        // The hung folder, what lies below it (reached only through it), and
        // every folder whose count would go through it.
        if (above(key, h.reading) || above(h.reading, key) || above(key, h.asking)) return true;
    }
    return false;
}

void FolderIcons::learned(const Reply& r) const {
    if (r.met_links) met_links_ = true;
    // Told first, so that the watch is there before its coverage is asked.
    auto* self = const_cast<FolderIcons*>(this);
    for (const std::string& f : r.told) emit self->folder_known(f);
    if (r.told.empty() && r.wanted.empty()) return;
    std::vector<std::pair<std::string, bool>> cover;
    for (const auto* list : {&r.told, &r.wanted})
        for (const std::string& f : *list)
            cover.emplace_back(f, coverage_ != nullptr && coverage_->covers(f));
    pending_.emplace_back([cover = std::move(cover)](Worker& wk) {
        for (const auto& [f, on] : cover) wk.coverage.known[f] = on;
    });
}

void FolderIcons::take(Entry& e, const std::shared_ptr<Ask>& ask) const {
    if (e.ask == ask) e.ask.reset();
    learned(*ask->reply);
    if (ask->gen != gen_) return;  // made before a change: never shown
    e.reply = std::move(ask->reply);
    e.gen = ask->gen;
}

FolderIcons::Answer FolderIcons::answer(const std::string& path) const {
    flush();
    const std::string key = state::norm(path);
    std::unique_ptr<Entry>& slot = entries_[key];
    if (!slot) {
        slot = std::make_unique<Entry>();
        slot->path = path;
    }
    Entry& e = *slot;
    if (!hung_.empty() && hung_below(key)) {
        e.shown.reset();
        e.shown_not_responding = true;
        return of(e);
    }
    e.shown_not_responding = false;
    // Outside a handler's scope every question is its own: the disk may
    // have changed since the last.
    const std::uint64_t epoch = memo_ != nullptr ? epoch_ : ++epoch_;
    if (e.reply && e.gen == gen_ && e.epoch == epoch) {
        e.shown = e.reply;
        return of(e);
    }
    std::shared_ptr<Ask> ask = e.ask;
    if (!ask || ask->gen != gen_) {
        ask = std::make_shared<Ask>();
        ask->gen = gen_;
        e.ask = ask;
        disk::detail::count(1);
        QPointer<FolderIcons> self(const_cast<FolderIcons*>(this));
        post(
            [ask, path, epoch, self, key](Worker& wk) {
                if (wk.epoch != epoch) {
                    wk.counts.next_epoch();
                    wk.epoch = epoch;
                }
                Reply r;
                r.progress = wk.counts.progress(path, wk.flags);
                r.incomplete = wk.counts.incomplete();
                r.met_links = wk.counts.met_links();
                r.told.swap(wk.told);
                r.wanted.swap(wk.coverage.wanted);
                const std::lock_guard<std::mutex> lock(ask->mutex);
                ask->reply = std::move(r);
                ask->done.store(true, std::memory_order_release);
                if (!ask->late) {
                    ask->ready_cv.notify_all();
                    return;
                }
                disk::detail::deliver([self, key, ask] {
                    disk::detail::count(-1);
                    if (self) guarded([&] { self->arrived(key, ask); });
                });
            },
            key);
    }
    {
        counting::spin_for_reply(*ask);
        std::unique_lock<std::mutex> lock(ask->mutex);
        ask->ready_cv.wait_for(lock, disk::detail::budget_left(), [&] { return ask->reply.has_value(); });
        if (ask->reply && !ask->late && !ask->taken) {
            ask->taken = true;
            lock.unlock();
            disk::detail::count(-1);
            take(e, ask);
            e.epoch = epoch;
            if (e.reply && e.gen == gen_) {
                e.shown = e.reply;
                return of(e);
            }
        } else {
            ask->late = true;
        }
    }
    if (!hang_timer_->isActive()) hang_timer_->start();
    // The last answer, while no change has made it wrong; else nothing.
    if (e.reply && e.gen == gen_)
        e.shown = e.reply;
    else
        e.shown.reset();
    return of(e);
}

void FolderIcons::arrived(const std::string& key, const std::shared_ptr<Ask>& ask) {
    {
        const std::lock_guard<std::mutex> lock(ask->mutex);
        if (ask->taken || !ask->reply) return;
        ask->taken = true;
    }
    const auto it = entries_.find(key);
    if (it == entries_.end()) {
        learned(*ask->reply);
        return;
    }
    Entry& e = *it->second;
    take(e, ask);
    e.epoch = 0;  // the next question asks again, and is shown this meanwhile
    // What shows the folder asks again, unless it shows this already.
    const bool same = e.reply && e.gen == gen_ && e.shown && e.shown->same(*e.reply);
    if (!same && !e.shown_not_responding) tell(e.path);
    flush();
}

void FolderIcons::tell(const std::string& path) const {
    arrived_.push_back(path);
    if (!tell_timer_->isActive()) tell_timer_->start(0);
}

// --- reads that do not come back

void FolderIcons::watch_for_hangs() const {
    Hung h;
    {
        const std::lock_guard<std::mutex> lock(exec_->mutex);
        const bool idle = !exec_->running && exec_->queue.empty();
        if (idle) {
            hang_timer_->stop();
            return;
        }
        if (!exec_->running || Clock::now() - exec_->since < disk::NOT_RESPONDING) return;
        h.life = exec_->life;
        h.reading = state::norm(exec_->reading);
        h.asking = exec_->asking;
        ++exec_->life;  // the thread is left to its read; what is queued goes to the next
    }
    hung_.push_back(h);
    {
        // Questions queued that would wait on the same read are answered
        // as not responding instead.
        const std::lock_guard<std::mutex> lock(exec_->mutex);
        std::erase_if(exec_->queue, [&](const Executor::Task& t) {
            if (!t.ask || !hung_below(t.asking)) return false;
            disk::detail::count(-1);
            return true;
        });
    }
    exec_->work_cv.notify_all();
    // The next thread starts from the store as it is; what is queued is
    // applied over it again, in order.
    start_worker();
    // Every folder shown that goes through it shows nothing, not responding.
    for (const auto& [key, e] : entries_)
        if (hung_below(key) && (e->shown || e->ask)) {
            e->ask.reset();
            e->shown.reset();
            e->shown_not_responding = true;
            tell(e->path);
        }
}

void FolderIcons::recovered(std::uint64_t life) {
    std::erase_if(hung_, [life](const Hung& h) { return h.life == life; });
    for (const auto& [key, e] : entries_)
        if (e->shown_not_responding && !hung_below(key)) {
            e->shown_not_responding = false;
            e->reply.reset();
            tell(e->path);
        }
}

// --- what the rows ask

LibraryModel::Icon FolderIcons::icon(const std::string& path) const {
    if (!store_.is_watching(path)) return LibraryModel::Icon::none;
    return watching_icon(path);
}

LibraryModel::Icon FolderIcons::watching_icon(const std::string& path) const {
    const Answer a = answer(path);
    if (a.state != Answer::known) return LibraryModel::Icon::none;
    return a.complete() ? LibraryModel::Icon::watched : LibraryModel::Icon::watching;
}

std::optional<bool> FolderIcons::complete(const std::string& path) const {
    const Answer a = answer(path);
    if (a.state != Answer::known) return std::nullopt;
    return a.complete();
}

std::optional<library::Progress> FolderIcons::progress(const std::string& path) const {
    const Answer a = answer(path);
    if (a.state != Answer::known) return std::nullopt;
    return a.progress;
}

bool FolderIcons::unreadable(const std::string& path) const {
    const auto it = entries_.find(state::norm(path));
    if (it == entries_.end()) return false;
    const Answer a = of(*it->second);
    return a.state == Answer::incomplete || a.state == Answer::not_responding;
}

bool FolderIcons::not_responding(const std::string& path) const {
    return !hung_.empty() && hung_below(state::norm(path));
}
