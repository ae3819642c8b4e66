// The main window's construction, layout, status bar and event routing.
#include "app.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSplitter>
#include <QStyleOptionButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

#include "icons.h"
#include "platform.h"
#include "roundbtn.h"
#include "vlc_launcher.h"

namespace {

// The taskbar identity has to be in place before the first window exists,
// so it is set while the base class is being initialised.
QWidget* before_first_window() {
    platform::set_windows_app_id();
    return nullptr;
}

// A push button whose width is a number of average characters of its font
// plus the padding the current style gives a button, whatever its text.
class CharWidthButton : public QPushButton {
public:
    CharWidthButton(const QString& text, int chars, QWidget* parent) : QPushButton(text, parent), chars_(chars) {
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        QStyleOptionButton opt;
        initStyleOption(&opt);
        opt.text.clear();
        opt.icon = QIcon();
        const QSize content(fontMetrics().averageCharWidth() * chars_, fontMetrics().height());
        const QSize full = style()->sizeFromContents(QStyle::CT_PushButton, &opt, content, this);
        return {full.width(), QPushButton::sizeHint().height()};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

private:
    int chars_;
};

// QSplitter hands extra width out in proportion to the panes' current
// widths; ours shares every change of width by the panes' stretch factors
// (2 : 1), wherever the user left the divider.
class WeightedSplitter : public QSplitter {
public:
    using QSplitter::QSplitter;

protected:
    void resizeEvent(QResizeEvent* e) override {
        const QList<int> before = sizes();
        const int old = e->oldSize().width();
        QSplitter::resizeEvent(e);
        if (orientation() != Qt::Horizontal || count() != 2 || old <= 0 || e->size().width() == old) return;
        // Only when the panes still add up to the old width (not just placed anew).
        if (before.size() != 2 || before[0] + before[1] + handleWidth() != old) return;
        const int w0 = widget(0)->sizePolicy().horizontalStretch();
        const int w1 = widget(1)->sizePolicy().horizontalStretch();
        if (w0 + w1 <= 0) return;
        const int delta = e->size().width() - old;
        const int grow0 = delta * w0 / (w0 + w1);
        const int first = std::max(0, before[0] + grow0);
        const int second = std::max(0, e->size().width() - handleWidth() - first);
        setSizes({first, second});
    }
};

QLabel* styled_label(const QString& text, const char* role, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setProperty("role", QString::fromLatin1(role));
    return l;
}

// Handlers run inside Qt's event loop, which must never see an exception.
template <class F>
bool guarded(F&& f) {
    try {
        return f();
    } catch (const std::exception&) {
    } catch (...) {
    }
    return false;
}

}  // namespace

MediaPlayerApp::MediaPlayerApp(std::unique_ptr<Dialogs> dialogs_)
    : QMainWindow(before_first_window()), dialogs(std::move(dialogs_)), state_store(state::AppState::Unloaded{}) {
    setWindowTitle(QStringLiteral("Kinoloom"));
    resize(900, 600);
    setMinimumSize(640, 400);
    _set_app_icon();
    state_store.load();  // start-up order: after the title, the sizes and the window icons

    icon_watched = icons::make_watched_icon();
    icon_unwatched = icons::make_unwatched_icon();
    icon_watching = icons::make_watching_icon();
    _tree_icons[0] = QIcon(QPixmap::fromImage(icon_watched));
    _tree_icons[1] = QIcon(QPixmap::fromImage(icon_unwatched));
    _tree_icons[2] = QIcon(QPixmap::fromImage(icon_watching));

    style = theme::create_style();
    QApplication::setStyle(style);

    _round_elems.clear();
    if (roundbtn::available()) {
        try {
            std::string light = roundbtn::setup(style, "rbtn_light", theme::palette(QStringLiteral("light")));
            std::string dark = roundbtn::setup(style, "rbtn_dark", theme::palette(QStringLiteral("dark")));
            _round_elems = {{"light", light}, {"dark", dark}};
        } catch (...) {
            // Both themes fall back to flat buttons, never just one.
            _round_elems.clear();
        }
    }

    _build_ui();
    _apply_theme();
    _load_saved_roots();
    _refresh_recent();
}

MediaPlayerApp::~MediaPlayerApp() {
    // The children outlive this part of the object; none of their last
    // signals may reach a handler of a window that is going away.
    for (QObject* child : findChildren<QObject*>()) {
        QObject::disconnect(child, nullptr, this, nullptr);
        child->removeEventFilter(this);
    }
    if (_search_after) _search_after->stop();
}

void MediaPlayerApp::_build_ui() {
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("central"));
    auto* outer = new QVBoxLayout(central);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    setCentralWidget(central);

