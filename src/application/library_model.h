// The item model behind the library tree: rows addressed by item id (a path
// key, or a placeholder/info id), children owned by their parent, inserted
// in batches so a folder of tens of thousands of entries lists at once.
#pragma once

#include <QAbstractItemModel>
#include <QIcon>
#include <QString>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class LibraryModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum class Icon { none, watched, unwatched, watching };
    struct NewRow {
        NewRow(std::string id_ = {}, QString text_ = {}, Icon icon_ = Icon::none, std::string placeholder_id_ = {})
            : id(std::move(id_)), text(std::move(text_)), icon(icon_), placeholder_id(std::move(placeholder_id_)) {}
        std::string id;
        QString text;
        Icon icon = Icon::none;
        // When set, the row is born with one empty child of this id (a
        // folder's placeholder), inside the same batch.
        std::string placeholder_id;
    };

    explicit LibraryModel(QObject* parent = nullptr);
    ~LibraryModel() override;

    void set_icons(QIcon watched, QIcon unwatched, QIcon watching);

    bool exists(const std::string& id) const;
    QModelIndex index_of(const std::string& id) const;  // invalid when absent
    std::string id_of(const QModelIndex& index) const;  // empty for the invisible root
    std::string parent_id(const std::string& id) const;  // empty for a top-level row
    std::vector<std::string> children(const std::string& id) const;  // "" = top level
    QString text(const std::string& id) const;
    Icon icon(const std::string& id) const;

    // Appends rows below parent ("" = top level) in one batch.
    void append_rows(const std::string& parent, std::vector<NewRow> rows);
    void set_icon(const std::string& id, Icon icon);
    void remove(const std::string& id);           // with everything beneath it
    void remove_children(const std::string& id);  // "" = every top-level row
    void clear();

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    struct Node;
    Node* node(const std::string& id) const;
    Node* node(const QModelIndex& index) const;
    QModelIndex index_of(const Node* n) const;
    void forget(Node* n);

    std::unique_ptr<Node> root_;
    // Keys view the nodes' own ids: one copy of each id, not two.
    std::unordered_map<std::string_view, Node*> by_id_;
    QIcon icons_[3];
};
