/*
 * Keeps two journals of this computer's history changes, one in the state folder and one in the
 * shared folder, and merges the journals other computers leave in the shared folder into the
 * store. A change enters through record, is stamped, added to the in-memory merges and posted as
 * text to the writers. What others wrote enters through scan, which feeds new bytes to the
 * replica; settle and reconcile then hand the differences to the session. The local journal is the
 * source for catch_up, which fills in what the shared one lacks. start must come first: without
 * the id it loads, open and record do nothing.
 */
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
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <system_error>
#include <unordered_set>

#include "folder_watcher.h"
#include "guarded.h"
#include "library_session.h"
#include "path_text.h"
#include "paths.h"
#include "state.h"
#include "state_writer.h"

namespace {

constexpr const char* SETTING_NAME = "history-share";
constexpr const char* ID_NAME = "computer-id";
// 4 MiB. The read loops take a piece shorter than this as the end of the file.
constexpr std::size_t READ_CHUNK = 4U << 20;
// How many of the last bytes read are kept to recognise a file that merely grew.
constexpr std::size_t TAIL = 64;

// The system clock, not a steady one: these times are compared with stamps made on other
// computers.
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Lower case only, as load_id writes it. A file holding anything else is treated as holding no id,
// and a new one is made.
bool valid_id(const std::string& id) {
    return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The host name as a file name may carry it anywhere: for people to read only.
std::string host_part() {
    std::string host = QSysInfo::machineHostName().toStdString();
    // Works on UTF-8 bytes, so a letter of two bytes becomes two underscores.
    for (char& c : host)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
            c = '_';
    // By now each byte is an ASCII character, so the cut cannot split one.
    if (host.size() > 40) host.resize(40);
    return host;
}

// Both arguments must be normalised keys. The character after the prefix has to be a separator:
// "/a/library" starts with "/a/lib" but is not inside it. A folder that itself ends in a
// separator, such as "/", needs no further one.
bool inside(const std::string& key, const std::string& folder_key) {
    const char sep = paths::separator(paths::native);
    return key == folder_key || (key.size() > folder_key.size() && key.starts_with(folder_key) &&
                                 (key[folder_key.size()] == sep || folder_key.back() == sep));
}

}  // namespace

// A journal appended on a writer's thread: its fields are that thread's alone.
struct HistoryShare::Sink {
    Sink(std::string p, bool newline) : path(std::move(p)), newline_first(newline) {}
    std::string path;
    history::files::Appender appender;
    std::string unwritten;             // lines not written yet, in order
    bool newline_first;                // the journal may end in part of a line
    bool failed = false;               // the last try failed
    bool dropped = false;              // no longer written (sharing stopped, or held back)
    std::atomic<bool> waiting{false};  // lines wait for a next try: asked from the GUI thread

    // Runs on the writer's thread. `waiting` is set after the try, so that scan and finish_writes
    // can tell from the GUI thread whether an empty post is worth making.
    history::files::Failure write() {
        history::files::Failure f = try_write();
        waiting = !dropped && !unwritten.empty();
        return f;
    }