    // Top bar.
    _topbar = new QFrame(central);
    _topbar->setObjectName(QStringLiteral("topbar"));
    auto* top = new QHBoxLayout(_topbar);
    top->setContentsMargins(8, 8, 8, 0);
    top->setSpacing(0);
    _logo_img = _load_logo();
    if (_logo_img) {
        _logo_label = styled_label(QString(), "Title", _topbar);
        _logo_label->setObjectName(QStringLiteral("logo"));
        _logo_label->setPixmap(*_logo_img);
        _logo_label->installEventFilter(this);
        top->addWidget(_logo_label);
        top->addSpacing(6);
    }
    _title_label = styled_label(QStringLiteral("Kinoloom"), "Title", _topbar);
    _title_label->setObjectName(QStringLiteral("title"));
    top->addWidget(_title_label);
    top->addStretch(1);
    info_btn = new CharWidthButton(QStringLiteral("ⓘ"), 3, _topbar);
    info_btn->setObjectName(QStringLiteral("info_btn"));
    top->addWidget(info_btn);
    top->addSpacing(4);
    theme_btn = new CharWidthButton(QString(), 10, _topbar);
    theme_btn->setObjectName(QStringLiteral("theme_btn"));
    top->addWidget(theme_btn);
    outer->addWidget(_topbar);
    connect(info_btn, &QPushButton::clicked, this, [this] { guarded([&] { _show_info(); return true; }); });
    connect(theme_btn, &QPushButton::clicked, this, [this] { guarded([&] { _toggle_theme(); return true; }); });

    // The paned window, 8 px clear of everything around it.
    paned = new WeightedSplitter(Qt::Horizontal, central);
    paned->setObjectName(QStringLiteral("paned"));
    auto* paned_box = new QVBoxLayout;
    paned_box->setContentsMargins(8, 8, 8, 8);
    paned_box->addWidget(paned);
    outer->addLayout(paned_box, 1);
    paned->installEventFilter(this);

    // Library pane.
    auto* lib = new QWidget(paned);
    lib->setObjectName(QStringLiteral("library_pane"));
    auto* lib_box = new QVBoxLayout(lib);
    lib_box->setContentsMargins(0, 0, 0, 0);
    lib_box->setSpacing(0);

    auto* toolbar = new QHBoxLayout;
    toolbar->setSpacing(0);
    toolbar->addWidget(styled_label(QStringLiteral("Library"), "Section", lib));
    toolbar->addStretch(1);
    add_btn = new QPushButton(QStringLiteral("Add Folder…"), lib);
    add_btn->setObjectName(QStringLiteral("add_btn"));
    remove_btn = new QPushButton(QStringLiteral("Remove"), lib);
    remove_btn->setObjectName(QStringLiteral("remove_btn"));
    toolbar->addWidget(add_btn);
    toolbar->addSpacing(4);
    toolbar->addWidget(remove_btn);
    lib_box->addLayout(toolbar);
    lib_box->addSpacing(6);
    connect(add_btn, &QPushButton::clicked, this, [this] { guarded([&] { _add_folder(); return true; }); });
    connect(remove_btn, &QPushButton::clicked, this,
            [this] { guarded([&] { _remove_selected_root(); return true; }); });

