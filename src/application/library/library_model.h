// The item model behind the library tree. What a row is lives here, once:
// its id (a path key), its kind, its path and whether its folder has been
// listed. Rows are appended in batches, each one allocation for its rows and
// one for their texts, so a folder of tens of thousands of entries lists at
// once; a folder's placeholder child is a flag, not a row of its own.
#pragma once

#include <QAbstractItemModel>
#include <QIcon>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "disk_work.h"
#include "folder_watcher.h"
#include "library.h"

class LibrarySession;
class QTimer;

// Ends the id of a folder's placeholder child; no path key contains NUL.
inline const std::string DUMMY_SUFFIX = std::string("\0dummy", 6);
// The id of the one row a search without matches shows.
inline const std::string INFO_ID = "::info::";

class LibraryModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum class Icon : std::uint8_t { none, watched, unwatched, watching };
    // missing: a stored library folder that is not there now (a drive not
    // connected); a top-level row without children until it appears.
    enum class Kind : std::uint8_t { folder, file, info, placeholder, missing };

    // Rows on their way to one parent, collected before they are appended.
    // Texts are the core's bytes (see to_qstring); the padding in front of
    // them comes with the kind.
    class Batch {
    public:
        void reserve(std::size_t rows, std::size_t bytes);
        // A folder row, born with its placeholder child. A top-level row
        // carries its whole path; a listed child's path is its parent's
        // joined with its text, the entry's name.
        void add_folder(std::string_view id, std::string_view text, Icon icon, std::string_view path = {});
        void add_file(std::string_view id, std::string_view name, Icon icon);
        void add_info(std::string_view id, const QString& text);
        // A library folder that is not there: its label, shown as not connected.
        void add_missing(std::string_view id, std::string_view label, std::string_view path);
        std::size_t size() const { return rows_.size(); }

    private:
        friend class LibraryModel;
        struct Row {
            std::uint32_t id, id_len, text, text_len, path, path_len;
            Kind kind;
            Icon icon;
        };
        std::uint32_t put(std::string_view bytes);
        std::vector<Row> rows_;
        std::vector<char> bytes_;
    };

    // The rows follow the session's changes; a folder row's progress comes
    // from its counts, asked only when a tooltip or a description is.
    explicit LibraryModel(LibrarySession& session, QObject* parent = nullptr);
    ~LibraryModel() override;

    void set_icons(QIcon watched, QIcon unwatched, QIcon watching);
    // The folder's counts may have changed: a row that has shown them says so.
    void progress_changed(std::string_view id);

    // --- listing (library_rows.cpp)
    // The library roots as stored, those not connected shown as such.
    void show_roots();
    void insert_root(const std::string& path);
    // A stored library folder that is not there now: a top-level row that
    // says so, in its place among the roots, until it appears.
    void insert_missing_root(const std::string& path);
    // The missing row of path, if any, made a normal root row in place.
    bool connect_root(const std::string& path);
    // Lists a folder row once, when the view opens it: the watch first, then
    // its entries. (Not through fetchMore: the view would fetch in the middle
    // of its layout, and the listing replaces the placeholder row.) The disk
    // is read off the GUI thread: read within the budget, the rows are there
    // on return; otherwise the placeholder says "Listing…" until they come.
    void list(const std::string& id);
    // A folder as read off the GUI thread for its rows: its stamp, taken
    // first, its listing, and the homes of its folder links (see
    // library::Homes) below `home`, its own home when it was read.
    struct Read {
        std::optional<library::FolderStamp> stamp;
        library::FolderListing listing;
        std::string home;
        std::vector<std::string> link_homes;  // in the order of listing.links
        bool exists = true;                   // asked of a check, and of a listing that failed
        // The listed subfolders a relisting asked about, and their stamps now.
        std::vector<std::pair<std::string, std::optional<library::FolderStamp>>> sub_stamps;
        // A relisting's comparison with the rows the folder had when its read
        // began, made with the read: the entries wanted (by their place among
        // entries_of, each key once), their keys, which of them keep their
        // rows, the old rows that go, and where each of sub_stamps is wanted.
        struct Compared {
            std::shared_ptr<const std::vector<std::pair<std::string, bool>>> old;
            std::vector<std::uint32_t> want;
            std::vector<std::string> keys;
            std::vector<bool> kept;
            std::vector<std::uint32_t> gone;
            std::vector<std::size_t> sub_at;  // npos: not wanted
        };
        std::optional<Compared> compared;
        // A first listing's rows, made with the read for the folder at
        // rows_path; only their icons are left to the GUI thread.
        std::optional<Batch> rows;
        std::string rows_path;
    };
    static Read read_folder(const std::string& path, const std::string& home, library::Homes& homes,
                            library::StatusMemo* memo = nullptr);
    // Such a reading as the rows of the folder row, in place of what it had.
    void show_listing(const std::string& id, const std::string& path, const Read& read);

    // --- the rows below a folder (library_below.cpp)
    // What a walk below a folder row found: the folders it listed, in its
    // order; the keys (state::norm) of the videos' homes, in tree order;
    // and, when the file system went away on its way, why (the walk stopped
    // there).
    struct Below {
        struct Listed {
            std::string id, path;
            Read read;
        };
        std::vector<Listed> listed;
        std::vector<std::string> files;
        std::string lost;
        // How far show_below has come.
        std::size_t shown = 0;
        std::vector<std::pair<std::string, std::optional<library::FolderStamp>>> stamps;
    };
    // A walk that lists every folder below the folder row, each real folder
    // once (under the path met first); a folder listed before is taken as
    // its rows are. It works on a copy of the rows, so it runs on any
    // thread; found counts the videos it has met.
    using BelowWalk = std::function<Below(const disk::Cancel& cancel, std::atomic<std::size_t>& found)>;
    BelowWalk walk_below(const std::string& id) const;
    // Its listings into the rows, in its order, on the GUI thread: those of
    // folder rows still there and still unlisted. At most for about `slice`
    // at a time (none: all at once); true once every listing is in.
    bool show_below(Below& below, std::optional<std::chrono::steady_clock::duration> slice);
    // Lists a listed folder again: new entries go to their sorted place,
    // rows of entries gone leave with everything below them, the others
    // stay as they are. False when the row is no listed folder. One read of
    // a folder is out at a time: asked again meanwhile, the folder is read
    // again once it answers, and that answer is dropped.
    bool relist(const std::string& id);
    // A folder row's entries changed on the disk: lists it again if it is
    // listed, and its parent when it is gone.
    void follow(const std::string& id);
    // The paths of the listed folders whose stamp differs from the one taken
    // when they were listed, and of the unlisted ones that are gone; with
    // uncovered_only, only among those the coverage does not cover. Tested
    // off the GUI thread: done gets them on it, before return when they came
    // within the budget.
    void changed_folders(bool uncovered_only, const library::WatchCoverage* coverage,
                         std::function<void(std::vector<std::string>)> done);
    // Whether a read of the folder row is out, and whether it has been out
    // longer than disk::NOT_RESPONDING (the row then says "(not responding)").
    bool reading(std::string_view id) const;
    bool not_responding(std::string_view id) const;
    // The folder search's matches, or its info row, in place of the top level.
    void show_matches(const std::vector<std::string>& matches, const QString& no_match);
    // Every row gone, search results or library alike.
    void clear_rows();
    // No folder row waits for its watch or a read, and the session has no
    // change to announce.
    bool watch_settled() const;
    // While the tree is shown, the listed folders no watch covers are
    // checked by their stamps at this interval (no timer runs when every
    // listed folder is covered).
    void set_shown(bool shown);
    void set_poll_interval(int ms);
    bool polling() const;

    // Rows are addressed by id; "" is the invisible root, the parent of the top level.
    bool exists(std::string_view id) const;
    QModelIndex index_of(std::string_view id) const;    // invalid when absent
    std::string id_of(const QModelIndex& index) const;  // empty for the invisible root
    std::string parent_id(std::string_view id) const;   // empty for a top-level row
    std::vector<std::string> children(std::string_view id) const;
    QString text(std::string_view id) const;
    Icon icon(std::string_view id) const;

    // The row's kind; none when there is no such row.
    std::optional<Kind> node_type(std::string_view id) const;
    // The path of a folder, file or missing row; none for other rows and absent ids.
    std::optional<std::string> node_path(std::string_view id) const;
    // Whether a folder row has been listed (successfully or not).
    bool loaded(std::string_view id) const;
    void set_loaded(std::string_view id);
    // The ids of every folder row, in tree order.
    std::vector<std::string> folder_ids() const;

    // Appends the batch below parent in one insertion. A row whose id is
    // already in the tree, or earlier in the batch, is left out. A placeholder
    // the parent still has goes first.
    void append_rows(std::string_view parent, Batch batch);
    // The same, the rows going in before the child at position (past the
    // last child: at the end).
    void insert_rows(std::string_view parent, std::size_t position, Batch batch);
    // Gives a childless folder row its placeholder child.
    void add_placeholder(std::string_view id);
    // A missing row whose folder has appeared becomes a folder row in its
    // place, unlisted, with its placeholder child.
    void set_connected(std::string_view id, Icon icon);
    // A top-level folder row whose folder is found gone becomes a missing
    // row in its place, without children.
    void set_disconnected(std::string_view id);
    void set_icon(std::string_view id, Icon icon);
    void remove(std::string_view id);           // with everything beneath it
    void remove_children(std::string_view id);  // "" = every top-level row
    void clear();

