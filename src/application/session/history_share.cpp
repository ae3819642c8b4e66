#include "history_share.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QSysInfo>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <random>
#include <unordered_set>

#include "folder_watcher.h"
#include "guarded.h"
#include "library_session.h"
#include "path_text.h"
#include "paths.h"
#include "state.h"

namespace {

constexpr const char* SETTING_NAME = "history-share";
constexpr const char* ID_NAME = "computer-id";
constexpr std::size_t READ_CHUNK = 4U << 20;
constexpr std::size_t TAIL = 64;

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

bool valid_id(const std::string& id) {
    return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The host name as a file name may carry it anywhere: for people to read only.
std::string host_part() {
    std::string host = QSysInfo::machineHostName().toStdString();
    for (char& c : host)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
            c = '_';
    if (host.size() > 40) host.resize(40);
    return host;
}

bool inside(const std::string& key, const std::string& folder_key) {
    const char sep = paths::separator(paths::native);
    return key == folder_key || (key.size() > folder_key.size() && key.starts_with(folder_key) &&
                                 (key[folder_key.size()] == sep || folder_key.back() == sep));
}

}  // namespace

HistoryShare::HistoryShare(LibrarySession& session, QObject* parent) : QObject(parent), session_(session) {
    soon_ = new QTimer(this);
    soon_->setSingleShot(true);
    soon_->setInterval(30);
    connect(soon_, &QTimer::timeout, this, [this] { guarded([&] { scan(); }); });
    poll_ = new QTimer(this);
    poll_->setInterval(POLL_MS);
    connect(poll_, &QTimer::timeout, this, [this] { guarded([&] { scan(); }); });
    due_ = new QTimer(this);
    due_->setSingleShot(true);
    connect(due_, &QTimer::timeout, this, [this] { guarded([&] { settle({}, {}, false); }); });
    // Entries kept for a root this computer lacked apply once it has one.
    connect(&session_, &LibrarySession::root_added, this, [this](const std::string& path, bool) {
        guarded([&] {
            if (!replica_) return;
            const std::string name =
                paths::display_name(paths::lexical_normal(path, paths::native), paths::native);
            history::Merge::Effect all{true, true, true};
            reconcile({}, all, &name);
        });
    });
}

HistoryShare::~HistoryShare() = default;

std::string HistoryShare::setting_path() const {
    const std::string& dir = session_.store().state_dir();
    return dir.empty() ? std::string() : paths::join(dir, SETTING_NAME, paths::native);
}

std::string HistoryShare::journal_path() const {
    return folder_.empty() ? std::string() : paths::join(folder_, journal_name_, paths::native);
}

bool HistoryShare::polling() const { return poll_->isActive(); }

void HistoryShare::start() {
    const std::string setting = setting_path();
    std::string text;
    if (setting.empty() || !history::files::read_small(setting, text)) return;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty() || !paths::is_absolute(text, paths::native)) return;
    open(text, false);
}

std::optional<QString> HistoryShare::share(const std::string& chosen) {
    const std::string folder = paths::absolute_form(chosen, paths::native, paths::current_dir());
    const std::string key = state::norm(folder);
    for (const std::string& root : session_.store().roots()) {
        const std::string rk = state::norm(root);
        if (inside(key, rk) || inside(rk, key))
            return QStringLiteral(
                "The history is never written inside the library: choose a folder outside it.");
    }
    if (!history::files::is_dir(folder))
        return QStringLiteral("The folder is not there: ") + to_qstring(folder);
    const std::string dir = session_.store().state_dir();
    if (dir.empty() || !QDir().mkpath(to_qstring(dir)))
        return QStringLiteral("The state folder cannot be made: ") + to_qstring(dir);
    if (history::files::Failure f = history::files::replace_file(
            setting_path(), paths::join(dir, ".history-share.tmp", paths::native), folder + "\n"))
        return to_qstring(*f);
    close();
    open(folder, true);
    emit sharing_changed();
    return std::nullopt;
}

void HistoryShare::stop() {
    close();
    const std::string setting = setting_path();
    if (!setting.empty()) QFile::remove(to_qstring(setting));
    emit sharing_changed();
}

