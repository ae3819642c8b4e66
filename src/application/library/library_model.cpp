/*
 * Holds the library tree as a Qt item model whose rows are nodes addressed both by a string id and
 * by a QModelIndex. A Batch gathers rows as plain offsets into one byte buffer; insert_rows turns
 * it into a block of nodes, enters them in a hash index and links them to their parent. An
 * unlisted folder's placeholder child is no node but a flag on the folder, reached through a
 * tagged pointer. Changes to the rows run between Qt's begin and end calls, and the row numbers
 * must be right again before the end call. Removal takes nodes out of the index one by one and
 * frees a block with its last row.
 */
#include "library_model.h"

#include <QGuiApplication>
#include <QPalette>
#include <QTimer>
#include <algorithm>
#include <cstring>

#include "library_session.h"
#include "path_text.h"
#include "paths.h"
#include "position_words.h"
#include "state.h"

namespace {

// Cheap and good enough for path keys, which differ mostly in their tails.
std::uint32_t hash_of(std::string_view s) {
    // The length goes into the seed because the last word is padded with zeros: without it, a key
    // and the same key followed by a zero byte would hash alike.
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
    const char* p = s.data();
    std::size_t n = s.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    // The 0 to 7 bytes left over are copied over a zeroed word, so the hash never depends on
    // memory past the key.
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 29;
    return static_cast<std::uint32_t>(h);
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// A row. Its bytes (id, text, a top-level row's path) live in its block.
struct LibraryModel::Node {
    Node* parent = nullptr;
    Block* block = nullptr;
    std::vector<Node*> kids;
    // Offsets and lengths into the block's bytes, so a row's strings need no allocations of their
    // own. Two ranges may overlap: a file's text can lie inside its id.
    std::uint32_t id = 0, id_len = 0;
    std::uint32_t text = 0, text_len = 0;
    std::uint32_t path = 0, path_len = 0;
    std::uint32_t row = 0;  // position among the parent's children, kept current
    std::uint32_t hash = 0;
    Kind kind = Kind::folder;
    Icon icon = Icon::none;
    bool listed = false;
    bool placeholder = false;     // an unlisted folder's one empty child
    bool progress_shown = false;  // its tooltip or description has been asked for

    std::string_view view(std::uint32_t off, std::uint32_t len) const;
    std::string_view id_view() const { return view(id, id_len); }
    std::string_view text_view() const { return view(text, text_len); }
};

// The rows of one batch and their bytes: freed when the last of them leaves.
struct LibraryModel::Block {
    // A fixed array, never resized: the index, the parents' kids and the model indexes all hold
    // plain pointers to these nodes.
    std::unique_ptr<Node[]> nodes;
    std::vector<char> bytes;
    // Counts the rows of the batch still in the tree. Nodes skipped as duplicates on insertion are
    // not counted, or the block would never reach zero.
    std::uint32_t live = 0;
    std::size_t slot = 0;  // its place in blocks_
};

std::string_view LibraryModel::Node::view(std::uint32_t off, std::uint32_t len) const {
    // The root has no block, so its id, text and path read as empty.
    if (!block) return {};
    return {block->bytes.data() + off, len};
}

// Id to row, open addressing with linear probing; each row's hash is kept in
// the row, so a probe reads a key only when the hashes agree.
class LibraryModel::IdIndex {
public:
    // The table size is a power of two, so the mask replaces a division. The search ends because
    // reserve keeps more than a quarter of the slots empty, and erase leaves no hole inside a run.
    Node* find(std::string_view key, std::uint32_t h) const {
        if (slots_.empty()) return nullptr;
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            Node* n = slots_[i];
            if (!n) return nullptr;
            if (n->hash == h && n->id_view() == key) return n;
        }
    }
    void reserve(std::size_t rows) {
        // Grows once the rows would fill three quarters of the slots. 16 slots take 11 rows (44 <
        // 48); asking for 12 gives 48 against 48, and the table doubles to 32.
        if (rows * 4 < slots_.size() * 3) return;
        std::size_t size = 16;
        while (rows * 4 >= size * 3) size *= 2;
        // After the swap, old holds the former table. Each row is placed afresh from its stored
        // hash, since the new mask gives it another home slot.
        std::vector<Node*> old(size, nullptr);
        old.swap(slots_);
        mask_ = size - 1;
        for (Node* n : old)
            if (n) place(n);
    }
    void insert(Node* n) {
        reserve(used_ + 1);
        place(n);
        ++used_;
    }
    // The row must be in the table: the search compares pointers and has no other way to stop.
    void erase(Node* n) {
        std::size_t i = n->hash & mask_;
        while (slots_[i] != n) i = (i + 1) & mask_;
        // Backward shift: later rows of the same run move up, so no probe
        // ever stops at the hole.
        for (std::size_t j = (i + 1) & mask_; slots_[j]; j = (j + 1) & mask_) {
            const std::size_t home = slots_[j]->hash & mask_;
            // A row may stay if its home lies after the hole and no later than its own slot,
            // counted around the end of the table. With the hole at 5, a row in slot 7 stays with
            // home 6 but moves with home 4. With the hole at 15, a row in slot 1 stays with home 0
            // but moves with home 14.
            const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
            if (stays) continue;
            slots_[i] = slots_[j];
            i = j;
        }
        slots_[i] = nullptr;
        --used_;
    }
    void clear() {
        slots_.clear();
        mask_ = 0;
        used_ = 0;
    }
    std::size_t size() const { return used_; }

private:
    // Makes no check for an equal key and no room: insert and reserve see to the space, and
    // insert_rows looks the id up beforehand.
    void place(Node* n) {
        std::size_t i = n->hash & mask_;
        while (slots_[i]) i = (i + 1) & mask_;
        slots_[i] = n;
    }
    std::vector<Node*> slots_;
    std::size_t mask_ = 0;
    std::size_t used_ = 0;
};

// --- Batch

void LibraryModel::Batch::reserve(std::size_t rows, std::size_t bytes) {
    rows_.reserve(rows);
    bytes_.reserve(bytes);
}

// Gives back an offset rather than a view, because the buffer may move as it grows.
std::uint32_t LibraryModel::Batch::put(std::string_view bytes) {
    const auto off = static_cast<std::uint32_t>(bytes_.size());
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return off;
}

void LibraryModel::Batch::add_folder(std::string_view id, std::string_view text, Icon icon,
                                     std::string_view path) {
    Row r{};
    r.id = put(id);
    r.id_len = static_cast<std::uint32_t>(id.size());
    r.text = put(text);
    r.text_len = static_cast<std::uint32_t>(text.size());
    r.path = put(path);
    r.path_len = static_cast<std::uint32_t>(path.size());
    r.kind = Kind::folder;
    r.icon = icon;
    rows_.push_back(r);
}

// Where the id ends with the name, the text points into it: for "/films/a.mkv" (12 bytes) and
// "a.mkv" (5 bytes) it starts 7 bytes into the id, and nothing more is stored. Otherwise the name
// gets bytes of its own.
void LibraryModel::Batch::add_file(std::string_view id, std::string_view name, Icon icon) {
    Row r{};
    r.id = put(id);
    r.id_len = static_cast<std::uint32_t>(id.size());
    // A POSIX key ends with the name itself: the text shares its bytes.
    r.text = ends_with(id, name) ? r.id + r.id_len - static_cast<std::uint32_t>(name.size()) : put(name);
    r.text_len = static_cast<std::uint32_t>(name.size());
    r.kind = Kind::file;
    r.icon = icon;
    rows_.push_back(r);
}

void LibraryModel::Batch::add_info(std::string_view id, const QString& text) {
    Row r{};
    r.id = put(id);
    r.id_len = static_cast<std::uint32_t>(id.size());
    const std::string bytes = from_qstring(text);
    r.text = put(bytes);
    r.text_len = static_cast<std::uint32_t>(bytes.size());
    r.kind = Kind::info;
    rows_.push_back(r);
}

void LibraryModel::Batch::add_missing(std::string_view id, std::string_view label, std::string_view path) {
    add_folder(id, label, Icon::none, path);
    // Changed before the batch is inserted, because insert_rows gives a placeholder child to rows
    // of kind folder and a missing one must have none.
    rows_.back().kind = Kind::missing;
}

// --- the model

namespace {

// The placeholder child of a folder is addressed by the folder's node with
// the lowest bit set: nodes are aligned, so the bit is free.
void* placeholder_ptr(const void* folder) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a tagged pointer, by design
    return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(folder) | 1u);
}
bool is_placeholder_ptr(const void* p) { return (reinterpret_cast<std::uintptr_t>(p) & 1u) != 0; }

}  // namespace

