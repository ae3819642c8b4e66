/*
 * Keeps the user's library state on one thread and passes its changes on: the store is updated,
 * the shared history is told of the user's own plays, marks and list changes, and signals tell the
 * window. Disk questions go through disk::run, which returns an answer that came in time and
 * otherwise hands it to a callback later. load() is meant to run before start(), because changes
 * wait for a state file still being read. Watching-list changes queue in held_ behind an
 * unanswered folder test, so they take effect in the order asked. Folder events are gathered for a
 * short interval and announced together.
 */
#include "library_session.h"

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <condition_variable>
#include <utility>
#ifdef _WIN32
#include <windows.h>

#include <QWinEventNotifier>
#endif

#include "disk_work.h"
#include "guarded.h"
#include "history_share.h"
#include "path_text.h"
#include "paths.h"
#include "state_writer.h"

namespace {

// How long load() waits for the state file before going on with the defaults. There is one value
// for the whole process, and the testing setter writes through this reference.
std::chrono::milliseconds& load_budget() {
    static std::chrono::milliseconds budget{50};
    return budget;
}

// Run on the writer's thread just before the state file is read, if set. load() copies it into the
// posted task, so setting it later does not touch a load already posted.
std::function<void()>& load_gate() {
    static std::function<void()> gate;
    return gate;
}

}  // namespace

// The state file being read on the writer's thread.
struct LibrarySession::Loading {
    // Guards done and loaded while the writer's thread may still fill them. Once done has been
    // seen under the lock, the writer touches neither again and loaded can be moved out without
    // it.
    std::mutex mutex;
    std::condition_variable read;
    // The predicate of both waits, so a notification sent before anyone waits is not missed.
    bool done = false;
    state::AppState::Loaded loaded;
};

LibrarySession::LibrarySession(QObject* parent) : QObject(parent), store_(state::AppState::Unloaded{}) {
    connect(&icons_, &FolderIcons::folder_known, this,
            [this](const std::string& folder) { watch_folder(folder); });
}

LibrarySession::~LibrarySession() {
    // The saves asked for are written, and the writer reports to nobody
    // after this.
    store_.wait_for_saves();
    // The notifiers go before the watcher whose descriptor and handles they wait on.
    delete notifier_;
    notifier_ = nullptr;
#ifdef _WIN32
    for (auto& [path, notifier] : win_notifiers_) delete notifier;
    win_notifiers_.clear();
#endif
    // The icons hold the plain pointer start() gave them, which must not outlive watcher_.
    icons_.set_coverage(nullptr);
}

void LibrarySession::set_load_budget_for_testing(std::chrono::milliseconds budget) { load_budget() = budget; }

void LibrarySession::set_load_gate_for_testing(std::function<void()> gate) { load_gate() = std::move(gate); }

// Posts the read to the writer's thread and waits for it up to the load budget. In time, the state
// is in place on return. Late, load_late_ is set and the state is taken by the queued
// finish_load() or by the first change that calls it, whichever comes first.
void LibrarySession::load() {
    store_.on_saved([this](const std::optional<std::string>& error) { saved(error); });
    store_.write_in_background();
    state::StateWriter* writer = store_.writer();
    if (!writer) {  // no thread to be had: read here, as the saves are written
        store_.load();
        load_positions();
        return;
    }
    auto loading = std::make_shared<Loading>();
    loading_ = loading;
    // The directory and the gate are copied here, so the task reads neither store_ nor the static
    // from the other thread. The shared Loading lives as long as either side needs it.
    writer->post([this, loading, dir = store_.state_dir(), gate = load_gate()] {
        if (gate) gate();
        state::AppState::Loaded loaded = state::AppState::read(dir);
        {
            const std::lock_guard<std::mutex> lock(loading->mutex);
            loading->loaded = std::move(loaded);
            loading->done = true;
        }
        loading->read.notify_all();
        // Queued even when load() takes the state in time; finish_load() then finds loading_ empty
        // and does nothing.
        QMetaObject::invokeMethod(
            this, [this] { guarded([&] { finish_load(); }); }, Qt::QueuedConnection);
    });
    load_positions();  // after the state, on the same thread
    std::unique_lock<std::mutex> lock(loading->mutex);
    const bool in_time = loading->read.wait_for(lock, load_budget(), [&] { return loading->done; });
    // take_load() locks the same mutex, which is not recursive, so holding it here would deadlock.
    lock.unlock();
    // On a healthy disk the window starts with the state, as it always did.
    if (in_time)
        take_load();
    else
        load_late_ = true;
}

// Blocks until the read is done, without any budget, if one is still out. With none out it costs
// nothing, so the changes can call it first each time.
void LibrarySession::finish_load() {
    if (loading_) take_load();
}