std::string HistoryShare::load_id() {
    const std::string& dir = session_.store().state_dir();
    const std::string path = paths::join(dir, ID_NAME, paths::native);
    std::string text;
    if (history::files::read_small(path, text, 64)) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (valid_id(text)) return text;
    }
    std::random_device rd;
    const std::uint64_t bits = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string id;
    for (int shift = 60; shift >= 0; shift -= 4) id += DIGITS[(bits >> shift) & 0xFU];
    QDir().mkpath(to_qstring(dir));
    // Unsaved, the id is still this run's own; the next run picks another.
    history::files::replace_file(path, paths::join(dir, ".computer-id.tmp", paths::native), id + "\n");
    return id;
}

void HistoryShare::open(const std::string& folder, bool joining) {
    folder_ = folder;
    id_ = load_id();
    const std::string host = host_part();
    journal_name_ = std::string(JOURNAL_PREFIX) + id_ + (host.empty() ? "" : "-" + host) + ".log";
    replica_ = std::make_unique<history::Replica>(id_);
    own_ = history::Merge();
    own_lines_ = snapshot_lines_ = 0;
    sources_.clear();
    unwritten_.clear();
    newline_first_ = false;

    // Events tell of a local disk's changes only; a share is checked by its stamps.
    bool covered = false;
    {
        library::FolderWatcher probe;
        covered = probe.watch(folder_);
    }
    if (covered) {
        fs_watch_ = new QFileSystemWatcher(this);
        connect(fs_watch_, &QFileSystemWatcher::directoryChanged, this, [this] { soon_->start(); });
        connect(fs_watch_, &QFileSystemWatcher::fileChanged, this, [this] { soon_->start(); });
        fs_watch_->addPath(to_qstring(folder_));
    } else {
        poll_->start();
    }

    history::Merge::Effect effect;
    read_own(effect);
    if (joining) write_baseline();
    std::vector<history::files::FileInfo> files;
    if (history::files::list(folder_, files)) {
        for (const history::files::FileInfo& f : files) {
            if (!f.name.starts_with(JOURNAL_PREFIX) || f.name == journal_name_) continue;
            Source& src = sources_[f.name];
            read_source(paths::join(folder_, f.name, paths::native), src, effect, nullptr);
            src.seen = f;
        }
        watch_files(files);
    }
    settle(effect, {}, true);
    flush();
#ifdef __GLIBC__
    // Joining a long history passes through much more than it keeps.
    malloc_trim(0);
#endif
}

void HistoryShare::close() {
    delete fs_watch_;
    fs_watch_ = nullptr;
    soon_->stop();
    poll_->stop();
    due_->stop();
    appender_.close();
    replica_.reset();
    own_ = history::Merge();
    sources_.clear();
    unwritten_.clear();
    folder_.clear();
}

void HistoryShare::read_source(const std::string& path, Source& src, history::Merge::Effect& effect,
                               std::vector<std::string>* changed, bool own) {
    // A sync engine replaces the file at every change: the bytes read last
    // tell whether the new one goes on from them.
    std::string chunk;
    std::uint64_t size = 0;
    const std::size_t back = src.tail.size();
    if (!history::files::read_from(path, src.offset - back, READ_CHUNK + back, chunk, size)) return;
    if (size < src.offset || chunk.compare(0, back, src.tail) != 0) {
        // Other content (a snapshot, another copy): read again from the
        // start; what was taken already changes nothing twice.
        src.offset = 0;
        src.tail.clear();
        src.reader = history::LineReader();
        chunk.clear();
        if (!history::files::read_from(path, 0, READ_CHUNK, chunk, size)) return;
    } else {
        chunk.erase(0, back);
    }
    // Taken a piece at a time: a long journal is never held whole, nor its entries.
    std::vector<history::Entry> entries;
    for (;;) {
        entries.clear();
        src.reader.feed(chunk, entries);
        if (own)
            for (const history::Entry& e : entries)
                if (e.clock.id == id_) own_.add(e);
        own_lines_ += own ? entries.size() : 0;
        replica_->take(std::move(entries), now_ms(), effect, changed);
        src.offset += chunk.size();
        src.tail += chunk.size() >= TAIL ? std::string_view(chunk).substr(chunk.size() - TAIL)
                                         : std::string_view(chunk);
        if (src.tail.size() > TAIL) src.tail.erase(0, src.tail.size() - TAIL);
        if (chunk.size() < READ_CHUNK) return;
        chunk.clear();
        if (!history::files::read_from(path, src.offset, READ_CHUNK, chunk, size)) return;
    }
}