LibraryModel::LibraryModel(LibrarySession& session, QObject* parent)
    : QAbstractItemModel(parent),
      session_(session),
      root_(std::make_unique<Node>()),
      by_id_(std::make_unique<IdIndex>()),
      watch_timer_(new QTimer(this)),
      poll_timer_(new QTimer(this)),
      hang_timer_(new QTimer(this)) {
    follow_session();
    follow_positions();
}

// Defaulted here, where Node, Block and IdIndex are complete types, as the unique_ptr members need
// in order to delete them.
LibraryModel::~LibraryModel() = default;

void LibraryModel::set_icons(QIcon watched, QIcon unwatched, QIcon watching) {
    // Rows only name their icon, so a new set reaches every row at once.
    const bool rows = !root_->kids.empty();
    if (rows) emit layoutAboutToBeChanged();
    icons_[0] = std::move(watched);
    icons_[1] = std::move(unwatched);
    icons_[2] = std::move(watching);
    if (rows) emit layoutChanged();
}

// The empty id gives the root. An id ending in DUMMY_SUFFIX gives the folder in front of the
// suffix with the placeholder flag set, and only while that folder has its placeholder. Callers
// must test the flag before they use the node, or they would act on the folder instead of its
// empty child.
LibraryModel::Found LibraryModel::find(std::string_view id) const {
    if (id.empty()) return {root_.get(), false};
    if (ends_with(id, DUMMY_SUFFIX)) {
        const std::string_view folder = id.substr(0, id.size() - DUMMY_SUFFIX.size());
        Node* n = folder.empty() ? nullptr : by_id_->find(folder, hash_of(folder));
        if (n && n->placeholder) return {n, true};
        return {};
    }
    return {by_id_->find(id, hash_of(id)), false};
}