void LibrarySession::take_load() {
    // loading_ is emptied before anything is emitted, so a slot that makes a change passes
    // finish_load() instead of taking the state twice.
    const std::shared_ptr<Loading> loading = std::move(loading_);
    loading_.reset();
    {
        std::unique_lock<std::mutex> lock(loading->mutex);
        loading->read.wait(lock, [&] { return loading->done; });
    }
    // What the window has shown until now, kept so that only a theme or player that really differs
    // is announced below.
    const std::string theme = store_.theme(), vlc_path = store_.vlc_path();
    store_.take(std::move(loading->loaded));
    if (!std::exchange(load_late_, false)) return;
    // The window shows the defaults, and nothing was saved meanwhile: the
    // stored state takes their place as a start would have shown it.
    Scope memo(*this);
    roots_checked_ = false;  // the first check, silent
    check_roots();
    // check_roots() has filled missing_roots_ by now, so each root is announced together with
    // whether its folder is there.
    for (const std::string& r : store_.roots()) emit root_added(r, !is_missing(r));
    emit recent_changed();
    if (!store_.watching().empty())
        emit watching_changed(std::vector<std::string>(store_.watching().begin(), store_.watching().end()));
    if (store_.theme() != theme) emit theme_changed();
    if (store_.vlc_path() != vlc_path) emit player_changed();
    // Last, because it releases the history that start() held back, and the history's changes must
    // meet the state taken above.
    emit state_arrived();
}

// Announces the results itself instead of leaving them to the event loop. A call still queued by
// saved() then finds an empty list.
void LibrarySession::wait_for_saves() {
    finish_load();
    store_.wait_for_saves();
    announce_saves();
}

// Only notes the result under the mutex, since the store may report from the writer's thread, and
// leaves the signals to the event loop. Three results before the loop turns make three entries but
// one queued call.
void LibrarySession::saved(const std::optional<std::string>& error) {
    bool post = false;
    {
        const std::lock_guard<std::mutex> lock(saves_mutex_);
        saves_told_.push_back(error);
        post = !std::exchange(saves_posted_, true);
    }
    if (post)
        QMetaObject::invokeMethod(
            this, [this] { guarded([&] { announce_saves(); }); }, Qt::QueuedConnection);
}

void LibrarySession::announce_saves() {
    std::vector<std::optional<std::string>> told;
    {
        const std::lock_guard<std::mutex> lock(saves_mutex_);
        // Taken and unflagged under one lock, so a result that arrives afterwards posts its own
        // call. The signals go out after the lock is released, so a slot may cause another save.
        told.swap(saves_told_);
        saves_posted_ = false;
    }
    for (const std::optional<std::string>& error : told) {
        // Each failure is told, a success only when it ends a run of failures. The results good,
        // bad, bad, good, good give save_failed twice and saving_works once.
        if (error) {
            save_failed_ = true;
            emit save_failed(to_qstring(*error));
        } else if (save_failed_) {
            save_failed_ = false;
            emit saving_works();
        }
    }
}

// Whether loading_ is still set decides if the history starts now or with state_arrived, so load()
// has to come first.
void LibrarySession::start() {
    watcher_ = std::make_shared<library::FolderWatcher>();
    icons_.set_coverage(watcher_.get());
    if (watcher_->descriptor() >= 0) {
        notifier_ = new QSocketNotifier(watcher_->descriptor(), QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, [this] { guarded([&] { read_events(); }); });
    }
    relist_timer_ = new QTimer(this);
    relist_timer_->setSingleShot(true);
    connect(relist_timer_, &QTimer::timeout, this, [this] { guarded([&] { announce_changes(); }); });
    history_ = new HistoryShare(*this, this);
    connect(history_, &HistoryShare::write_failed, this, &LibrarySession::history_write_failed);
    connect(history_, &HistoryShare::writing_works, this, &LibrarySession::history_writing_works);
    connect(history_, &HistoryShare::held_back_in_library, this, &LibrarySession::history_held_back);
    // Others' changes meet this computer's state, not the defaults it started on.
    if (loading_)
        connect(
            this, &LibrarySession::state_arrived, history_, [this] { guarded([&] { history_->start(); }); },
            Qt::SingleShotConnection);
    else
        history_->start();
}

// --- changes

void LibrarySession::record_play(const std::string& path) {
    // Every change first waits for a state file still being read, so that
    // the defaults are never saved over it, and for a marking under way.
    finish_load();
    finish_mark();
    const std::string key = home_key(path);
    store_.set_watched_key(key, true);
    store_.save();
    icons_.watched_changed(key);
    store_.add_recent(path);
    const std::string season = paths::dirname(path, paths::native);
    std::vector<std::pair<history::Op, std::string>> shared{{history::Op::watched, key},
                                                            {history::Op::play, path}};
    // False stands for a path with no folder part, which needs no test. Once a test is asked, an
    // empty value means its answer is still to come.
    std::optional<bool> there = false;
    std::shared_ptr<Held> held;
    if (!season.empty()) {
        // Shared with the late callback, which fills it in after this method has returned. Until
        // ready is set, the entry stops the queue at its place.
        held = std::make_shared<Held>();
        auto work = [season](const disk::Cancel&) { return library::is_existing_dir(season); };
        auto late = [this, held, season](bool exists) {
            held->ready = true;
            if (exists) held->change = [this, season] { make_first(season); };
            run_held();
        };
        there = disk::run(this, std::move(work), std::move(late));
    }
    if (there && held_.empty()) {
        // In time, with nothing held: the three changes as one.
        bool moved = false;
        if (*there) {
            // Mostly the season is first already: nothing shown changes then.
            const state::PathList& w = store_.watching();
            // Worked out before add_watching(), because w refers to the store's own list. A
            // differing number of keys and entries also counts as a move, even with the season
            // already first.
            moved = w.empty() || state::norm(w.front()) != state::norm(season) ||
                    store_.watching_keys().size() != w.size();
            store_.add_watching(season);
            shared.emplace_back(history::Op::watching, season);
        }
        log_history(shared);
        // The ancestor rows and the Shows & Seasons tab ask about the same folders.
        Scope memo(*this);
        emit watched_changed({key}, {});
        emit recent_changed();
        if (moved) emit watching_changed({season});
        return;
    }
    // The season comes first when its test answers, after the changes of the
    // watching folders asked before it and before those asked after it.
    if (held) {
        // The test answered in time but earlier changes are still held, so the season takes its
        // turn behind them with its answer already known.
        if (there) {
            held->ready = true;
            if (*there) held->change = [this, season] { make_first(season); };
        }
        held_.push_back(held);
    }
    log_history(shared);
    {
        Scope memo(*this);
        emit watched_changed({key}, {});
        emit recent_changed();
    }
    run_held();
}

