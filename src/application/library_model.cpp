/*
 * Holds the tree's rows as nodes under an invisible root and serves them to Qt's views. An index
 * carries a pointer to its node, and by_id_ finds the same node by its id, so neither way in needs
 * a search. Structural changes run between Qt's begin and end calls and keep three things in step:
 * the parent's child list, the row numbers stored in the children, and by_id_. The map's keys are
 * views into the nodes' own ids, so an id must not change while its node is in the map, and a node
 * that goes takes its entry with it.
 */
#include "library_model.h"

struct LibraryModel::Node {
    std::string id;
    QString text;
    Icon icon = Icon::none;
    Node* parent = nullptr;
    int row = 0;  // position among the parent's children, kept current
    std::vector<std::unique_ptr<Node>> children;
};

LibraryModel::LibraryModel(QObject* parent) : QAbstractItemModel(parent), root_(std::make_unique<Node>()) {}

LibraryModel::~LibraryModel() = default;

void LibraryModel::set_icons(QIcon watched, QIcon unwatched, QIcon watching) {
    // Rows only name their icon, so a new set reaches every row at once.
    const bool rows = !root_->children.empty();
    // The layout signals make attached views redraw their rows without a dataChanged per parent;
    // an empty tree has nothing to redraw.
    if (rows) emit layoutAboutToBeChanged();
    icons_[0] = std::move(watched);
    icons_[1] = std::move(unwatched);
    icons_[2] = std::move(watching);
    if (rows) emit layoutChanged();
}

// The empty id stands for the invisible root, which lets callers name the top level; an unknown id
// gives null. Methods that read or change a single row turn the empty id into null first, so the
// root is never shown or removed.
LibraryModel::Node* LibraryModel::node(const std::string& id) const {
    if (id.empty()) return root_.get();
    auto it = by_id_.find(std::string_view(id));
    return it == by_id_.end() ? nullptr : it->second;
}

LibraryModel::Node* LibraryModel::node(const QModelIndex& index) const {
    if (!index.isValid()) return root_.get();
    return static_cast<Node*>(index.internalPointer());
}

// Qt has an invalid index stand for the root, and the begin calls expect just that as the parent
// of top-level rows.
QModelIndex LibraryModel::index_of(const Node* n) const {
    if (!n || n == root_.get()) return {};
    return createIndex(n->row, 0, const_cast<Node*>(n));
}

bool LibraryModel::exists(const std::string& id) const { return !id.empty() && by_id_.count(std::string_view(id)) != 0; }

QModelIndex LibraryModel::index_of(const std::string& id) const {
    if (id.empty()) return {};
    return index_of(node(id));
}

std::string LibraryModel::id_of(const QModelIndex& index) const {
    // An index of another model carries a pointer of another type, so it is turned away before
    // node() casts it.
    if (!index.isValid() || index.model() != this) return {};
    return node(index)->id;
}

// Empty for a top-level row, because the root's id is empty, but also for an unknown id: an empty
// answer alone does not prove that the row exists.
std::string LibraryModel::parent_id(const std::string& id) const {
    Node* n = node(id);
    if (!n || !n->parent) return {};
    return n->parent->id;
}

std::vector<std::string> LibraryModel::children(const std::string& id) const {
    std::vector<std::string> out;
    Node* n = node(id);
    if (!n) return out;
    out.reserve(n->children.size());
    for (const auto& c : n->children) out.push_back(c->id);
    return out;
}

QString LibraryModel::text(const std::string& id) const {
    Node* n = id.empty() ? nullptr : node(id);
    return n ? n->text : QString();
}

LibraryModel::Icon LibraryModel::icon(const std::string& id) const {
    Node* n = id.empty() ? nullptr : node(id);
    return n ? n->icon : Icon::none;
}

void LibraryModel::append_rows(const std::string& parent, std::vector<NewRow> rows) {
    Node* p = node(parent);
    if (!p || rows.empty()) return;
    const int first = static_cast<int>(p->children.size());
    // Qt wants the first and last new positions, both inclusive: two rows added after three
    // existing ones are announced as 3 to 4.
    beginInsertRows(index_of(p), first, first + static_cast<int>(rows.size()) - 1);
    p->children.reserve(p->children.size() + rows.size());
    by_id_.reserve(by_id_.size() + rows.size());
    int row = first;
    for (auto& r : rows) {
        auto n = std::make_unique<Node>();
        n->id = std::move(r.id);
        n->text = std::move(r.text);
        n->icon = r.icon;
        n->parent = p;
        n->row = row++;
        // The key views the string inside the heap node, so moving the unique_ptr into the child
        // list below leaves it valid.
        by_id_[n->id] = n.get();
        // The placeholder is hung in before its row joins the tree, so it needs no insertion
        // signal of its own.
        if (!r.placeholder_id.empty()) {
            auto c = std::make_unique<Node>();
            c->id = std::move(r.placeholder_id);
            c->parent = n.get();
            by_id_[c->id] = c.get();
            n->children.push_back(std::move(c));
        }
        p->children.push_back(std::move(n));
    }
    endInsertRows();
}

void LibraryModel::set_icon(const std::string& id, Icon icon) {
    Node* n = id.empty() ? nullptr : node(id);
    // An unchanged icon sends no signal, which spares views a repaint.
    if (!n || n->icon == icon) return;
    n->icon = icon;
    QModelIndex i = index_of(n);
    emit dataChanged(i, i, {Qt::DecorationRole});
}

// Must run before the nodes are destroyed, since the keys it erases are views into their ids.
void LibraryModel::forget(Node* n) {
    for (auto& c : n->children) forget(c.get());
    by_id_.erase(std::string_view(n->id));
}

void LibraryModel::remove(const std::string& id) {
    Node* n = id.empty() ? nullptr : node(id);
    if (!n) return;
    Node* p = n->parent;
    const int row = n->row;
    beginRemoveRows(index_of(p), row, row);
    forget(n);
    p->children.erase(p->children.begin() + row);
    // Later siblings move up by one: with row 1 of four removed, the old rows 2 and 3 become 1 and
    // 2. A stale number here would give views an index for the wrong row.
    for (std::size_t i = row; i < p->children.size(); ++i) p->children[i]->row = static_cast<int>(i);
    endRemoveRows();
}

void LibraryModel::remove_children(const std::string& id) {
    Node* n = node(id);
    if (!n || n->children.empty()) return;
    beginRemoveRows(index_of(n), 0, static_cast<int>(n->children.size()) - 1);
    for (auto& c : n->children) forget(c.get());
    n->children.clear();
    endRemoveRows();
}

// A reset makes views drop their selection and open rows, so a caller that wants them back must
// save them first.
void LibraryModel::clear() {
    beginResetModel();
    root_->children.clear();
    by_id_.clear();
    endResetModel();
}

QModelIndex LibraryModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0) return {};
    Node* p = node(parent);
    if (!p || row >= static_cast<int>(p->children.size())) return {};
    return createIndex(row, 0, p->children[row].get());
}

QModelIndex LibraryModel::parent(const QModelIndex& child) const {
    if (!child.isValid()) return {};
    return index_of(node(child)->parent);
}

int LibraryModel::rowCount(const QModelIndex& parent) const {
    // By Qt's convention only column 0 has children.
    if (parent.isValid() && parent.column() != 0) return 0;
    Node* p = node(parent);
    return p ? static_cast<int>(p->children.size()) : 0;
}

int LibraryModel::columnCount(const QModelIndex&) const { return 1; }

QVariant LibraryModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const Node* n = node(index);
    switch (role) {
        case Qt::DisplayRole:
            return n->text;
        case Qt::DecorationRole:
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
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}