signals:
    // A folder could not be read: the status bar's message.
    void status(const QString& text);
    // A listed folder row is listed again (its read starts).
    void relisted(const std::string& id);
    // A folder row's listing or relisting is in (or it could not be read).
    void listed(const std::string& id);

public:
    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    struct Node;
    struct Block;
    class IdIndex;
    // A row found by id: the node, and whether the id named its placeholder.
    struct Found {
        Node* node = nullptr;
        bool placeholder = false;
    };
    Found find(std::string_view id) const;
    // A folder row whose read is not answering; one whose first listing is late.
    bool hung(const Node* n) const;
    bool waits_listing(const Node* n) const;
    // The children of a row, and whether each is a file row.
    std::vector<std::pair<std::string, bool>> child_kinds(std::string_view id) const;
    // Whether the row's children are still those child_kinds gave.
    bool same_children(std::string_view id, const std::vector<std::pair<std::string, bool>>& kinds) const;
    // Whether the row id is in the tree under another parent.
    bool shown_elsewhere(std::string_view id, std::string_view parent) const;
    // The listed folder rows below a row: their ids and texts.
    std::vector<std::pair<std::string, std::string>> listed_subfolders(std::string_view id) const;
    Node* node_of(const QModelIndex& index) const;
    QModelIndex index_of(const Node* n) const;
    std::string key_of(const Node* n) const;
    std::string path_of(const Node* n) const;
    void drop_placeholder(Node* n);
    void release(Node* n);  // a row that has left the tree, with its subtree
    void release_block(Block* b);

    // An entry of a listing: its name, whether it is a video file, and, for
    // a folder link, the key of its home.
    struct Entry {
        const std::string* name;
        bool file;
        const std::string* link_home = nullptr;
    };
    // What a folder row's read asks of the disk, and what it brings back:
    // copies, for a pool thread.
    enum class Need : std::uint8_t { check, first, relist, follow };
    struct Ask {
        Need need = Need::first;
        std::string path;
        bool top = false;                // a top-level row: its own home is found too
        std::string home;                // otherwise the key of its home
        std::vector<std::string> roots;  // for the homes of folder links
        std::vector<std::string> subs;   // listed subfolders whose stamps are compared after a relisting
        // A relisting's: the row's id, and its rows' keys and kinds when the read began.
        std::string id;
        std::shared_ptr<const std::vector<std::pair<std::string, bool>>> old;
    };
    // A read out, by folder row id.
    struct Reading {
        disk::Job<Read> job;
        Need need = Need::first;
        std::optional<Need> next;  // asked again meanwhile: read again, this answer dropped
        bool orphan = false;       // its row has left the tree
        std::chrono::steady_clock::time_point since;
        std::string path;
    };
    static Read read_disk(const Ask& ask, library::StatusMemo* memo);
    static std::vector<Entry> entries_of(const Read& read);
    // Starts what the row needs read; answered within the budget, applied at once.
    void read(const std::string& id, Need need);
    Ask ask_of(const std::string& id, const std::string& path, Need need) const;
    void take(const std::string& id, Read read);
    void apply(const std::string& id, Need need, Read& read);
    void apply_listing(const std::string& id, const std::string& path, const Read& read,
                       Batch* made = nullptr);
    // The rows of a listing, their icons still to come (see dress).
    static Batch batch_of(const std::string& id, const std::string& path, const Read& read);
    void dress(Batch& rows, const std::string& id, const std::string& path);
    // A read's copies freed on a pool thread, and the memory handed back.
    static void let_go_of(Read&& read);
    void apply_relisting(const std::string& id, const std::string& path, Need need, Read& read);
    // Reads out longer than disk::NOT_RESPONDING make their rows say so.
    void check_hung();
    void set_hung(const std::string& id, const std::string& path, bool hung);
    // The homes of top-level rows, resolved off the GUI thread.
    void resolve_homes(const std::vector<std::pair<std::string, std::string>>& rows);
    void on_changed_found(const std::vector<std::string>& folders, std::vector<std::string> found);
    // The key of a folder row's home, of a file row's: the id unless it is
    // reached through a folder link.
    std::string home_of(const std::string& id) const;
    std::string file_home(const std::string& id) const;
    // The homes of the folders among the entries of a listed folder row,
    // kept when they are not their paths (a top-level row's comes with its
    // listing, and before that from resolve_homes).
    void note_homes(const std::string& id, const std::string& path, const std::vector<Entry>& entries);
    // The rows follow the session's changes, and their folders are watched.
    void follow_session();
    // File rows' tooltips and descriptions follow the positions (library_positions.cpp).
    void follow_positions();
    Batch rows_of(const std::string& id, const std::string& path, const std::vector<Entry>& entries);
    void merge_rows(const std::string& id, const std::string& path, const Read& read);
    // The comparison of a relisting with the rows it was read against, made
    // off the GUI thread.
    static void compare_rows(const Ask& ask, Read& read);
    void merge_compared(const std::string& id, const std::string& path, const Read& read);
    Icon folder_icon(const std::string& path) const;
    // None while not known, or when the folder could not be read fully.
    std::optional<library::Progress> progress_of(const std::string& path) const;
    // Whether the folder's last count could not read all of it (its file
    // system failed part-way, or stopped responding).
    bool unreadable(const std::string& path) const;
    // Counts that came after their question was given up on: the rows of
    // those folders show them.
    void on_counts_known(const std::vector<std::string>& folders);
    // The icons of rows, after the session changed a flag or a folder.
    void refresh_file_icon(const std::string& id);
    void refresh_folder_icon(const std::string& id);
    void refresh_ancestors(const std::string& path);
    void refresh_all_folder_icons();
    void on_watched_changed(const std::vector<std::string>& keys, const std::string& folder);
    void on_folders_changed(std::vector<std::string> folders, bool lost, bool uncovered_only);
    // The folder rows are watched while they exist: top-level ones at once,
    // the subfolders of a listing in slices once it shows.
    void watch_rows(const QModelIndex& parent, int first, int last);
    void watch_some();
    void watch_row(const std::string& id);
    void let_go_rows(const QModelIndex& parent, int first, int last);
    void poll_uncovered();
    void arm_poll();

    LibrarySession& session_;
    std::unique_ptr<Node> root_;
    std::unique_ptr<IdIndex> by_id_;
    std::vector<std::unique_ptr<Block>> blocks_;
    QIcon icons_[3];
    // The homes of the folder rows that are not their own (reached through a
    // folder link, or under one), by id.
    std::unordered_map<std::string, std::string> homes_;
    // Each listed folder's stamp when it was listed: none when it could not be tested.
    std::unordered_map<std::string, std::optional<library::FolderStamp>> stamps_;
    // Rows whose subfolder rows wait for their watches, with the next row to watch.
    std::deque<std::pair<std::string, int>> watch_queue_;
    QTimer* watch_timer_ = nullptr;              // single-shot, armed only while some wait
    std::unordered_set<std::string> uncovered_;  // listed folder rows no watch covers, by id
    QTimer* poll_timer_ = nullptr;               // runs only while shown and some are uncovered
    bool shown_ = false;
    std::unordered_map<std::string, Reading> reading_;
    std::unordered_set<std::string> hung_;  // ids whose read is out longer than NOT_RESPONDING
    QTimer* hang_timer_ = nullptr;          // single-shot, armed only while reads are out
    // The stamp tests of the poll still out, by id: one each at a time.
    std::unordered_map<std::string, disk::Job<std::optional<library::FolderStamp>>> polls_;
    // The test of changed_folders out, and what was asked meanwhile.
    struct ChangedAsk {
        bool uncovered_only;
        std::vector<std::function<void(std::vector<std::string>)>> done;
    };
    disk::Job<std::vector<std::string>> changed_job_;
    std::optional<ChangedAsk> changed_next_;
};

// The words a screen reader says for a row's status image: "watched" and
// "not watched" for files, "being watched" and "being watched, all watched"
// for folders; empty for a row without one.
QString status_words(LibraryModel::Kind kind, LibraryModel::Icon icon);

// A folder's progress as a tooltip says it: "{w} of {n} watched",
// "All {n} watched" or "No videos".
QString progress_words(const library::Progress& p);
// The tooltip of a folder whose count could not read all of it.
QString unreadable_words();

// A folder row's description: its state first, when it has one, then its
// progress ("being watched, 3 of 8 watched").
QString folder_description(LibraryModel::Icon icon, const library::Progress& p);