void HistoryShare::read_own(history::Merge::Effect& effect) {
    Source own;
    own_lines_ = snapshot_lines_ = 0;
    read_source(journal_path(), own, effect, nullptr, true);
    own_lines_ += own.reader.rejected();
    // A line cut short by a crash ends where the next one would begin.
    newline_first_ = own.reader.waiting() > 0;
}

void HistoryShare::write_baseline() {
    // What this computer knew before it joined, stamped before any clock:
    // it fills what the shared history does not say, and gives way to
    // whatever it does say.
    const state::AppState& store = session_.store();
    const std::vector<std::string>& roots = store.roots();
    std::uint32_t counter = 0;
    for (const auto& [path, flag] : own_.flags())
        if (flag.stamp.wall == 0) counter = std::max(counter, flag.stamp.counter + 1);
    std::vector<history::Entry> entries;
    const auto add = [&](history::Op op, std::string_view path) {
        std::optional<std::string> shared = history::to_shared(roots, path, paths::native);
        if (shared) entries.push_back({{0, counter++, id_}, op, std::move(*shared)});
    };
    for (const std::string_view key : store.watched()) add(history::Op::watched, key);
    const std::vector<std::string>& watching = store.watching().items();
    for (auto it = watching.rbegin(); it != watching.rend(); ++it) add(history::Op::watching, *it);
    const std::vector<std::string>& recent = store.recent();
    for (auto it = recent.rbegin(); it != recent.rend(); ++it) add(history::Op::play, *it);
    for (const history::Entry& e : entries) {
        own_.add(e);
        unwritten_ += history::format_line(e);
    }
    own_lines_ += entries.size();
    history::Merge::Effect effect;  // made to agree by the reconciliation that follows
    replica_->take(std::move(entries), now_ms(), effect);
}

void HistoryShare::record(const std::vector<std::pair<history::Op, std::string>>& changes) {
    if (!replica_) return;
    const std::vector<std::string>& roots = session_.store().roots();
    const std::uint64_t now = now_ms();
    for (const auto& [op, path] : changes) {
        std::string shared;
        if (history::has_path(op)) {
            std::optional<std::string> s = history::to_shared(roots, path, paths::native);
            if (!s) continue;  // outside the library: this computer's alone
            shared = std::move(*s);
        }
        const history::Entry e = replica_->make(op, std::move(shared), now);
        own_.add(e);
        unwritten_ += history::format_line(e);
        ++own_lines_;
    }
    flush();
    maybe_compact();
}

void HistoryShare::flush() {
    if (unwritten_.empty() || folder_.empty()) return;
    if (!appender_.is_open()) {
        if (history::files::Failure f = appender_.open(journal_path())) {
            emit write_failed(to_qstring(*f));
            return;
        }
    }
    if (newline_first_) unwritten_.insert(0, 1, '\n');
    newline_first_ = false;
    if (history::files::Failure f = appender_.append(unwritten_)) {
        // Part of it may be there: the next try starts on a line of its own.
        appender_.close();
        newline_first_ = true;
        if (unwritten_.front() == '\n') unwritten_.erase(0, 1);
        emit write_failed(to_qstring(*f));
        return;
    }
    unwritten_.clear();
}

void HistoryShare::maybe_compact() {
    if (own_lines_ <= compact_limit_ || own_lines_ <= 2 * snapshot_lines_ || !unwritten_.empty()) return;
    const std::vector<history::Entry> snapshot = own_.snapshot();
    std::string text;
    for (const history::Entry& e : snapshot) text += history::format_line(e);
    const std::string temp = paths::join(folder_, "." + journal_name_ + ".tmp", paths::native);
    appender_.close();  // Windows replaces no file that is open; the next line opens it again
    if (history::files::replace_file(journal_path(), temp, text))
        return;  // the long journal stays, and works
    own_lines_ = snapshot_lines_ = snapshot.size();
}