// The queued form of putting the season first. It logs its own history entry, since the play was
// logged without the season, and compares with the list as it is when its turn comes.
void LibrarySession::make_first(const std::string& season) {
    const state::PathList& w = store_.watching();
    const bool moved = w.empty() || state::norm(w.front()) != state::norm(season) ||
                       store_.watching_keys().size() != w.size();
    store_.add_watching(season);
    log_history({{history::Op::watching, season}});
    Scope memo(*this);
    if (moved) emit watching_changed({season});
}

// False means nothing is held and the caller must make the change itself, now. For example, a
// season is played, its folder test is late, and the user then removes it from the list: the
// removal waits here and runs after make_first(). Made at once, it would be undone by the late
// answer.
bool LibrarySession::hold(std::function<void()> change) {
    if (held_.empty()) return false;
    auto held = std::make_shared<Held>();
    held->ready = true;
    held->change = std::move(change);
    held_.push_back(std::move(held));
    return true;
}

// Stops at the first entry whose answer is still out, even if later ones are ready; that is what
// keeps the order.
void LibrarySession::run_held() {
    while (!held_.empty() && held_.front()->ready) {
        const std::shared_ptr<Held> next = held_.front();
        // Taken off before it runs, so a change that leads back here does not run it again. The
        // local pointer keeps it alive.
        held_.pop_front();
        // An entry without a change is a season whose folder turned out not to be there.
        if (next->change) guarded([&] { next->change(); });
    }
}

void LibrarySession::set_watched(const std::string& path, bool watched) {
    finish_load();
    finish_mark();
    std::vector<std::string> keys{home_key(path)};
    // A flag may also stand under the path as given. Clearing only the home key would leave that
    // one set, so unwatching clears both, while watching sets the home key alone.
    if (!watched && keys.front() != state::norm(path)) keys.push_back(state::norm(path));
    for (const std::string& key : keys) {
        store_.set_watched_key(key, watched);
        icons_.watched_changed(key);
    }
    store_.save();
    std::vector<std::pair<history::Op, std::string>> shared;
    shared.reserve(keys.size());
    for (const std::string& key : keys)
        shared.emplace_back(watched ? history::Op::watched : history::Op::unwatched, key);
    log_history(shared);
    Scope memo(*this);
    emit watched_changed(keys, {});
}

// Replaces the folder part by the key Homes gives for it, keeps the file name and normalises the
// result. It depends on the stored roots, so the state has to be loaded before it is called.
std::string LibrarySession::home_key(const std::string& path) const {
    const std::string home = library::Homes(store_.roots()).key_of(paths::dirname(path, paths::native));
    return state::norm(paths::join(home, paths::basename(path, paths::native), paths::native));
}

void LibrarySession::set_watching(const std::string& path, bool watching) {
    finish_load();
    if (!hold([this, path, watching] { do_set_watching(path, watching); })) do_set_watching(path, watching);
}

void LibrarySession::do_set_watching(const std::string& path, bool watching) {
    if (watching)
        store_.add_watching(path);
    else
        store_.remove_watching(path);
    log_history({{watching ? history::Op::watching : history::Op::unwatching, path}});
    Scope memo(*this);
    emit watching_changed({path});
}

void LibrarySession::mark_folder(const std::string& folder, const std::vector<std::string>& files,
                                 bool watched) {
    std::vector<std::string> keys;
    keys.reserve(files.size());
    // Keyed by the normalised path of each file, without the home lookup that single files go
    // through.
    for (const std::string& file : files) keys.push_back(state::norm(file));
    mark_folder_keys(folder, std::move(keys), watched);
}

void LibrarySession::mark_folder_keys(const std::string& folder, std::vector<std::string> keys,
                                      bool watched) {
    begin_mark(folder, std::move(keys), watched);
    finish_mark();
}

// Only prepares the marking; no flag changes until mark_step(). A marking already under way is
// completed first, because mark_ has room for one and the rest of the earlier one would be lost.
void LibrarySession::begin_mark(const std::string& folder, std::vector<std::string> keys, bool watched) {
    finish_load();
    finish_mark();
    if (!watched) {
        // Flags under the paths shown, which older versions set through links.
        const std::string top = state::norm(folder);
        const char sep = paths::separator(paths::native);
        std::unordered_set<std::string> listed(keys.begin(), keys.end());
        // The character after the prefix must be a separator: with the top /tv/show, /tv/show/e1
        // is added but /tv/shows/e1 is not. A top that itself ends in a separator, such as a drive
        // root, passes by the second test. Keys already listed are skipped, so none is taken
        // twice.
        for (const std::string_view key : store_.watched())
            if (key.size() > top.size() && key.starts_with(top) &&
                (key[top.size()] == sep || top.back() == sep) && !listed.contains(std::string(key)))
                keys.emplace_back(key);
    }
    mark_ = Marking{folder, std::move(keys), watched, 0};
}