// An invalid index means the root, as Qt has it. For a placeholder's index this gives the folder
// that owns it, so callers that must tell the two apart test the pointer's tag first.
LibraryModel::Node* LibraryModel::node_of(const QModelIndex& index) const {
    if (!index.isValid()) return root_.get();
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the tag bit cleared off a node pointer
    return reinterpret_cast<Node*>(reinterpret_cast<std::uintptr_t>(index.internalPointer()) &
                                   ~std::uintptr_t{1});
}

QModelIndex LibraryModel::index_of(const Node* n) const {
    if (!n || n == root_.get()) return {};
    return createIndex(static_cast<int>(n->row), 0, const_cast<Node*>(n));
}

std::string LibraryModel::key_of(const Node* n) const { return std::string(n->id_view()); }

// Only a top-level row's stored path is used; each row below adds its text. The climb collects the
// rows from the bottom up and the join runs back down: "/films" with "a" and then "b" below it
// gives "/films/a/b". The node must not be the root, whose parent is null.
std::string LibraryModel::path_of(const Node* n) const {
    std::vector<const Node*> chain;
    for (; n->parent != root_.get(); n = n->parent) chain.push_back(n);
    std::string path(n->view(n->path, n->path_len));
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        path = paths::join(path, (*it)->text_view(), paths::native);
    return path;
}

bool LibraryModel::exists(std::string_view id) const { return !id.empty() && find(id).node != nullptr; }

QModelIndex LibraryModel::index_of(std::string_view id) const {
    if (id.empty()) return {};
    const Found f = find(id);
    if (!f.node) return {};
    if (f.placeholder) return createIndex(0, 0, placeholder_ptr(f.node));
    return index_of(f.node);
}

std::string LibraryModel::id_of(const QModelIndex& index) const {
    // The internal pointer of another model's index is no node of this tree, so such an index is
    // turned away before node_of reads it.
    if (!index.isValid() || index.model() != this) return {};
    const Node* n = node_of(index);
    if (is_placeholder_ptr(index.internalPointer())) return key_of(n) + DUMMY_SUFFIX;
    return key_of(n);
}