    auto* search_row = new QHBoxLayout;
    search_row->setSpacing(0);
    auto* glass = new QLabel(QStringLiteral("🔎"), lib);
    glass->setObjectName(QStringLiteral("search_icon"));
    glass->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    search_var = new QLineEdit(lib);
    search_var->setObjectName(QStringLiteral("search_entry"));
    search_var->installEventFilter(this);
    search_clear_btn = new CharWidthButton(QStringLiteral("✕"), 3, lib);
    search_clear_btn->setObjectName(QStringLiteral("search_clear_btn"));
    search_clear_btn->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    search_row->addWidget(glass);
    search_row->addSpacing(4);
    search_row->addWidget(search_var, 1);
    search_row->addSpacing(4);
    search_row->addWidget(search_clear_btn);
    lib_box->addLayout(search_row);
    lib_box->addSpacing(6);
    connect(search_var, &QLineEdit::textChanged, this,
            [this] { guarded([&] { _on_search_changed(); return true; }); });
    connect(search_clear_btn, &QPushButton::clicked, this, [this] { guarded([&] { _clear_search(); return true; }); });

    tree = new QTreeView(lib);
    tree->setObjectName(QStringLiteral("tree"));
    tree_model = new LibraryModel(tree);
    tree_model->set_icons(_tree_icons[0], _tree_icons[1], _tree_icons[2]);
    tree->setModel(tree_model);
    tree->setHeaderHidden(true);
    tree->setSelectionMode(QAbstractItemView::SingleSelection);
    tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    tree->setUniformRowHeights(true);
    tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    tree->installEventFilter(this);
    tree->viewport()->installEventFilter(this);
    lib_box->addWidget(tree, 1);
    connect(tree, &QTreeView::expanded, this, [this](const QModelIndex& index) {
        guarded([&] {
            _on_open(tree_model->id_of(index));
            return true;
        });
    });

    // Recently Watched pane.
    auto* recent = new QWidget(paned);
    recent->setObjectName(QStringLiteral("recent_pane"));
    auto* rec_box = new QVBoxLayout(recent);
    rec_box->setContentsMargins(0, 0, 0, 0);
    rec_box->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setSpacing(0);
    header->addWidget(styled_label(QStringLiteral("Recently Watched"), "Section", recent));
    header->addStretch(1);
    clear_btn = new QPushButton(QStringLiteral("Clear"), recent);
    clear_btn->setObjectName(QStringLiteral("clear_btn"));
    header->addWidget(clear_btn);
    rec_box->addLayout(header);
    rec_box->addSpacing(6);
    connect(clear_btn, &QPushButton::clicked, this, [this] { guarded([&] { _clear_active_tab(); return true; }); });

    recent_nb = new QTabWidget(recent);
    recent_nb->setObjectName(QStringLiteral("recent_nb"));
    {
        auto [page, canvas, inner] = _make_scroll_area(recent_nb);
        recent_nb->addTab(page, QStringLiteral("Episodes"));
        ep_canvas = canvas;
        ep_inner = inner;
    }
    {
        auto [page, canvas, inner] = _make_scroll_area(recent_nb);
        recent_nb->addTab(page, QStringLiteral("Shows && Seasons"));  // "&&": a plain "&", not a mnemonic
        fold_canvas = canvas;
        fold_inner = inner;
    }
    connect(recent_nb, &QTabWidget::currentChanged, this,
            [this](int index) { guarded([&] { _on_tab_changed(index); return true; }); });
    rec_box->addWidget(recent_nb, 1);
    rec_box->addSpacing(6);
    hint = styled_label(EPISODE_HINT, "Muted", recent);
    hint->setObjectName(QStringLiteral("hint"));
    hint->setToolTip(EPISODE_HINT);
    // Like a label of fixed text, it is cut at the pane's edge rather than
    // holding the pane (and the divider) wider than it is.
    hint->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    rec_box->addWidget(hint);

    paned->addWidget(lib);
    paned->addWidget(recent);
    paned->setStretchFactor(0, 2);
    paned->setStretchFactor(1, 1);

