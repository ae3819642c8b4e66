#include "search_bar.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QStyle>
#include <QTimer>
#include <functional>

#include "guarded.h"
#include "path_text.h"
#include "paths.h"
#include "widgets.h"

namespace {

constexpr int SEARCH_DELAY_MS = 250;

// The search field: Escape empties it.
class SearchField : public QLineEdit {
public:
    using QLineEdit::QLineEdit;
    std::function<void()> on_escape;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() != Qt::Key_Escape || !on_escape) return QLineEdit::keyPressEvent(event);
        event->accept();
        guarded(on_escape);
    }
};

}  // namespace

SearchBar::SearchBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("search_row"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // The 🔎 is painted by the row itself (paintEvent): a decoration that a
    // screen reader would only read out by its emoji name.
    row->setContentsMargins(glass_width() + 4, 0, 0, 0);
    auto* field = new SearchField(this);
    field->setObjectName(QStringLiteral("search_entry"));
    field->setAccessibleName(QStringLiteral("Search folders"));
    field->on_escape = [this] { _clear_search(); };
    search_var_ = field;
    clear_btn_ = new CharWidthButton(QStringLiteral("✕"), 3, this);
    clear_btn_->setObjectName(QStringLiteral("search_clear_btn"));
    clear_btn_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    clear_btn_->setAccessibleName(QStringLiteral("Clear search"));
    clear_btn_->setToolTip(QStringLiteral("Clear search"));
    row->addWidget(search_var_, 1);
    row->addSpacing(4);
    row->addWidget(clear_btn_);
    connect(search_var_, &QLineEdit::textChanged, this, [this] { guarded([&] { _on_search_changed(); }); });
    connect(clear_btn_, &QPushButton::clicked, this, [this] { guarded([&] { _clear_search(); }); });
}

const QString SearchBar::GLASS = QStringLiteral("🔎");

int SearchBar::glass_width() const { return fontMetrics().horizontalAdvance(GLASS); }

QRect SearchBar::glass_rect() const { return {0, 0, glass_width(), height()}; }

void SearchBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    style()->drawItemText(&p, glass_rect(), Qt::AlignCenter, palette(), isEnabled(), GLASS,
                          QPalette::WindowText);
}

void SearchBar::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange && layout())
        layout()->setContentsMargins(glass_width() + 4, 0, 0, 0);
}

SearchBar::~SearchBar() {
    disconnect_children(this);
    if (search_after_) search_after_->stop();
}

void SearchBar::_set_search_text(const QString& text) {
    if (search_var_->text() == text) {
        _on_search_changed();
    } else {
        search_var_->setText(text);  // textChanged reaches _on_search_changed
    }
}

void SearchBar::_on_search_changed() {
    emit search_changed();
    // One timer, restarted: at most one search is ever pending.
    if (!search_after_) {
        search_after_ = new QTimer(this);
        search_after_->setSingleShot(true);
        search_after_->setInterval(SEARCH_DELAY_MS);
        // The walk reports nothing; a failure leaves the tree as it was.
        connect(search_after_, &QTimer::timeout, this, [this] { guarded([&] { _do_search(); }); });
    }
    search_after_->start();
}

void SearchBar::_clear_search() {
    // Even on an empty field this is a write, so the timer restarts.
    _set_search_text(QString());
}

void SearchBar::_do_search() {
    if (search_after_) search_after_->stop();
    // Lower-cased by the same rule as the folder names it is matched against
    // (Qt's own rule differs for some letters, such as İ).
    const QString query = to_qstring(paths::fold_case(search_var_->text().trimmed().toStdString()));
    if (query.isEmpty()) {
        if (searching_) {
            searching_ = false;
            emit search_ended();
        }
        return;
    }
    searching_ = true;
    emit search_requested(query);
}