// An empty answer means either a top-level row or an id that is not in the tree; exists tells them
// apart.
std::string LibraryModel::parent_id(std::string_view id) const {
    const Found f = find(id);
    if (!f.node || f.node == root_.get()) return {};
    if (f.placeholder) return key_of(f.node);
    return f.node->parent == root_.get() ? std::string() : key_of(f.node->parent);
}

// The empty id lists the top-level rows. An unlisted folder gives the one id of its placeholder,
// which find resolves again.
std::vector<std::string> LibraryModel::children(std::string_view id) const {
    std::vector<std::string> out;
    const Found f = find(id);
    if (!f.node || f.placeholder) return out;
    if (f.node->placeholder) {
        out.push_back(key_of(f.node) + DUMMY_SUFFIX);
        return out;
    }
    out.reserve(f.node->kids.size());
    for (const Node* c : f.node->kids) out.push_back(key_of(c));
    return out;
}

namespace {
// What a row says, without the padding for the eye; hung: a folder whose
// read is not answering.
QString words(LibraryModel::Kind kind, std::string_view text, bool hung) {
    if (kind == LibraryModel::Kind::missing) return to_qstring(text) + QStringLiteral(" (not connected)");
    if (hung) return to_qstring(text) + QStringLiteral(" (not responding)");
    return to_qstring(text);
}
QString padded(LibraryModel::Kind kind, std::string_view text, bool hung) {
    return (kind == LibraryModel::Kind::file ? QStringLiteral(" ") : QStringLiteral("  ")) +
           words(kind, text, hung);
}
// The placeholder of a folder whose first listing is late.
QString listing_text() { return QStringLiteral("Listing\u2026"); }
}  // namespace

bool LibraryModel::hung(const Node* n) const {
    // The test for an empty set comes first because key_of builds a string, and data asks this for
    // the rows it describes.
    return !hung_.empty() && n->kind == Kind::folder && hung_.count(key_of(n)) != 0;
}

bool LibraryModel::waits_listing(const Node* n) const {
    if (reading_.empty()) return false;
    const auto it = reading_.find(key_of(n));
    if (it == reading_.end()) return false;
    const Reading& r = it->second;
    // The entry's own need counts only while it is no orphan and has nothing set to follow;
    // otherwise what follows decides.
    return (r.need == Need::first && !r.orphan && !r.next) || r.next == Need::first;
}

QString status_words(LibraryModel::Kind kind, LibraryModel::Icon icon) {
    using Icon = LibraryModel::Icon;
    if (kind == LibraryModel::Kind::file) {
        if (icon == Icon::watched) return QStringLiteral("watched");
        if (icon == Icon::unwatched) return QStringLiteral("not watched");
        return {};
    }
    if (kind != LibraryModel::Kind::folder) return {};
    // A folder shows an image only while it is being watched.
    if (icon == Icon::watched) return QStringLiteral("being watched, all watched");
    if (icon == Icon::watching) return QStringLiteral("being watched");
    return {};
}

QString progress_words(const library::Progress& p) {
    // Tested before the comparison below, where 0 >= 0 would give "All 0 watched".
    if (p.videos == 0) return QStringLiteral("No videos");
    if (p.watched >= p.videos) return QStringLiteral("All %1 watched").arg(p.videos);
    return QStringLiteral("%1 of %2 watched").arg(p.watched).arg(p.videos);
}

QString unreadable_words() { return QStringLiteral("Could not read all of it"); }

QString folder_description(LibraryModel::Icon icon, const library::Progress& p) {
    const QString state = status_words(LibraryModel::Kind::folder, icon);
    // The count says whether all is watched: the state gives only the watching.
    if (state.isEmpty()) return progress_words(p);
    // A watched folder with 3 of 5 videos seen reads "being watched, 3 of 5 watched".
    return QStringLiteral("being watched, ") + progress_words(p);
}

QString LibraryModel::text(std::string_view id) const {
    const Found f = find(id);
    if (!f.node || f.placeholder || f.node == root_.get()) return {};
    return padded(f.node->kind, f.node->text_view(), hung(f.node));
}

LibraryModel::Icon LibraryModel::icon(std::string_view id) const {
    const Found f = find(id);
    if (!f.node || f.placeholder || f.node == root_.get()) return Icon::none;
    return f.node->icon;
}