// Sets flags until the slice is used up, or without limit when none is given. True means no
// marking is left; false means call again. Saving, logging and the signal wait for the last step,
// so a marking cut into slices is still announced as one change.
bool LibrarySession::mark_step(std::optional<std::chrono::steady_clock::duration> slice) {
    if (!mark_) return true;
    Scope memo(*this);
    const auto until =
        slice ? std::chrono::steady_clock::now() + *slice : std::chrono::steady_clock::time_point::max();
    Marking& m = *mark_;
    constexpr std::size_t BETWEEN_CLOCKS = 256;
    while (m.next < m.keys.size()) {
        // The clock is read only at multiples of 256, so for 600 keys at 256 and 512. A slice can
        // therefore be overrun by the time up to 256 keys take.
        if (m.next % BETWEEN_CLOCKS == 0 && m.next > 0 && std::chrono::steady_clock::now() >= until)
            return false;
        const std::string& key = m.keys[m.next++];
        // Through the memo, which drops what the change makes stale.
        icons_.memo()->set_watched(store_, key, m.watched);
        icons_.watched_changed(key);
    }
    // Moved out and cleared before the save and the signal, so a slot that makes another change
    // finds no marking to finish. m refers into mark_ and must not be used after the reset.
    const Marking done = std::move(m);
    mark_.reset();
    store_.save();  // once for the whole folder
    std::vector<std::pair<history::Op, std::string>> shared;
    shared.reserve(done.keys.size());
    for (const std::string& key : done.keys)
        shared.emplace_back(done.watched ? history::Op::watched : history::Op::unwatched, key);
    log_history(shared);
    emit watched_changed(done.keys, done.folder);
    return true;
}

void LibrarySession::finish_mark() { mark_step(std::nullopt); }

// False means the list was empty already, and nothing is logged or emitted. This does not go
// through hold(), as the held changes concern only the watching list.
bool LibrarySession::clear_recent() {
    finish_load();
    if (store_.recent().empty()) return false;
    store_.clear_recent();
    log_history({{history::Op::clear_recent, {}}});
    emit recent_changed();
    return true;
}

bool LibrarySession::clear_watching() {
    finish_load();
    // After what is held, as asked; something may be there to clear by then.
    if (hold([this] { do_clear_watching(); })) return true;
    return do_clear_watching();
}

bool LibrarySession::do_clear_watching() {
    if (store_.watching().empty()) return false;
    // Copied before clearing, because the signal names the folders that went.
    std::vector<std::string> was(store_.watching().begin(), store_.watching().end());
    store_.clear_watching();
    log_history({{history::Op::clear_watching, {}}});
    Scope memo(*this);
    emit watching_changed(was);
    return true;
}

// Emits even when the value is the one already set; set_vlc_path() does the same.
void LibrarySession::set_theme(const std::string& theme) {
    finish_load();
    store_.set_theme(theme);
    emit theme_changed();
}

void LibrarySession::set_vlc_path(const std::string& path) {
    finish_load();
    store_.set_vlc_path(path);
    emit player_changed();
}

// --- the library roots

LibrarySession::AddRoot LibrarySession::add_root(const std::string& path) {
    finish_load();
    if (!store_.add_root(path)) {
        // The chosen folder exists: if it is a root shown as not connected, it is now.
        recheck_missing_roots();
        return AddRoot::already;
    }
    // Announced as there without a test, since the folder was just chosen.
    emit root_added(path, true);
    return AddRoot::added;
}

void LibrarySession::remove_root(const std::string& path) {
    finish_load();
    store_.remove_root(path);
    const std::string key = state::norm(path);
    // Compared by normalised key, as the path given may be spelled differently from the stored
    // root.
    std::erase_if(missing_roots_, [&](const std::string& r) { return state::norm(r) == key; });
    next_cache_.forget(path);
    emit root_removed(path);
}

// Compares the exact text, so root must be spelled as in store_.roots(), from which missing_roots_
// is filled.
bool LibrarySession::is_missing(const std::string& root) const {
    return std::find(missing_roots_.begin(), missing_roots_.end(), root) != missing_roots_.end();
}

namespace {

// The nearest existing folder above each root, once each; none for a drive
// root, which has no parent at all.
std::vector<std::string> parents_of(const std::vector<std::string>& roots) {
    std::vector<std::string> parents;
    for (const std::string& r : roots) {
        std::string up = paths::dirname(r, paths::native);
        std::string below = r;
        // Climbs until a folder exists or the path has no further parent. For the root /mnt/usb/tv
        // with only /mnt there, up goes from /mnt/usb to /mnt and stops; a second root on that
        // drive yields /mnt again, which is added once.
        while (!up.empty() && up != below && !library::is_existing_dir(up)) {
            below = up;
            up = paths::dirname(up, paths::native);
        }
        if (up.empty() || up == below) continue;
        if (std::find(parents.begin(), parents.end(), up) == parents.end()) parents.push_back(up);
    }
    return parents;
}

}  // namespace