    // Status bar: a plain label along the bottom edge.
    status_label = new QLabel(central);
    status_label->setObjectName(QStringLiteral("status"));
    // Messages carry folder and file names, which must never be read as markup.
    status_label->setTextFormat(Qt::PlainText);
    status_label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    status_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    status_label->setMargin(0);
    status_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    outer->addWidget(status_label);

    if (vlc_launcher::find_vlc(state_store.vlc_path)) {
        _set_status(QStringLiteral("Ready"));
    } else {
        _set_status(QStringLiteral("VLC not found — set its location in the ⓘ info window"));
    }

    menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("tree_menu"));
    menu->setTearOffEnabled(false);

    _set_accessibility();
}

void MediaPlayerApp::_set_status(const QString& text) { status_label->setText(QStringLiteral("  ") + text); }

void MediaPlayerApp::_init_sash_once(int width) {
    if (_sash_placed || width <= 1) return;
    const int pos = static_cast<int>(width * 2 / 3.0);
    _sash_placed = true;
    paned->removeEventFilter(this);
    const int rest = std::max(0, width - pos - paned->handleWidth());
    paned->setSizes({pos, rest});
}

void MediaPlayerApp::_set_search_text(const QString& text) {
    if (search_var->text() == text) {
        _on_search_changed();
    } else {
        search_var->setText(text);  // textChanged reaches _on_search_changed
    }
}

bool MediaPlayerApp::eventFilter(QObject* watched, QEvent* event) {
    return guarded([&]() -> bool {
        if (watched == paned && event->type() == QEvent::Resize) {
            _init_sash_once(static_cast<QResizeEvent*>(event)->size().width());
            return false;
        }
        if (tree && watched == tree->viewport()) {
            const bool press = event->type() == QEvent::MouseButtonPress;
            const bool dbl = event->type() == QEvent::MouseButtonDblClick;
            if (!press && !dbl) return false;
            // Qt delivers the second press of a quick pair as a double-click
            // event; for the menu it is just another press.
            auto* me = static_cast<QMouseEvent*>(event);
            const bool menu_click = me->button() == Qt::RightButton || me->button() == Qt::MiddleButton ||
                                    (me->button() == Qt::LeftButton && (me->modifiers() & Qt::ControlModifier));
            if (menu_click) {
                _on_tree_right_click(static_cast<int>(me->position().y()), me->globalPosition().toPoint());
                return true;
            }
            if (dbl && me->button() == Qt::LeftButton) return _on_tree_double_click(static_cast<int>(me->position().y()));
            return false;
        }
        if (tree && watched == tree) {
            if (event->type() == QEvent::KeyPress) {
                auto* ke = static_cast<QKeyEvent*>(event);
                if (ke->key() != Qt::Key_Return && ke->key() != Qt::Key_Enter) return false;
                if (!_on_tree_double_click(std::nullopt)) {
                    // The row's own action for Return: open or close it.
                    const QModelIndex cur = tree->currentIndex();
                    if (cur.isValid()) tree->setExpanded(cur, !tree->isExpanded(cur));
                }
                return true;
            }
            if (event->type() == QEvent::ContextMenu) {
                auto* ce = static_cast<QContextMenuEvent*>(event);
                if (ce->reason() != QContextMenuEvent::Keyboard) return false;
                // The menu key: the menu of the focused row, shown at that row.
                const QModelIndex cur = tree->currentIndex();
                if (!cur.isValid()) return true;
                tree->scrollTo(cur);
                const QRect r = tree->visualRect(cur);
                const QPoint at(r.left() + 16, r.center().y());
                _on_tree_right_click(at.y(), tree->viewport()->mapToGlobal(at));
                return true;
            }
            return false;
        }
        if (watched == search_var && event->type() == QEvent::KeyPress &&
            static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            _clear_search();
            return true;
        }
        // A quick second click arrives as a double-click: it is a press all the same.
        if (_logo_label && watched == _logo_label &&
            (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            _on_logo_click();
            return true;
        }
        return false;
    });
}