std::optional<LibraryModel::Kind> LibraryModel::node_type(std::string_view id) const {
    const Found f = find(id);
    if (!f.node || f.node == root_.get()) return std::nullopt;
    return f.placeholder ? Kind::placeholder : f.node->kind;
}

std::optional<std::string> LibraryModel::node_path(std::string_view id) const {
    const Found f = find(id);
    if (!f.node || f.placeholder || f.node == root_.get()) return std::nullopt;
    if (f.node->kind == Kind::info) return std::nullopt;
    return path_of(f.node);
}

bool LibraryModel::loaded(std::string_view id) const {
    const Found f = find(id);
    return f.node && !f.placeholder && f.node != root_.get() && f.node->listed;
}

void LibraryModel::set_loaded(std::string_view id) {
    const Found f = find(id);
    // No signal goes out, since data reads nothing from this flag.
    if (f.node && !f.placeholder && f.node != root_.get()) f.node->listed = true;
}

std::vector<std::pair<std::string, std::string>> LibraryModel::listed_subfolders(std::string_view id) const {
    std::vector<std::pair<std::string, std::string>> out;
    const Found f = find(id);
    if (!f.node || f.placeholder) return out;
    for (const Node* c : f.node->kids)
        if (c->kind == Kind::folder && c->listed) out.emplace_back(key_of(c), std::string(c->text_view()));
    return out;
}

std::vector<std::pair<std::string, bool>> LibraryModel::child_kinds(std::string_view id) const {
    std::vector<std::pair<std::string, bool>> out;
    const Found f = find(id);
    if (!f.node || f.placeholder) return out;
    if (f.node->placeholder) {
        out.emplace_back(key_of(f.node) + DUMMY_SUFFIX, false);
        return out;
    }
    out.reserve(f.node->kids.size());
    for (const Node* c : f.node->kids) out.emplace_back(key_of(c), c->kind == Kind::file);
    return out;
}

// Compares the rows with a list as child_kinds gives it, in the same order, without building a
// string for each row. An unknown id matches the empty list, which is also what child_kinds
// returns for it.
bool LibraryModel::same_children(std::string_view id,
                                 const std::vector<std::pair<std::string, bool>>& kinds) const {
    const Found f = find(id);
    if (!f.node || f.placeholder) return kinds.empty();
    if (f.node->placeholder)
        return kinds.size() == 1 && !kinds[0].second && kinds[0].first == key_of(f.node) + DUMMY_SUFFIX;
    const std::vector<Node*>& kids = f.node->kids;
    if (kids.size() != kinds.size()) return false;
    for (std::size_t i = 0; i < kids.size(); ++i)
        if ((kids[i]->kind == Kind::file) != kinds[i].second || kids[i]->id_view() != kinds[i].first)
            return false;
    return true;
}

bool LibraryModel::shown_elsewhere(std::string_view id, std::string_view parent) const {
    const Node* n = find(id).node;
    if (!n || n == root_.get()) return false;
    const Node* p = find(parent).node;
    // A parent that is not in the tree gives a null p, which no row has for its parent, so a row
    // that was found then counts as shown elsewhere.
    return n->parent != p;
}

std::vector<std::string> LibraryModel::folder_ids() const {
    std::vector<std::string> out;
    // A stack instead of recursion. Children are pushed last first, so they are popped in row
    // order: a folder comes before the folders below it, and siblings keep their order.
    std::vector<const Node*> todo(root_->kids.rbegin(), root_->kids.rend());
    while (!todo.empty()) {
        const Node* n = todo.back();
        todo.pop_back();
        if (n->kind == Kind::folder) out.push_back(key_of(n));
        todo.insert(todo.end(), n->kids.rbegin(), n->kids.rend());
    }
    return out;
}

void LibraryModel::append_rows(std::string_view parent, Batch batch) {
    // The largest position there is, which insert_rows cuts down to the number of children.
    insert_rows(parent, static_cast<std::size_t>(-1), std::move(batch));
}