// Uses nothing of the session, since it is run through disk::run. The answers stand in the order
// of the roots given, which rechecked_roots() relies on, and parents are looked up only for the
// roots still missing.
LibrarySession::RootSurvey LibrarySession::survey(const std::vector<std::string>& roots) {
    RootSurvey s;
    std::vector<std::string> left;
    for (const std::string& r : roots) {
        s.there.push_back(library::is_existing_dir(r));
        if (!s.there.back()) left.push_back(r);
    }
    s.parents = parents_of(left);
    return s;
}

void LibrarySession::check_roots() {
    // A folder on a drive that is not connected stays in the library, and in
    // the state file as it was, until it appears. Each is tested off the GUI
    // thread; one whose test is late counts as it did, and follows when it
    // answers.
    const std::vector<std::string> was = missing_roots_;
    std::vector<std::string> missing;
    // One question per root, so a drive that does not answer leaves the answers for the others
    // intact.
    for (const std::string& r : store_.roots()) {
        const std::optional<bool> there = disk::run(
            this, [r](const disk::Cancel&) { return library::is_existing_dir(r); },
            [this, r](bool late) { root_tested(r, late); });
        const bool missed = std::find(was.begin(), was.end(), r) != was.end();
        // An answer in time decides; without one the root keeps its former standing. At the first
        // check none was missing, so a late root counts as there until root_tested() says
        // otherwise.
        if (there ? !*there : missed) missing.push_back(r);
    }
    missing_roots_ = std::move(missing);
    watch_missing_parents();
    // The first check only records what is missing. take_load() clears the flag so that the first
    // look at the stored roots is silent too.
    const bool first = !roots_checked_;
    roots_checked_ = true;
    if (first) return;
    for (const std::string& r : missing_roots_)
        if (std::find(was.begin(), was.end(), r) == was.end()) {
            next_cache_.forget(r);
            emit root_disconnected(r);
        }
}

void LibrarySession::root_tested(const std::string& root, bool there) {
    const std::vector<std::string>& roots = store_.roots();
    // The root may have been removed while its test was out.
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) return;
    // The answer agrees with what is already recorded, perhaps because another check found out
    // first.
    if (there == !is_missing(root)) return;
    next_cache_.forget(root);
    if (there) {
        std::erase(missing_roots_, root);
        emit root_connected(root);
        if (watcher_) watch(root);
    } else {
        // In the order stored.
        std::vector<std::string> missing;
        // Rebuilt from the stored roots rather than appended: with A, B and C stored, C missing
        // and B now gone, the list becomes B, C and not C, B. is_missing() still reads the old
        // list here.
        for (const std::string& r : roots)
            if (r == root || is_missing(r)) missing.push_back(r);
        missing_roots_ = std::move(missing);
        emit root_disconnected(root);
    }
    watch_missing_parents();
}

void LibrarySession::recheck_missing_roots() { recheck_pass(0); }

// pass counts the rounds started because something moved, and rechecked_roots() puts a limit on
// it. A new request starts again at 0.
void LibrarySession::recheck_pass(int pass) {
    // One test of the missing roots out at a time; asked meanwhile, they
    // are tested again once it answers.
    if (recheck_job_.pending()) {
        recheck_again_ = true;
        return;
    }
    // The copy goes with the question, so a late answer is matched to the roots it was asked about
    // even if missing_roots_ has changed since.
    const std::vector<std::string> roots = missing_roots_;
    std::optional<RootSurvey> now = disk::run(
        this, [roots](const disk::Cancel&) { return survey(roots); },
        [this, roots, pass](const RootSurvey& late) { rechecked_roots(roots, late, pass); }, &recheck_job_);
    if (now) rechecked_roots(roots, *now, pass);
}

void LibrarySession::rechecked_roots(const std::vector<std::string>& roots, const RootSurvey& s, int pass) {
    // The rows of those that appeared become normal in place.
    const std::size_t before = missing_roots_.size();
    for (std::size_t i = 0; i < roots.size() && i < s.there.size(); ++i) {
        // A root connected or removed while the survey was out is no longer listed as missing and
        // must not be announced again.
        if (!s.there[i] || !is_missing(roots[i])) continue;
        std::erase(missing_roots_, roots[i]);
        next_cache_.forget(roots[i]);
        emit root_connected(roots[i]);
        if (watcher_) watch(roots[i]);
    }
    // Someone asked while this survey was out, and its answer may be older than that request, so a
    // fresh one follows once this one has been applied.
    if (recheck_again_) {
        recheck_again_ = false;
        recheck_pass(0);
        return;
    }
    if (!watcher_) return;
    // The nearest parent moves down as the folders above appear; a folder
    // made before its parent's new watch is caught by the pass after it.
    const std::unordered_set<std::string> watched_before = missing_parents_;
    set_missing_parents(s.parents);
    // Settled once a pass finds no new root and the same parents. Say /mnt/usb/tv is missing and
    // /mnt is watched: when /mnt/usb appears, one pass moves the watch down to it, and the next
    // finds nothing new and stops.
    if (missing_roots_.size() == before && missing_parents_ == watched_before) return;
    // Ends the rounds after pass 255 if folders keep coming and going; answers that come in time
    // make these calls nest.
    if (pass + 1 < 256) recheck_pass(pass + 1);
}