void HistoryShare::scan() {
    if (!replica_) return;
    flush();
    std::vector<history::files::FileInfo> files;
    if (!history::files::list(folder_, files)) return;  // not there now (a share offline): later
    history::Merge::Effect effect;
    std::vector<std::string> changed;
    for (const history::files::FileInfo& f : files) {
        if (!f.name.starts_with(JOURNAL_PREFIX) || f.name == journal_name_) continue;
        Source& src = sources_[f.name];
        if (src.seen == f) continue;
        read_source(paths::join(folder_, f.name, paths::native), src, effect, &changed);
        src.seen = f;
    }
    watch_files(files);
    settle(effect, changed, false);
}

void HistoryShare::settle(history::Merge::Effect effect, std::vector<std::string> changed,
                          bool reconcile_all) {
    if (!replica_) return;
    const std::uint64_t now = now_ms();
    replica_->take_due(now, effect, &changed);
    if (reconcile_all) {
        reconcile({}, {true, true, true});
    } else if (effect.any()) {
        reconcile(changed, effect);
    }
    const std::uint64_t due = replica_->next_due();
    if (due == 0) {
        due_->stop();
    } else {
        const std::uint64_t wait = due > now ? due - now : 0;
        due_->start(static_cast<int>(std::clamp<std::uint64_t>(wait, 1000, 24ULL * 3600 * 1000)));
    }
}

void HistoryShare::reconcile(const std::vector<std::string>& changed, const history::Merge::Effect& effect,
                             const std::string* only_root) {
    const state::AppState& store = session_.store();
    const std::vector<std::string>& roots = store.roots();
    const history::Merge& merged = replica_->merged();
    SharedChanges c;
    const auto flag = [&](std::string_view path, bool on) {
        if (only_root && !history::same_root_name(*only_root, history::root_name(path), paths::native))
            return;
        for (const std::string& local : history::to_local(roots, path, paths::native)) {
            std::string key = state::norm(local);
            if (store.is_watched_key(key) != on) c.watched.emplace_back(std::move(key), on);
        }
    };
    if (effect.watched && changed.empty()) {
        for (const auto& [path, f] : merged.flags()) flag(path, f.on());
    } else {
        for (const std::string& path : changed) flag(path, merged.flags().at(path).on());
    }
    if (effect.recent) c.recent = local_list(merged.recent(), store.recent(), true);
    if (effect.watching) c.watching = local_list(merged.watching(), store.watching().items(), false);
    session_.apply_shared(c);
}

std::vector<std::string> HistoryShare::local_list(const std::vector<std::string>& merged,
                                                  const std::vector<std::string>& mine, bool recent) const {
    const std::vector<std::string>& roots = session_.store().roots();
    std::vector<std::string> out;
    std::unordered_set<std::string> keys;
    for (const std::string& shared : merged)
        for (std::string& local : history::to_local(roots, shared, paths::native))
            if (keys.insert(state::norm(local)).second) out.push_back(std::move(local));
    // What this computer has that no journal speaks of (outside the
    // library, or never written) stays, after the rest.
    const history::Merge& m = replica_->merged();
    for (const std::string& path : mine) {
        const std::optional<std::string> shared = history::to_shared(roots, path, paths::native);
        const bool known = shared && (recent ? m.knows_play(*shared) : m.knows_watching(*shared));
        if (!known && keys.insert(state::norm(path)).second) out.push_back(path);
    }
    if (recent && out.size() > state::MAX_RECENT) out.resize(state::MAX_RECENT);
    return out;
}

void HistoryShare::watch_files(const std::vector<history::files::FileInfo>& files) {
    if (!fs_watch_) return;
    const QStringList watched = fs_watch_->files();
    QStringList add;
    for (const history::files::FileInfo& f : files) {
        if (!f.name.starts_with(JOURNAL_PREFIX) || f.name == journal_name_) continue;
        const QString p = to_qstring(paths::join(folder_, f.name, paths::native));
        if (!watched.contains(p)) add.push_back(p);
    }
    if (!add.isEmpty()) fs_watch_->addPaths(add);
}