void LibraryModel::insert_rows(std::string_view parent, std::size_t position, Batch batch) {
    const Found f = find(parent);
    Node* p = f.node;
    if (!p || f.placeholder || batch.rows_.empty()) return;
    // A folder has either its placeholder or real rows: while the flag is set, index and rowCount
    // answer for the placeholder alone. It goes in a removal of its own, before the insertion
    // begins.
    if (p->placeholder) drop_placeholder(p);

    auto block = std::make_unique<Block>();
    block->bytes = std::move(batch.bytes_);
    block->nodes = std::make_unique<Node[]>(batch.rows_.size());
    std::vector<Node*> fresh;
    fresh.reserve(batch.rows_.size());
    // Makes room for the whole batch at once, so the index is rebuilt at most once however many
    // rows come.
    by_id_->reserve(by_id_->size() + batch.rows_.size());
    Node* n = block->nodes.get();
    for (const Batch::Row& r : batch.rows_) {
        // The block and the id's range must be set before the hash is taken, since id_view reads
        // through them.
        n->block = block.get();
        n->id = r.id;
        n->id_len = r.id_len;
        n->hash = hash_of(n->id_view());
        // Ids are unique in the whole tree: a path shows once, where it came first.
        if (by_id_->find(n->id_view(), n->hash)) {
            // A skipped node stays unused in the array. As accepted rows enter the index within
            // this loop, the lookup also catches an id that comes twice in the same batch.
            n->block = nullptr;
            ++n;
            continue;
        }
        n->text = r.text;
        n->text_len = r.text_len;
        n->path = r.path;
        n->path_len = r.path_len;
        n->kind = r.kind;
        n->icon = r.icon;
        // A new folder starts out unlisted with its placeholder child in place. That needs no
        // signal of its own: the child arrives with the row, as rowCount says 1 from the start.
        n->placeholder = r.kind == Kind::folder;
        n->parent = p;
        by_id_->insert(n);
        fresh.push_back(n);
        ++n;
    }
    // With nothing new, the block is freed on return; neither the index nor a parent points into
    // it.
    if (fresh.empty()) return;

    block->live = static_cast<std::uint32_t>(fresh.size());
    block->slot = blocks_.size();
    blocks_.push_back(std::move(block));

    const std::size_t size = p->kids.size();
    const std::size_t first = std::min(position, size);
    // Qt wants the last row inclusive: 3 rows at position 2 are announced as 2 to 4. The call must
    // come before the list of children changes.
    beginInsertRows(index_of(p), static_cast<int>(first), static_cast<int>(first + fresh.size() - 1));
    // Growing to at least twice the old size keeps many small appends from copying the whole list
    // each time.
    if (p->kids.capacity() < size + fresh.size()) p->kids.reserve(std::max(size + fresh.size(), 2 * size));
    p->kids.insert(p->kids.begin() + static_cast<std::ptrdiff_t>(first), fresh.begin(), fresh.end());
    // The rows pushed back are renumbered before endInsertRows, because views ask for indexes at
    // that point and index_of trusts the stored row.
    for (std::size_t i = first; i < p->kids.size(); ++i) p->kids[i]->row = static_cast<std::uint32_t>(i);
    endInsertRows();
}

void LibraryModel::add_placeholder(std::string_view id) {
    const Found f = find(id);
    Node* n = f.node;
    // Refuses a folder that has children or a placeholder already, so the single row announced
    // below is really the only one.
    if (!n || f.placeholder || n == root_.get() || n->placeholder || !n->kids.empty()) return;
    const QModelIndex at = index_of(n);
    beginInsertRows(at, 0, 0);
    n->placeholder = true;
    endInsertRows();
}

void LibraryModel::set_connected(std::string_view id, Icon icon) {
    const Found f = find(id);
    Node* n = f.node;
    if (!n || f.placeholder || n->kind != Kind::missing) return;
    // The kind changes before the child is added, since flags tells views that a missing row never
    // has children.
    n->kind = Kind::folder;
    n->icon = icon;
    const QModelIndex i = index_of(n);
    emit dataChanged(i, i);
    add_placeholder(id);
}

// Applies to top-level folders only. The rows below and what is kept under the folder's key are
// dropped and the row counts as unlisted, so set_connected can later start it again with just a
// placeholder.
void LibraryModel::set_disconnected(std::string_view id) {
    const Found f = find(id);
    Node* n = f.node;
    if (!n || f.placeholder || n == root_.get() || n->parent != root_.get() || n->kind != Kind::folder)
        return;
    remove_children(id);
    const std::string key(id);
    stamps_.erase(key);
    uncovered_.erase(key);
    homes_.erase(key);
    n->kind = Kind::missing;
    n->icon = Icon::none;
    n->listed = false;
    const QModelIndex i = index_of(n);
    emit dataChanged(i, i);
}