// Asks the disk on the calling thread, unlike watch_missing_parents().
std::vector<std::string> LibrarySession::missing_root_parents() const { return parents_of(missing_roots_); }

// Watches the nearest existing folder above each missing root, so that the root's return shows up
// as a change there; announce() then tests the missing roots again.
void LibrarySession::watch_missing_parents() {
    if (!watcher_) {
        missing_parents_.clear();
        return;
    }
    const std::vector<std::string> roots = missing_roots_;
    std::optional<std::vector<std::string>> now = disk::run(
        this, [roots](const disk::Cancel&) { return parents_of(roots); },
        [this, roots](const std::vector<std::string>& late) {
            // Only while the roots are still the ones missing.
            if (roots == missing_roots_) set_missing_parents(late);
        });
    if (now) set_missing_parents(*now);
}

// The set holds normalised keys, while kept_ and rows_ hold paths as given, so look-ups in it
// normalise first.
void LibrarySession::set_missing_parents(const std::vector<std::string>& parents) {
    missing_parents_.clear();
    for (const std::string& parent : parents) {
        add_watch(parent);
        missing_parents_.insert(state::norm(parent));
    }
}

// --- the Next answers

disk::Job<std::optional<std::string>> LibrarySession::next_episode(const std::string& path,
                                                                   const NextFound& found) {
    // found may be called before this method returns, when the answer comes in time. Otherwise the
    // returned job stands for the question still out.
    disk::Job<std::optional<std::string>> job;
    auto work = [path](const disk::Cancel&) { return library::next_in_dir(path); };
    if (const auto next = disk::run(this, std::move(work), found, &job)) found(*next);
    return job;
}

// Returns the answer when it is known now; an empty result means it will follow through
// next_known.
std::optional<bool> LibrarySession::has_next(const std::string& path) {
    const std::string folder = paths::dirname(path, paths::native);
    // One reading per folder at a time: the other episodes of it wait for it.
    if (const auto it = next_asks_.find(folder); it != next_asks_.end() && it->second.job.pending()) {
        std::vector<std::string>& waiting = it->second.paths;
        if (std::find(waiting.begin(), waiting.end(), path) == waiting.end()) waiting.push_back(path);
        return std::nullopt;
    }
    library::NextCache::Asked asked = next_cache_.ask(path, icons_.coverage(), icons_.changes());
    if (asked.known) return asked.next.has_value();
    using Check = std::shared_ptr<library::NextCache::Check>;
    // The check is shared with the worker, which fills it by reading the folder; answer() is
    // called on it afterwards, back on this side.
    auto work = [check = std::move(asked.check)](const disk::Cancel&) {
        library::NextCache::read(*check);
        return check;
    };
    const auto late = [this, folder, path](const Check& check) {
        std::vector<std::string> waiting;
        // The entry goes before any signal, so has_next() called below, or from a slot, can ask
        // about this folder again instead of joining a question already answered.
        if (const auto it = next_asks_.find(folder); it != next_asks_.end()) {
            waiting = std::move(it->second.paths);
            next_asks_.erase(it);
        }
        emit next_known(path, next_cache_.answer(*check, icons_.coverage(), icons_.changes()).has_value());
        for (const std::string& p : waiting) {
            if (p == path) continue;
            // The outer optional says whether the cache holds an answer for this episode, the
            // inner one whether a next episode exists. If neither the cache nor a new question
            // answers now, that question's own callback emits later.
            if (const std::optional<std::optional<std::string>> held = next_cache_.held(p))
                emit next_known(p, held->has_value());
            else if (const std::optional<bool> has = has_next(p))
                emit next_known(p, *has);
        }
    };
    disk::Job<Check> job;
    if (const std::optional<Check> check = disk::run(this, std::move(work), late, &job))
        return next_cache_.answer(**check, icons_.coverage(), icons_.changes()).has_value();
    // Kept only for a question still out. The asking path is listed as well, so asking again for
    // it does not add it twice.
    next_asks_[folder] = NextAsk{std::move(job), {path}};
    return std::nullopt;
}

void LibrarySession::follow_folder(const std::string& folder) {
    // A folder that is not there would only add checks at every activation.
    const auto follow = [this, folder](bool there) {
        if (there) watch_folder(folder);
    };
    auto work = [folder](const disk::Cancel&) { return library::is_existing_dir(folder); };
    if (const std::optional<bool> there = disk::run(this, std::move(work), follow)) follow(*there);
}

void LibrarySession::sweep_next() { next_cache_.sweep(); }

// --- the disk

bool LibrarySession::watch_folder(const std::string& path) {
    // Noted even before start() has made a watcher, and before add_watch(), whose late answer is
    // dropped unless the folder is still wanted. Folders in kept_ are not released by let_go().
    kept_.insert(path);
    return add_watch(path);
}

bool LibrarySession::watch(const std::string& path) {
    if (!watcher_) return false;
    rows_.insert(path);
    return add_watch(path);
}

// Drops the row's claim only. If the folder is also in kept_, its watch stays.
void LibrarySession::let_go(const std::string& path) {
    if (!watcher_ || !rows_.erase(path) || kept_.count(path) != 0) return;
    uncovered_.erase(path);
    remove_watch(path);
}