    // No failure also means there was nothing to do. When the open fails, the lines and
    // newline_first stay as they were for the next try.
    history::files::Failure try_write() {
        if (dropped || unwritten.empty()) return std::nullopt;
        if (!appender.is_open())
            if (history::files::Failure f = appender.open(path)) return f;
        // Ends the partial line already in the file; otherwise the first new line would be glued
        // to it and both would be lost. It goes out in the same append as the lines.
        if (newline_first) unwritten.insert(0, 1, '\n');
        newline_first = false;
        if (history::files::Failure f = appender.append(unwritten)) {
            // Part of it may be there: the next try starts on a line of its own.
            appender.close();
            newline_first = true;
            // The next try puts the newline in again, so it is taken off here; repeated failures
            // would otherwise pile up empty lines.
            if (unwritten.front() == '\n') unwritten.erase(0, 1);
            return f;
        }
        // Cleared only after a complete append. A retry can therefore repeat lines that had
        // reached the file, which merging tolerates.
        unwritten.clear();
        return std::nullopt;
    }
    // The journal replaced by a snapshot, unless lines wait (the long one stays, and works).
    void replace(const std::string& temp, const std::string& text) {
        if (dropped || !unwritten.empty()) return;
        appender.close();  // Windows replaces no file that is open; the next line opens it again
        history::files::replace_file(path, temp, text);
    }
};

namespace {

// A null writer is a valid result: run_on then does the job on the calling thread.
std::unique_ptr<state::StateWriter> make_writer() {
    try {
        return std::make_unique<state::StateWriter>();
    } catch (const std::system_error&) {  // no thread to be had: written here, at once
        return nullptr;
    }
}

// Jobs for a sink must all go through the same writer, since its order is what keeps appends,
// replacements and closing in sequence.
void run_on(state::StateWriter* writer, std::function<void()> job) {
    if (writer)
        writer->post(std::move(job));
    else
        job();
}

}  // namespace

HistoryShare::HistoryShare(LibrarySession& session, QObject* parent)
    : QObject(parent), session_(session), local_writer_(make_writer()), shared_writer_(make_writer()) {
    // Starting a running timer restarts it, so the scan comes 30 ms after the last event of a
    // burst.
    soon_ = new QTimer(this);
    soon_->setSingleShot(true);
    soon_->setInterval(30);
    connect(soon_, &QTimer::timeout, this, [this] { guarded([&] { scan(); }); });
    poll_ = new QTimer(this);
    poll_->setInterval(POLL_MS);
    connect(poll_, &QTimer::timeout, this, [this] { guarded([&] { scan(); }); });
    due_ = new QTimer(this);
    due_->setSingleShot(true);
    // Nothing new was read here: settle finds the entries whose time has come by itself.
    connect(due_, &QTimer::timeout, this, [this] { guarded([&] { settle({}, {}, false); }); });
    // Entries kept for a root this computer lacked apply once it has one.
    connect(&session_, &LibrarySession::root_added, this, [this](const std::string& path, bool) {
        guarded([&] {
            if (!replica_) return;
            const std::string name =
                paths::display_name(paths::lexical_normal(path, paths::native), paths::native);
            // An empty list of changed paths with every effect set makes reconcile walk all flags;
            // the name then limits them to the added root. The two lists are rebuilt whole.
            history::Merge::Effect all{true, true, true};
            reconcile({}, all, &name);
            // The new root may contain the shared folder, and writing there must then stop.
            check_inside_library();
        });
    });
    connect(&session_, &LibrarySession::root_removed, this, [this](const std::string&) {
        guarded([&] {
            check_inside_library();
            scan();  // writing there again, once out of the library
        });
    });
}

HistoryShare::~HistoryShare() {
    // Every line given is written before the threads end, and they end
    // before what their jobs tell of can reach a dead object.
    local_writer_.reset();
    shared_writer_.reset();
}

std::string HistoryShare::setting_path() const {
    const std::string& dir = session_.store().state_dir();
    return dir.empty() ? std::string() : paths::join(dir, SETTING_NAME, paths::native);
}

std::string HistoryShare::journal_path() const {
    return folder_.empty() ? std::string() : paths::join(folder_, journal_name_, paths::native);
}

std::string HistoryShare::local_journal_path() const {
    const std::string& dir = session_.store().state_dir();
    return dir.empty() ? std::string() : paths::join(dir, LOCAL_JOURNAL, paths::native);
}

bool HistoryShare::polling() const { return poll_->isActive(); }

void HistoryShare::start() {
    // Before open, which needs the id and starts by taking in the local entries.
    open_local();
    const std::string setting = setting_path();
    std::string text;
    if (setting.empty() || !history::files::read_small(setting, text)) return;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // A relative path would depend on the directory the program was started from, so it is
    // ignored.
    if (text.empty() || !paths::is_absolute(text, paths::native)) return;
    // Not a joining: this computer's earlier knowledge was put in when the folder was chosen, so
    // no baseline is due.
    open(text, false);
}

// Returns the reason for a refusal, or nothing on success. The checks and the saving of the
// setting come before close, so a refusal leaves the present sharing running.
std::optional<QString> HistoryShare::share(const std::string& chosen) {
    const std::string folder = paths::absolute_form(chosen, paths::native, paths::current_dir());
    const std::string key = state::norm(folder);
    for (const std::string& root : session_.store().roots()) {
        const std::string rk = state::norm(root);
        // Tested both ways: with a root at /data/films, both /data/films/sync and /data are
        // refused.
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

// Only the shared side ends. The local journal goes on, and with the setting gone the next start
// does not share.
void HistoryShare::stop() {
    close();
    const std::string setting = setting_path();
    if (!setting.empty()) QFile::remove(to_qstring(setting));
    emit sharing_changed();
}

// Needs a state folder; open_local checks for one before calling.
std::string HistoryShare::load_id() {
    const std::string& dir = session_.store().state_dir();
    const std::string path = paths::join(dir, ID_NAME, paths::native);
    std::string text;
    if (history::files::read_small(path, text, 64)) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (valid_id(text)) return text;
    }
    std::random_device rd;
    // Two 32-bit draws make the 64 bits that sixteen hex digits hold.
    const std::uint64_t bits = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string id;
    // Goes from the highest four bits to the lowest and keeps leading zeros: 0x2a becomes
    // "000000000000002a", which valid_id accepts when it is read back.
    for (int shift = 60; shift >= 0; shift -= 4) id += DIGITS[(bits >> shift) & 0xFU];
    QDir().mkpath(to_qstring(dir));
    // Unsaved, the id is still this run's own; the next run picks another.
    history::files::replace_file(path, paths::join(dir, ".computer-id.tmp", paths::native), id + "\n");
    return id;
}

// Replays the local journal to rebuild local_ and to bring the clock up to its entries. Without a
// state folder there is no id and no local sink, and so neither recording nor sharing.
void HistoryShare::open_local() {
    if (session_.store().state_dir().empty()) return;
    id_ = load_id();
    clock_ = history::HybridClock(id_);
    local_ = history::Merge();
    local_lines_ = local_snapshot_lines_ = 0;
    const std::string path = local_journal_path();
    history::LineReader reader;
    std::vector<history::Entry> entries;
    std::string chunk;
    std::uint64_t offset = 0, size = 0;
    for (;;) {
        chunk.clear();
        if (!history::files::read_from(path, offset, READ_CHUNK, chunk, size)) break;
        entries.clear();
        reader.feed(chunk, entries);
        for (const history::Entry& e : entries) {
            // Moves the clock past each stamp read, so that changes made in this run sort after
            // those of earlier ones.
            clock_.observe(e.clock);
            local_.add(e);
        }
        local_lines_ += entries.size();
        offset += chunk.size();
        // A file that ends exactly on a full piece costs one more read, which brings nothing and
        // ends the loop.
        if (chunk.size() < READ_CHUNK) break;
    }
    // Rejected lines take up room in the file too, so they count towards its compaction.
    local_lines_ += reader.rejected();
    // Bytes still waiting in the reader mean the file ends without a newline, and the sink must
    // begin with one.
    local_sink_ = std::make_shared<Sink>(path, reader.waiting() > 0);
}

// `joining` is true when the user has just chosen the folder and false when a saved setting is
// taken up; it decides whether a baseline is written.
void HistoryShare::open(const std::string& folder, bool joining) {
    if (id_.empty()) return;
    folder_ = folder;
    const std::string host = host_part();
    // For a host "den" the name is the prefix, the id, "-den" and ".log". After a change of host
    // name the former file no longer matches, so it is read like another computer's, and the new
    // one is filled from the local journal.
    journal_name_ = std::string(JOURNAL_PREFIX) + id_ + (host.empty() ? "" : "-" + host) + ".log";
    replica_ = std::make_unique<history::Replica>(id_);
    // What this computer did while not sharing comes after what it saw then.
    replica_->clock().observe(clock_.latest());
    own_ = history::Merge();
    own_latest_.reset();
    own_lines_ = snapshot_lines_ = 0;
    sources_.clear();
    newline_first_ = false;
    shared_sink_.reset();
    inside_library_ = false;

    // Events tell of a local disk's changes only; a share is checked by its stamps.
    bool covered = false;
    {
        // Used only for its answer; it is gone before the real watch is set up.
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
    // This computer's own changes, with their clocks, whether the folder answers or not.
    replica_->take(local_.snapshot(), now_ms(), effect);
    catch_up_due_ = true;
    baseline_due_ = joining;
    // Must come before catch_up, which returns without writing when the folder lies inside the
    // library.
    check_inside_library();
    catch_up(effect);
    std::vector<history::files::FileInfo> files;
    // If the folder cannot be listed, what is due stays due, and a later scan does the same work.
    if (history::files::list(folder_, files)) {
        for (const history::files::FileInfo& f : files) {
            if (!f.name.starts_with(JOURNAL_PREFIX) || f.name == journal_name_) continue;
            Source& src = sources_[f.name];
            // No list of changed paths is needed, as the settle below reconciles every flag.
            read_source(paths::join(folder_, f.name, paths::native), src, effect, nullptr);
            // The stamp comes from the listing made before the read. If the file grows in between,
            // its next stamp differs and the rest is read then.
            src.seen = f;
        }
        watch_files(files);
    }
    settle(effect, {}, true);
#ifdef __GLIBC__
    // Joining a long history passes through much more than it keeps.
    malloc_trim(0);
#endif
}

// Harmless when nothing is open, as on the first share.
void HistoryShare::close() {
    // Carries the clock over, so that changes made while not sharing sort after those seen here.
    if (replica_) clock_.observe(replica_->clock().latest());
    if (shared_sink_)
        run_on(shared_writer_.get(), [sink = shared_sink_] {
            sink->dropped = true;
            sink->unwritten.clear();  // in the local journal: written when sharing again
            sink->appender.close();
        });
    shared_sink_.reset();
    // Reports from the old sink are ignored from now on, so a standing failure has to be ended
    // here.
    if (write_failing_) {
        write_failing_ = false;
        emit writing_works();
    }
    catch_up_due_ = baseline_due_ = inside_library_ = false;
    delete fs_watch_;
    fs_watch_ = nullptr;
    soon_->stop();
    poll_->stop();
    due_->stop();
    replica_.reset();
    own_ = history::Merge();
    sources_.clear();
    folder_.clear();
}

// Reads from where the last call stopped, or from the start when the content before that point is
// no longer the same. `own` marks this computer's shared journal, whose entries also fill own_ and
// own_latest_.
void HistoryShare::read_source(const std::string& path, Source& src, history::Merge::Effect& effect,
                               std::vector<std::string>* changed, bool own) {
    // A sync engine replaces the file at every change: the bytes read last
    // tell whether the new one goes on from them.
    std::string chunk;
    std::uint64_t size = 0;
    const std::size_t back = src.tail.size();
    // Starts early by the length of the tail: with offset 1000 and a tail of 64 it reads from 936,
    // compares the first 64 bytes and feeds the rest. The size is raised by as much, so a full
    // piece is still READ_CHUNK long once the tail is cut off.
    if (!history::files::read_from(path, src.offset - back, READ_CHUNK + back, chunk, size)) return;
    if (size < src.offset || chunk.compare(0, back, src.tail) != 0) {
        // Other content (a snapshot, another copy): read again from the
        // start; what was taken already changes nothing twice.
        src.offset = 0;
        src.tail.clear();
        // A new reader, since half a line kept from the old content must not be joined to the new.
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
                if (e.clock.id == id_) {
                    // Before the take below, which moves the entries away.
                    own_.add(e);
                    if (!own_latest_ || *own_latest_ < e.clock) own_latest_ = e.clock;
                }
        own_lines_ += own ? entries.size() : 0;
        replica_->take(std::move(entries), now_ms(), effect, changed);
        src.offset += chunk.size();
        // The tail spans pieces: 64 bytes kept and 10 new ones make 74, of which the last 64 stay.
        src.tail += chunk.size() >= TAIL ? std::string_view(chunk).substr(chunk.size() - TAIL)
                                         : std::string_view(chunk);
        if (src.tail.size() > TAIL) src.tail.erase(0, src.tail.size() - TAIL);
        if (chunk.size() < READ_CHUNK) return;
        chunk.clear();
        if (!history::files::read_from(path, src.offset, READ_CHUNK, chunk, size)) return;
    }
}

// Uses a fresh source, so the whole journal is read each time and the line counts start again from
// zero.
void HistoryShare::read_own(history::Merge::Effect& effect) {
    Source own;
    own_lines_ = snapshot_lines_ = 0;
    read_source(journal_path(), own, effect, nullptr, true);
    own_lines_ += own.reader.rejected();
    // A line cut short by a crash ends where the next one would begin.
    newline_first_ = own.reader.waiting() > 0;
}

void HistoryShare::catch_up(history::Merge::Effect& effect) {
    // Returning here leaves both due flags set, so each scan tries again until the folder can be
    // used.
    if (!catch_up_due_ || inside_library_ || !history::files::is_dir(folder_)) return;
    // Must precede baseline, which continues from the counters found in the journal, and the loop
    // below, which needs own_latest_.
    read_own(effect);
    std::string lines = baseline_due_ ? baseline() : std::string();
    // The shared journal holds this computer's changes up to its latest;
    // those after it were made while not sharing, or never reached it.
    for (const history::Entry& e : local_.snapshot()) {
        // If the shared journal ends with this computer's seventh change and the local one holds
        // nine, only the eighth and ninth are added. With no entry of its own there, all are.
        if (own_latest_ && !(*own_latest_ < e.clock)) continue;
        own_.add(e);
        ++own_lines_;
        lines += history::format_line(e);
    }
    catch_up_due_ = baseline_due_ = false;
    // A new sink, because one that was dropped stays dropped.
    shared_sink_ = std::make_shared<Sink>(journal_path(), newline_first_);
    if (!lines.empty()) post_shared(std::move(lines));
}

// An empty text is a plain retry of what the sink still holds.
void HistoryShare::post_shared(std::string lines) {
    run_on(shared_writer_.get(), [this, sink = shared_sink_, lines = std::move(lines)] {
        if (sink->dropped) return;
        sink->unwritten += lines;
        history::files::Failure f = sink->write();
        // Reports each failure and the first success after one: for good, bad, bad, good, good,
        // the second, third and fourth writes are told of. `failed` belongs to the writer's
        // thread, so no lock is needed.
        if (!f && !sink->failed) return;
        sink->failed = f.has_value();
        QMetaObject::invokeMethod(
            this,
            [this, sink, f = std::move(f)] {
                guarded([&] {
                    // The report may arrive after sharing stopped or moved to another folder; one
                    // from a former sink says nothing about the present one.
                    if (sink == shared_sink_) wrote(f);
                });
            },
            Qt::QueuedConnection);
    });
}

// Turns repeated reports into one signal for each change between failing and working.
void HistoryShare::wrote(const std::optional<std::string>& error) {
    if (error) {
        if (write_failing_) return;
        write_failing_ = true;
        emit write_failed(to_qstring(*error));
    } else if (write_failing_) {
        write_failing_ = false;
        emit writing_works();
    }
}

void HistoryShare::check_inside_library() {
    if (folder_.empty()) return;
    const std::string key = state::norm(folder_);
    bool inside_now = false;
    for (const std::string& root : session_.store().roots())
        inside_now = inside_now || inside(key, state::norm(root));
    // Only a change of state goes further, so the signal below is sent once each time the folder
    // comes to lie inside.
    if (inside_now == inside_library_) return;
    inside_library_ = inside_now;
    if (!inside_now) {
        catch_up_due_ = true;  // what was held back goes there at the next scan
        return;
    }
    if (shared_sink_)
        run_on(shared_writer_.get(), [sink = shared_sink_] {
            // Jobs posted earlier still run first. The lines cleared here are in the local
            // journal, and catch_up finds them again by their clocks.
            sink->dropped = true;
            sink->unwritten.clear();
            sink->appender.close();
        });
    shared_sink_.reset();
    if (write_failing_) {
        write_failing_ = false;
        emit writing_works();
    }
    emit held_back_in_library(to_qstring(folder_));
}

std::string HistoryShare::baseline() {
    // What this computer knew before it joined, stamped before any clock:
    // it fills what the shared history does not say, and gives way to
    // whatever it does say.
    const state::AppState& store = session_.store();
    const std::vector<std::string>& roots = store.roots();
    std::uint32_t counter = 0;
    // Continues after a baseline from an earlier joining: if the highest counter among the flags
    // stamped at zero is 4, this one starts at 5.
    for (const auto& [path, flag] : own_.flags())
        if (flag.stamp.wall == 0) counter = std::max(counter, flag.stamp.counter + 1);
    std::vector<history::Entry> entries;
    const auto add = [&](history::Op op, std::string_view path) {
        // Paths outside the library have no shared form and are left out.
        std::optional<std::string> shared = history::to_shared(roots, path, paths::native);
        if (shared) entries.push_back({{0, counter++, id_}, op, std::move(*shared)});
    };
    for (const std::string_view key : store.watched()) add(history::Op::watched, key);
    const std::vector<std::string>& watching = store.watching().items();
    // From the back, so that the front item gets the latest stamp: for A, B, C starting at 7, C
    // gets 7, B 8 and A 9.
    for (auto it = watching.rbegin(); it != watching.rend(); ++it) add(history::Op::watching, *it);
    const std::vector<std::string>& recent = store.recent();
    for (auto it = recent.rbegin(); it != recent.rend(); ++it) add(history::Op::play, *it);
    std::string lines;
    for (const history::Entry& e : entries) {
        own_.add(e);
        lines += history::format_line(e);
    }
    own_lines_ += entries.size();
    history::Merge::Effect effect;  // made to agree by the reconciliation that follows
    replica_->take(std::move(entries), now_ms(), effect);
    return lines;
}

// Stamps the changes in the order given and adds each to the local journal, and to the shared one
// when it can be written. When sharing is held back or still due, catch_up brings them there
// later.
void HistoryShare::record(const std::vector<std::pair<history::Op, std::string>>& changes) {
    if (id_.empty() || !local_sink_) return;
    const std::vector<std::string>& roots = session_.store().roots();
    const std::uint64_t now = now_ms();
    const bool shared = writing();
    std::string lines;
    for (const auto& [op, path] : changes) {
        std::string where;
        if (history::has_path(op)) {
            std::optional<std::string> s = history::to_shared(roots, path, paths::native);
            if (!s) continue;  // outside the library: this computer's alone
            where = std::move(*s);
        }
        history::Entry e;
        if (replica_) {
            e = replica_->make(op, std::move(where), now);
            // Keeps the local clock level with the replica's, so that it can take over when
            // sharing ends.
            clock_.observe(e.clock);
        } else {
            e = {clock_.tick(now), op, std::move(where)};
        }
        local_.add(e);
        ++local_lines_;
        if (shared) {
            own_.add(e);
            ++own_lines_;
        }
        lines += history::format_line(e);
    }
    if (lines.empty()) return;
    // Takes a copy of the text, as the shared post below moves the original.
    run_on(local_writer_.get(), [sink = local_sink_, lines] {
        sink->unwritten += lines;
        sink->write();  // kept on failure, and tried with the next line; the state save tells of it
    });
    if (shared) post_shared(std::move(lines));
    // After the posts: the snapshot already contains these entries, and its job runs behind the
    // append on the same writer.
    maybe_compact_local();
    maybe_compact();
}

void HistoryShare::wait_for_writes() {
    if (local_writer_) local_writer_->flush();
    if (shared_writer_) shared_writer_->flush();
}

void HistoryShare::finish_writes(std::chrono::milliseconds bound) {
    // One last try for waiting lines, posted before the flush so that the bound covers it.
    if (writing() && shared_sink_->waiting) post_shared({});
    // Without a bound, since the local journal is what a later catch_up relies on.
    if (local_writer_) local_writer_->flush();
    if (shared_writer_) shared_writer_->flush_for(bound);
}

namespace {

std::string snapshot_text(const history::Merge& m, std::size_t& lines) {
    const std::vector<history::Entry> snapshot = m.snapshot();
    std::string text;
    for (const history::Entry& e : snapshot) text += history::format_line(e);
    lines = snapshot.size();
    return text;
}

}  // namespace

void HistoryShare::maybe_compact() {
    // The second test matters once the snapshot itself exceeds the limit: with a limit of 20000
    // and a snapshot of 15000 lines, the rewrite comes at 30001, while without it a snapshot of
    // 25000 would be rewritten at each change.
    if (!writing() || own_lines_ <= compact_limit_ || own_lines_ <= 2 * snapshot_lines_) return;
    std::string text = snapshot_text(own_, snapshot_lines_);
    own_lines_ = snapshot_lines_;
    // The temporary name begins with a dot, so it does not match the journal prefix and scans pass
    // it over.
    run_on(shared_writer_.get(), [sink = shared_sink_, text = std::move(text),
                                  temp = paths::join(folder_, "." + journal_name_ + ".tmp", paths::native)] {
        sink->replace(temp, text);
    });
}

// The same rule as for the shared journal, but it holds whether sharing is on or not.
void HistoryShare::maybe_compact_local() {
    if (local_lines_ <= compact_limit_ || local_lines_ <= 2 * local_snapshot_lines_) return;
    std::string text = snapshot_text(local_, local_snapshot_lines_);
    local_lines_ = local_snapshot_lines_;
    run_on(local_writer_.get(),
           [sink = local_sink_, text = std::move(text),
            temp = paths::join(session_.store().state_dir(), std::string(".") + LOCAL_JOURNAL + ".tmp",
                               paths::native)] { sink->replace(temp, text); });
}

void HistoryShare::scan() {
    if (!replica_) return;
    if (writing() && shared_sink_->waiting) post_shared({});  // what waits is tried again
    std::vector<history::files::FileInfo> files;
    if (!history::files::list(folder_, files)) return;  // not there now (a share offline): later
    history::Merge::Effect effect;
    std::vector<std::string> changed;
    // After the listing has succeeded, and before the other journals, so that this computer's
    // entries are in place.
    catch_up(effect);
    for (const history::files::FileInfo& f : files) {
        if (!f.name.starts_with(JOURNAL_PREFIX) || f.name == journal_name_) continue;
        Source& src = sources_[f.name];
        // An unchanged stamp means no read, which keeps polling cheap.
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
    // Entries held because their stamps lay ahead of this clock are taken now; they add to the
    // effect and to the changed paths.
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
        // Between one second and a day. An entry already due gives a wait of 0, raised to 1000 ms;
        // one three days ahead wakes the timer after a day, and settle sets it again. The upper
        // bound also keeps the value within an int.
        due_->start(static_cast<int>(std::clamp<std::uint64_t>(wait, 1000, 24ULL * 3600 * 1000)));
    }
}

// Compares the merged history with the store and passes on the differences. With a watched effect,
// an empty `changed` means every flag, not none.
void HistoryShare::reconcile(const std::vector<std::string>& changed, const history::Merge::Effect& effect,
                             const std::string* only_root) {
    const state::AppState& store = session_.store();
    const std::vector<std::string>& roots = store.roots();
    const history::Merge& merged = replica_->merged();
    SharedChanges c;
    const auto flag = [&](std::string_view path, bool on) {
        if (only_root && !history::same_root_name(*only_root, history::root_name(path), paths::native))
            return;
        // One shared path may stand for several local ones, or for none when this computer lacks
        // the root.
        for (const std::string& local : history::to_local(roots, path, paths::native)) {
            std::string key = state::norm(local);
            // Only flags that differ are passed on.
            if (store.is_watched_key(key) != on) c.watched.emplace_back(std::move(key), on);
        }
    };
    if (effect.watched && changed.empty()) {
        for (const auto& [path, f] : merged.flags()) flag(path, f.on());
    } else {
        // Each path must be known to the merge: at() throws for one that is not.
        for (const std::string& path : changed) flag(path, merged.flags().at(path).on());
    }
    if (effect.recent) c.recent = local_list(merged.recent(), store.recent(), true);
    if (effect.watching) c.watching = local_list(merged.watching(), store.watching().items(), false);
    session_.apply_shared(c);
}

// Builds the local list from the merged one, in its order, followed by this computer's own items
// that the journals do not know.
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
        // An item the journals know but the merged list lacks was taken out of it, so it must not
        // come back from the store.
        const bool known = shared && (recent ? m.knows_play(*shared) : m.knows_watching(*shared));
        if (!known && keys.insert(state::norm(path)).second) out.push_back(path);
    }
    // Cut after the local extras are added, so those at the end fall away first.
    if (recent && out.size() > state::MAX_RECENT) out.resize(state::MAX_RECENT);
    return out;
}

// Called after each listing because the watcher lets go of a file that is removed or replaced, as
// sync engines do; such a file has to be added again.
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