// The caller must have seen the flag set: the removal is announced without a check.
void LibraryModel::drop_placeholder(Node* n) {
    beginRemoveRows(index_of(n), 0, 0);
    n->placeholder = false;
    endRemoveRows();
}

void LibraryModel::set_icon(std::string_view id, Icon icon) {
    const Found f = find(id);
    Node* n = f.node;
    if (!n || f.placeholder || n == root_.get() || n->icon == icon) return;
    n->icon = icon;
    const QModelIndex i = index_of(n);
    emit dataChanged(i, i, {Qt::DecorationRole, Qt::AccessibleDescriptionRole});
}

void LibraryModel::progress_changed(std::string_view id) {
    const Found f = find(id);
    Node* n = f.node;
    // A row whose count was never asked for has nothing out of date on show; data works it out
    // when the first request comes.
    if (!n || f.placeholder || n == root_.get() || !n->progress_shown) return;
    const QModelIndex i = index_of(n);
    emit dataChanged(i, i, {Qt::ToolTipRole, Qt::AccessibleDescriptionRole});
}

// Takes a row and all below it out of the index, children first. The row still counts in its
// block's live meanwhile, so the block cannot go before its own turn. After the last line the node
// itself may be gone, so nothing may touch it there.
void LibraryModel::release(Node* n) {
    for (Node* c : n->kids) release(c);
    // Swapping with an empty vector gives the memory back now; clear would keep it for as long as
    // other rows hold the block.
    std::vector<Node*>().swap(n->kids);
    n->placeholder = false;
    by_id_->erase(n);
    Block* b = n->block;
    n->block = nullptr;
    n->parent = nullptr;
    if (--b->live == 0) release_block(b);
}

void LibraryModel::release_block(Block* b) {
    const std::size_t slot = b->slot;
    if (slot + 1 != blocks_.size()) {
        // The last block fills the gap, so removal moves one pointer and not the whole tail. Its
        // slot must follow, or its own release would later take out the wrong block.
        blocks_[slot] = std::move(blocks_.back());
        blocks_[slot]->slot = slot;
    }
    blocks_.pop_back();
}

void LibraryModel::remove(std::string_view id) {
    const Found f = find(id);
    Node* n = f.node;
    if (!n || n == root_.get()) return;
    if (f.placeholder) {
        drop_placeholder(n);
        return;
    }
    Node* p = n->parent;
    const std::size_t row = n->row;
    beginRemoveRows(index_of(p), static_cast<int>(row), static_cast<int>(row));
    p->kids.erase(p->kids.begin() + static_cast<std::ptrdiff_t>(row));
    // After the erase, this position holds the row that came next, so renumbering starts here.
    // Removing the last row stays cheap.
    for (std::size_t i = row; i < p->kids.size(); ++i) p->kids[i]->row = static_cast<std::uint32_t>(i);
    release(n);
    endRemoveRows();
}

void LibraryModel::remove_children(std::string_view id) {
    const Found f = find(id);
    Node* n = f.node;
    if (!n || f.placeholder) return;
    if (n->placeholder) {
        drop_placeholder(n);
        return;
    }
    if (n->kids.empty()) return;
    beginRemoveRows(index_of(n), 0, static_cast<int>(n->kids.size()) - 1);
    std::vector<Node*> gone;
    // The list is emptied before any node is released, so the folder never holds pointers into a
    // freed block.
    gone.swap(n->kids);
    for (Node* c : gone) release(c);
    endRemoveRows();
}

void LibraryModel::clear() {
    beginResetModel();
    stamps_.clear();
    uncovered_.clear();
    // No row is released one by one: the root's list and the index let go of their pointers first,
    // then the blocks are freed whole. The model reset tells views to drop the indexes they hold.
    root_->kids.clear();
    by_id_->clear();
    blocks_.clear();
    endResetModel();
}