// Kept folders and the parents of missing roots still need their watches after the rows are gone.
void LibrarySession::let_go_of_rows() {
    if (!watcher_) return;
    for (const std::string& path : rows_)
        if (kept_.count(path) == 0 && missing_parents_.count(state::norm(path)) == 0) {
            uncovered_.erase(path);
            remove_watch(path);
        }
    rows_.clear();
}

// True means the folder is covered on return. Otherwise it is in uncovered_, if there is a
// watcher, and check_disk() has the window look for itself until a watch is in place.
bool LibrarySession::add_watch(const std::string& path) {
    if (!watcher_) return false;
    if (watcher_->has(path)) return true;
    // Asking for the watch resolves the path, which a share that does not
    // answer holds up: until it is in, the folder is uncovered.
    if (placing_.count(path) != 0) {
        uncovered_.insert(path);
        return false;
    }
    // The worker holds its own share, so the watcher outlives a session that goes while the path
    // is still being resolved.
    std::shared_ptr<library::FolderWatcher> watcher = watcher_;
    auto work = [watcher, path](const disk::Cancel&) { return watcher->place(path); };
    auto late = [this, watcher, path](const library::FolderWatcher::Placed& placed) {
        placing_.erase(path);
        // The watcher may have been replaced, or every claim on the folder dropped, while the
        // answer was out; the placement is then handed back instead of taken.
        if (watcher != watcher_ || !wanted(path)) {
            watcher->forget(placed);
            return;
        }
        if (take_watch(placed)) uncovered_.erase(path);
    };
    if (const auto placed = disk::run(this, std::move(work), std::move(late))) return take_watch(*placed);
    placing_.insert(path);
    uncovered_.insert(path);
    return false;
}

// A folder has up to three claims on its watch: it is kept, it is a row, or it lies above a
// missing root.
bool LibrarySession::wanted(const std::string& path) const {
    return kept_.count(path) != 0 || rows_.count(path) != 0 || missing_parents_.count(state::norm(path)) != 0;
}

// The second half of a placement: the result of place(), which may come from another thread, is
// entered into the watcher here.
bool LibrarySession::take_watch(const library::FolderWatcher::Placed& placed) {
    const std::string& path = placed.path;
    const bool covered = watcher_->take(placed);
    if (!covered) {
        uncovered_.insert(path);
        // Told once per session, however many folders fail afterwards.
        if (watcher_->exhausted() && !told_ran_out_) {
            told_ran_out_ = true;
            emit watches_ran_out();
        }
    }
#ifdef _WIN32
    // Each folder with a handle gets one notifier of its own, all leading to the same
    // read_events().
    void* handle = watcher_->handle_of(path);
    if (handle != nullptr && win_notifiers_.count(path) == 0) {
        auto* n = new QWinEventNotifier(static_cast<HANDLE>(handle), this);
        connect(n, &QWinEventNotifier::activated, this, [this] { guarded([&] { read_events(); }); });
        win_notifiers_[path] = n;
    }
#endif
    return covered;
}

// Needs a watcher; the callers check for one.
void LibrarySession::remove_watch(const std::string& path) {
    watcher_->unwatch(path);
#ifdef _WIN32
    sync_win_notifiers();
#endif
}

// Looks at every stage a change passes through: waiting in the watcher, gathered in pending_, or
// held by the timer.
bool LibrarySession::watch_settled() const {
    if (!pending_.empty() || pending_lost_ || (relist_timer_ && relist_timer_->isActive())) return false;
    // Whatever has come is read at the next turn of the loop.
    return !watcher_ || !watcher_->waiting();
}

// pending_ keeps the order of first report and pending_set_ drops repeats, so A, B, A becomes A,
// B. A running timer is not started again, so a steady stream of changes cannot put off the
// announcement.
void LibrarySession::read_events() {
    library::FolderWatcher::Changes changes = watcher_->read();
    if (changes.lost) pending_lost_ = true;
    for (std::string& folder : changes.folders)
        if (pending_set_.insert(folder).second) pending_.push_back(std::move(folder));
#ifdef _WIN32
    sync_win_notifiers();
#endif
    // The first change of a burst arms the timer; the rest wait with it.
    if ((pending_lost_ || !pending_.empty()) && !relist_timer_->isActive())
        relist_timer_->start(relist_interval_ms_);
}

void LibrarySession::announce_changes() {
    std::vector<std::string> folders;
    // Emptied before announcing, so events read meanwhile begin a new burst of their own.
    folders.swap(pending_);
    pending_set_.clear();
    const bool lost = pending_lost_;
    pending_lost_ = false;
    // Anything may have changed: the counts are checked again, and the
    // listed folders by their stamps.
    if (lost) icons_.recheck_all();
    announce(folders, lost);
    // Only after the announcement, because folder_changed() asks the watcher whether a loss is
    // pending and adds no watches while it is.
    if (lost) watcher_->lost_handled();
}

void LibrarySession::announce(const std::vector<std::string>& folders, bool lost) {
    if (folders.empty() && !lost) return;
    // The missing roots are tested again only when something changed in a folder watched for them,
    // or when events were lost and it cannot be known.
    if (!missing_roots_.empty() &&
        (lost || std::any_of(folders.begin(), folders.end(), [this](const std::string& f) {
             return missing_parents_.count(state::norm(f)) != 0;
         })))
        recheck_missing_roots();
    Scope memo(*this);
    // The counts go first, so that the rows made after count afresh.
    for (const std::string& folder : folders) folder_changed(folder);
    emit folders_changed(folders, lost);
}

