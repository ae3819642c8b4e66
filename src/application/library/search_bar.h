// The search row: the 🔎, the search field, the ✕ button, the 250 ms
// timer that runs one search after the last change, and whether the tree is
// in search mode. The search itself is the window's: this row asks for it.
#pragma once

#include <QString>
#include <QWidget>

class QLineEdit;
class QPushButton;
class QTimer;

class SearchBar : public QWidget {
    Q_OBJECT
public:
    static const QString GLASS;  // the 🔎 drawn in front of the field

    explicit SearchBar(QWidget* parent);
    ~SearchBar() override;

    // search_var: the search field, a QLineEdit, whose text stands for the
    // text variable of the name.
    QLineEdit* search_var() const { return search_var_; }
    QPushButton* clear_btn() const { return clear_btn_; }
    // The pending-search timer, single-shot; none before the first change.
    QTimer* _search_after() const { return search_after_; }
    // Whether the tree shows search results.
    bool _searching() const { return searching_; }
    void set_searching(bool on) { searching_ = on; }

    // Every write to the field from code goes through here, so that writing
    // the text it already holds still reaches _on_search_changed.
    void _set_search_text(const QString& text);
    void _on_search_changed();
    void _clear_search();
    void _do_search();

    // Where the 🔎 is drawn.
    QRect glass_rect() const;

signals:
    // A search for query: trimmed and lower-cased, never empty.
    void search_requested(const QString& query);
    // The field was emptied while results were shown.
    void search_ended();
    // The field changed: a search under way is no longer wanted.
    void search_changed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    int glass_width() const;
    QLineEdit* search_var_ = nullptr;
    QPushButton* clear_btn_ = nullptr;
    QTimer* search_after_ = nullptr;
    bool searching_ = false;
};