QModelIndex LibraryModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0 || (parent.isValid() && parent.model() != this)) return {};
    if (parent.isValid() && is_placeholder_ptr(parent.internalPointer())) return {};
    const Node* p = node_of(parent);
    // The placeholder's index carries the folder's own address with the tag bit set, which is how
    // parent finds the way back without a node for it.
    if (p->placeholder) return row == 0 ? createIndex(0, 0, placeholder_ptr(p)) : QModelIndex();
    if (row >= static_cast<int>(p->kids.size())) return {};
    return createIndex(row, 0, p->kids[static_cast<std::size_t>(row)]);
}

QModelIndex LibraryModel::parent(const QModelIndex& child) const {
    if (!child.isValid()) return {};
    const Node* n = node_of(child);
    // For a placeholder, node_of has already given the folder that owns it, so going up once more
    // would skip a level.
    if (is_placeholder_ptr(child.internalPointer())) return index_of(n);
    return index_of(n->parent);
}

int LibraryModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid() && (parent.column() != 0 || is_placeholder_ptr(parent.internalPointer()))) return 0;
    const Node* p = node_of(parent);
    return p->placeholder ? 1 : static_cast<int>(p->kids.size());
}

int LibraryModel::columnCount(const QModelIndex&) const { return 1; }

QVariant LibraryModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const bool placeholder = is_placeholder_ptr(index.internalPointer());
    // For a placeholder this is the folder above it, which is why each role tests the flag before
    // it describes the node.
    Node* n = node_of(index);
    switch (role) {
        case Qt::DisplayRole:
            if (placeholder) return waits_listing(n) ? listing_text() : QString();
            return padded(n->kind, n->text_view(), hung(n));
        case Qt::AccessibleTextRole:
            // The padding is for the eye; a screen reader gets the name alone.
            if (placeholder) return waits_listing(n) ? listing_text() : QString();
            return words(n->kind, n->text_view(), hung(n));
        case Qt::AccessibleDescriptionRole:
        case Qt::ToolTipRole: {
            if (placeholder) return {};
            // A library folder's tooltip is its whole path: two folders named alike differ there.
            if (role == Qt::ToolTipRole && n->parent == root_.get() &&
                (n->kind == Kind::folder || n->kind == Kind::missing)) {
                const std::string path = path_of(n);
                // Both sides are normalised, so a root stored in another spelling still matches. A
                // top-level row that is no root falls through to the texts below.
                const std::string key = state::norm(path);
                for (const std::string& r : session_.store().roots())
                    if (state::norm(r) == key) return to_qstring(path);
            }
            if (n->kind != Kind::folder) {
                // A file where the viewer stopped says where.
                if (const std::optional<positions::Position> at =
                        n->kind == Kind::file ? session_.position(path_of(n)) : std::nullopt)
                    return role == Qt::ToolTipRole
                               ? stopped_tooltip(*at)
                               : status_words(n->kind, n->icon) + QStringLiteral(", ") + stopped_words(*at);
                return role == Qt::ToolTipRole ? QVariant() : QVariant(status_words(n->kind, n->icon));
            }
            // From now on progress_changed announces new counts for this row, as a view may be
            // showing one.
            n->progress_shown = true;
            const std::string path = path_of(n);
            const std::optional<library::Progress> p = progress_of(path);
            if (p) return role == Qt::ToolTipRole ? progress_words(*p) : folder_description(n->icon, *p);
            // No count until it is known.
            if (unreadable(path)) return unreadable_words();
            return role == Qt::ToolTipRole ? QVariant() : QVariant(status_words(n->kind, n->icon));
        }
        // A placeholder is muted only while it shows the listing text; the test for missing and
        // hung rows belongs to the other branch.
        case Qt::ForegroundRole:
            // The hint colour of the palette in force: the muted text of the theme.
            if (placeholder ? waits_listing(n) : n->kind == Kind::missing || hung(n))
                return QGuiApplication::palette().brush(QPalette::PlaceholderText);
            return {};
        case Qt::DecorationRole:
            if (placeholder) return {};
            // The order of the icons is the one set_icons stores them in.
            if (n->icon == Icon::watched) return icons_[0];
            if (n->icon == Icon::unwatched) return icons_[1];
            if (n->icon == Icon::watching) return icons_[2];
            return {};
        default:
            return {};
    }
}

Qt::ItemFlags LibraryModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    // Never expanded, so that no open state waits for it once it appears.
    if (!is_placeholder_ptr(index.internalPointer()) && node_of(index)->kind == Kind::missing)
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}