void LibrarySession::folder_changed(const std::string& folder) {
    icons_.folder_changed(folder);
    // Gone and back under the same name: the old watch went with the old folder.
    if (watcher_ && !watcher_->lost_pending() && !watcher_->covers(folder) &&
        (kept_.count(folder) != 0 || rows_.count(folder) != 0))
        add_watch(folder);
}

// For a folder known to have been replaced under the same name. The old watch has to be removed
// first, since add_watch() returns early for a path the watcher still has.
void LibrarySession::folder_made_again(const std::string& folder) {
    icons_.folder_changed(folder);
    if (!watcher_ || (kept_.count(folder) == 0 && rows_.count(folder) == 0)) return;
    // The old folder's watch may not have been reported gone yet.
    remove_watch(folder);
    uncovered_.erase(folder);
    add_watch(folder);
}

// With a live watcher and no uncovered folder, events report the changes and nothing is asked of
// the window.
void LibrarySession::check_disk() {
    if (!missing_roots_.empty()) recheck_missing_roots();
    if (!watcher_ || (watcher_->live() && uncovered_.empty())) return;
    Scope memo(*this);
    emit uncovered_may_have_changed();
}

// True for a hung folder and for whatever lies below it: /mnt/nas covers /mnt/nas/tv but not
// /mnt/nas2.
bool LibrarySession::not_responding(const std::string& path) const {
    if (not_responding_.empty()) return false;
    const std::string key = state::norm(path);
    const char sep = paths::separator(paths::native);
    for (const std::string& hung : not_responding_)
        if (key == hung || (key.size() > hung.size() && key.starts_with(hung) &&
                            (key[hung.size()] == sep || hung.back() == sep)))
            return true;
    return false;
}

// Emits only on a real change. The key is stored normalised, while the signal carries the path as
// given.
void LibrarySession::set_not_responding(const std::string& path, bool hung) {
    const std::string key = state::norm(path);
    const auto it = std::find(not_responding_.begin(), not_responding_.end(), key);
    if (hung == (it != not_responding_.end())) return;
    if (hung)
        not_responding_.push_back(key);
    else
        not_responding_.erase(it);
    emit responding_changed(path, hung);
}

void LibrarySession::recheck_all() {
    if (watcher_) {
        // Reading may arm the timer, so it is stopped only afterwards. What was gathered is then
        // handled here, and rechecked stands in for the folders_changed signal it would have led
        // to.
        if (watcher_->waiting()) read_events();
        relist_timer_->stop();
        for (const std::string& folder : pending_) folder_changed(folder);
        pending_.clear();
        pending_set_.clear();
        if (pending_lost_) watcher_->lost_handled();
        pending_lost_ = false;
    }
    icons_.recheck_all();
    emit rechecked();
}

// --- the history shared with other computers

void LibrarySession::log_history(const std::vector<std::pair<history::Op, std::string>>& changes) {
    // Before start() there is no history yet, and changes made then are not recorded.
    if (history_) history_->record(changes);
}

void LibrarySession::finish_history(std::chrono::milliseconds bound) {
    if (history_) history_->finish_writes(bound);
}

// Held as a whole when the queue is not empty, so its watching list lands after the changes asked
// earlier.
void LibrarySession::apply_shared(const SharedChanges& changes) {
    finish_load();
    if (!hold([this, changes] { do_apply_shared(changes); })) do_apply_shared(changes);
}

// Does not call log_history(), since these changes came from the shared history and would be sent
// round again.
void LibrarySession::do_apply_shared(const SharedChanges& changes) {
    std::vector<std::string> keys;
    // set_watched_key() tells whether the flag changed, so flags already as asked cause no signal.
    for (const auto& [key, on] : changes.watched)
        if (store_.set_watched_key(key, on)) {
            icons_.watched_changed(key);
            keys.push_back(key);
        }
    const bool recent = changes.recent && *changes.recent != store_.recent();
    if (recent) store_.replace_list(state::AppState::List::recent, *changes.recent);
    std::vector<std::string> folders;
    // Going from A, B to B, C announces A, B, C. Lists that differ have at least one entry between
    // them, so an empty folders below means the watching list did not change.
    if (changes.watching && *changes.watching != store_.watching().items()) {
        // Every folder that came, went or moved: the ones before and after.
        folders = store_.watching().items();
        for (const std::string& f : *changes.watching)
            if (std::find(folders.begin(), folders.end(), f) == folders.end()) folders.push_back(f);
        store_.replace_list(state::AppState::List::watching, *changes.watching);
    }
    if (keys.empty() && !recent && folders.empty()) return;
    store_.save();
    Scope memo(*this);
    if (!keys.empty()) emit watched_changed(keys, {});
    if (recent) emit recent_changed();
    if (!folders.empty()) emit watching_changed(folders);
}

#ifdef _WIN32
// Runs after read() and unwatch(), either of which may have ended a watch and its handle.
void LibrarySession::sync_win_notifiers() {
    // A notifier goes with its folder's watch.
    for (auto it = win_notifiers_.begin(); it != win_notifiers_.end();) {
        if (watcher_->handle_of(it->first) == nullptr) {
            delete it->second;
            it = win_notifiers_.erase(it);
        } else {
            ++it;
        }
    }
}
#endif
