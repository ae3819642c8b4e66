// The main window's construction, layout, status bar and the wiring of its
// components.
#include <QAccessibleWidget>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSocketNotifier>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "app.h"
#include "guarded.h"
#include "icons.h"
#include "library_view.h"
#include "paned.h"
#include "path_text.h"
#include "platform.h"
#include "recent_panel.h"
#include "roundbtn.h"
#include "search_bar.h"
#include "top_bar.h"
#include "vlc_launcher.h"
#include "widgets.h"
#include "window_size.h"

namespace {

constexpr const char* STATUS_NAME = "status";
constexpr const char* STATUS_PAD = "  ";

QString message_of(const QString& shown) {
    const QString pad = QLatin1String(STATUS_PAD);
    return shown.startsWith(pad) ? shown.mid(pad.size()) : shown;
}

// The status bar keeps the height of one line of its font whatever the
// message: a symbol drawn from another font must not make it taller.
class StatusLabel : public QLabel {
public:
    using QLabel::QLabel;
    QSize sizeHint() const override { return one_line(QLabel::sizeHint()); }
    QSize minimumSizeHint() const override { return one_line(QLabel::minimumSizeHint()); }

private:
    QSize one_line(QSize s) const {
        const QMargins m = contentsMargins();
        s.setHeight(fontMetrics().height() + 2 * margin() + m.top() + m.bottom());
        return s;
    }
};

// The taskbar identity has to be in place before the first window exists,
// so it is set while the base class is being initialised.
QWidget* before_first_window() {
    platform::set_windows_app_id();
    return nullptr;
}

// The status bar as a screen reader meets it: a status bar whose name is the
// message itself, without the padding in front of it.
class StatusAccessible : public QAccessibleWidget {
public:
    explicit StatusAccessible(QLabel* label) : QAccessibleWidget(label, QAccessible::StatusBar) {}
    QString text(QAccessible::Text t) const override {
        if (t != QAccessible::Name) return QAccessibleWidget::text(t);
        return message_of(static_cast<QLabel*>(widget())->text());
    }
};

QAccessibleInterface* status_accessible(const QString&, QObject* object) {
    auto* label = qobject_cast<QLabel*>(object);
    if (!label || label->objectName() != QLatin1String(STATUS_NAME)) return nullptr;
    return new StatusAccessible(label);
}

}  // namespace

MediaPlayerApp::MediaPlayerApp(std::unique_ptr<Dialogs> dialogs_)
    : QMainWindow(before_first_window()),
      dialogs(std::move(dialogs_)),
      state_store_(state::AppState::Unloaded{}) {
    setWindowTitle(QStringLiteral("Kinoloom"));
    resize(first_window_size({900, 600}, {640, 400}, screen()));
    setMinimumSize(640, 400);
    _set_app_icon();
    state_store_.load();  // start-up order: after the title, the sizes and the window icons
    state_store_.on_saved(
        [this](const std::optional<std::string>& error) { guarded([&] { _on_saved(error); }); });

    icon_watched_ = icons::make_watched_icon();
    icon_unwatched_ = icons::make_unwatched_icon();
    icon_watching_ = icons::make_watching_icon();

    // From here on QWidget::style() of every widget is this one.
    QApplication::setStyle(theme::create_style());

    _round_elems.clear();
    if (roundbtn::available()) {
        // Both themes fall back to flat buttons, never just one.
        if (!make_round_buttons(devicePixelRatioF())) _round_elems.clear();
    }

    pictures_dpr_ = devicePixelRatioF();
    _build_ui();
    _apply_theme();
    _start_watching();
    _load_saved_roots();
    recent_panel_->_refresh_recent();
}

MediaPlayerApp::~MediaPlayerApp() {
    // The children outlive this part of the object; none of their last
    // signals may reach a handler of a window that is going away.
    disconnect_children(this);
    // The notifiers go before the watcher whose descriptor and handles they wait on.
    delete watch_notifier_;
    watch_notifier_ = nullptr;
#ifdef _WIN32
    for (auto& [path, notifier] : win_notifiers_) delete notifier;
    win_notifiers_.clear();
#endif
    folder_icons.set_coverage(nullptr);
}

bool MediaPlayerApp::make_round_buttons(double dpr) {
    return guarded([&] {
        std::string light =
            roundbtn::setup(style(), "rbtn_light", theme::palette(QStringLiteral("light")), dpr);
        std::string dark = roundbtn::setup(style(), "rbtn_dark", theme::palette(QStringLiteral("dark")), dpr);
        _round_elems = {{"light", light}, {"dark", dark}};
        return true;
    });
}

void MediaPlayerApp::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Qt has no event for a new density; a window moved to another screen
    // says so, and its pictures are made again for it.
    if (QWindow* handle = windowHandle(); handle && !screen_hooked_) {
        screen_hooked_ = true;
        connect(handle, &QWindow::screenChanged, this, [this] { guarded([&] { _on_screen_changed(); }); });
    }
    guarded([&] { _on_screen_changed(); });
}

void MediaPlayerApp::_on_screen_changed() {
    const double dpr = devicePixelRatioF();
    if (dpr == pictures_dpr_) return;
    pictures_dpr_ = dpr;
    if (!_round_elems.empty()) {
        auto* s = dynamic_cast<theme::Style*>(style());
        // Buttons already drawn at this density keep their images.
        if (s && !s->has_element_at(_round_elems.begin()->second, dpr)) make_round_buttons(dpr);
    }
    _topbar->refresh_pictures();
    recent_panel_->refresh_pictures();
    update();
}

void MediaPlayerApp::_build_ui() {
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("central"));
    QVBoxLayout* outer = bare_column(central);
    setCentralWidget(central);

    _topbar = new TopBar(central);
    outer->addWidget(_topbar);
    connect(_topbar, &TopBar::info_requested, this, [this] { guarded([&] { _show_info(); }); });
    connect(_topbar, &TopBar::theme_toggle_requested, this, [this] { guarded([&] { _toggle_theme(); }); });
    connect(_topbar, &TopBar::status, this, &MediaPlayerApp::_set_status);

    // The paned window, 8 px clear of everything around it.
    paned_ = new Paned(central);
    auto* paned_box = new QVBoxLayout;
    paned_box->setContentsMargins(8, 8, 8, 8);
    paned_box->addWidget(paned_);
    outer->addLayout(paned_box, 1);

    // Library pane: toolbar, search row, tree.
    auto* lib = new QWidget(paned_);
    lib->setObjectName(QStringLiteral("library_pane"));
    QVBoxLayout* lib_box = bare_column(lib);
    lib_box->addLayout(_build_library_toolbar(lib));
    lib_box->addSpacing(6);

    search_bar_ = new SearchBar(lib);
    lib_box->addWidget(search_bar_);
    lib_box->addSpacing(6);
    connect(search_bar_, &SearchBar::search_requested, this,
            [this](const QString& query) { guarded([&] { _run_search(query); }); });
    connect(search_bar_, &SearchBar::search_ended, this, [this] { guarded([&] { _end_search(); }); });

    tree_ = new LibraryView(state_store_, folder_icons, lib);
    const QIcon watched = icons::shared_icon(icon_watched_, icons::make_watched_icon(2));
    const QIcon watching = icons::shared_icon(icon_watching_, icons::make_watching_icon(2));
    tree_->tree_model().set_icons(watched, icons::shared_icon(icon_unwatched_, icons::make_unwatched_icon(2)),
                                  watching);
    lib_box->addWidget(tree_, 1);
    _connect_tree();

    recent_panel_ = new RecentPanel(state_store_, folder_icons, watched, watching, paned_);
    _connect_recent_panel();

    paned_->addWidget(lib);
    paned_->addWidget(recent_panel_);
    paned_->setStretchFactor(0, 2);
    paned_->setStretchFactor(1, 1);

    _build_status_bar(central);

    if (vlc_launcher::find_vlc(state_store_.vlc_path)) {
        _set_status(QStringLiteral("Ready"));
    } else {
        _set_status(QStringLiteral("VLC not found — set its location in the ⓘ info window"));
    }

    _set_accessibility();
    _add_shortcuts();
}

QHBoxLayout* MediaPlayerApp::_build_library_toolbar(QWidget* lib) {
    QHBoxLayout* toolbar = section_row(QStringLiteral("Library"), lib);
    auto* add_btn = new QPushButton(QStringLiteral("Add Folder…"), lib);
    add_btn->setObjectName(QStringLiteral("add_btn"));
    add_btn->setAccessibleName(QStringLiteral("Add Folder"));
    auto* remove_btn = new QPushButton(QStringLiteral("Remove"), lib);
    remove_btn->setObjectName(QStringLiteral("remove_btn"));
    remove_btn->setAccessibleName(QStringLiteral("Remove folder from library"));
    toolbar->addWidget(add_btn);
    toolbar->addSpacing(4);
    toolbar->addWidget(remove_btn);
    connect(add_btn, &QPushButton::clicked, this, [this] { guarded([&] { _add_folder(); }); });
    connect(remove_btn, &QPushButton::clicked, this, [this] { guarded([&] { _remove_selected_root(); }); });
    return toolbar;
}

void MediaPlayerApp::_connect_tree() {
    connect(tree_, &LibraryView::status, this, &MediaPlayerApp::_set_status);
    connect(tree_, &LibraryView::play_requested, this,
            [this](const std::string& iid) { guarded([&] { _play(iid); }); });
    connect(tree_, &LibraryView::play_next_requested, this,
            [this](const std::string& path) { guarded([&] { _play_next(path); }); });
    connect(tree_, &LibraryView::watched_requested, this,
            [this](const std::string& iid, bool on) { guarded([&] { _set_watched(iid, on); }); });
    connect(tree_, &LibraryView::watching_requested, this,
            [this](const std::string& iid, bool on) { guarded([&] { _set_watching(iid, on); }); });
    connect(tree_, &LibraryView::remove_requested, this,
            [this](const std::string& iid) { guarded([&] { _remove_root(iid); }); });
    connect(tree_, &LibraryView::mark_all_requested, this,
            [this](const std::string& iid, bool on) { guarded([&] { _mark_subtree(iid, on); }); });
}

void MediaPlayerApp::_connect_recent_panel() {
    connect(recent_panel_, &RecentPanel::clear_requested, this,
            [this] { guarded([&] { _clear_active_tab(); }); });
    connect(recent_panel_, &RecentPanel::reveal_requested, this,
            [this](const std::string& path) { guarded([&] { _reveal(path); }); });
    connect(recent_panel_, &RecentPanel::play_requested, this,
            [this](const std::string& path) { guarded([&] { _play_path(path); }); });
    connect(recent_panel_, &RecentPanel::play_next_requested, this,
            [this](const std::string& path) { guarded([&] { _play_next(path); }); });
}

void MediaPlayerApp::_build_status_bar(QWidget* central) {
    // A plain label along the bottom edge.
    status_label_ = new StatusLabel(central);
    status_label_->setObjectName(QLatin1String(STATUS_NAME));
    static const bool factory_installed = [] {
        QAccessible::installFactory(status_accessible);
        return true;
    }();
    (void)factory_installed;
    // Messages carry folder and file names, which must never be read as markup.
    status_label_->setTextFormat(Qt::PlainText);
    status_label_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    status_label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    status_label_->setMargin(0);
    status_label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    central->layout()->addWidget(status_label_);
}

void MediaPlayerApp::_add_shortcuts() {
    const auto add = [this](const QKeySequence& keys, auto action) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [action] { guarded(action); });
    };
    add(QKeySequence(Qt::CTRL | Qt::Key_F), [this] {
        search_bar_->search_var()->setFocus(Qt::ShortcutFocusReason);
        search_bar_->search_var()->selectAll();
    });
    add(QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { close(); });
    add(QKeySequence(Qt::CTRL | Qt::Key_W), [this] { close(); });
    add(QKeySequence(Qt::Key_F5), [this] { _refresh_library(); });
}

void MediaPlayerApp::_set_status(const QString& text) {
    if (!save_failed_) show_status(text);
}

void MediaPlayerApp::_on_saved(const std::optional<std::string>& error) {
    save_failed_ = error.has_value();
    if (!error) return;
    show_status(QStringLiteral("Could not save: ") + to_qstring(*error));
    if (release_posted_) return;
    release_posted_ = true;
    QTimer::singleShot(0, this, [this] {
        release_posted_ = false;
        save_failed_ = false;
    });
}

void MediaPlayerApp::show_status(const QString& text) {
    if (!status_label_) return;
    const QString shown = QLatin1String(STATUS_PAD) + text;
    if (status_label_->text() != shown) {
        status_label_->setText(shown);  // the label tells screen readers itself
        return;
    }
    // A repeated message is news again.
    QAccessibleEvent event(status_label_, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

void MediaPlayerApp::_set_accessibility() {
    paned_->setAccessibleName(QStringLiteral("Library and Recently Watched"));

    // Top to bottom, left to right within a row; the rows of the panel
    // follow the notebook in their own order.
    QWidget* order[] = {_topbar->info_btn(),
                        _topbar->theme_btn(),
                        findChild<QPushButton*>(QStringLiteral("add_btn")),
                        findChild<QPushButton*>(QStringLiteral("remove_btn")),
                        search_bar_->search_var(),
                        search_bar_->clear_btn(),
                        tree_,
                        recent_panel_->clear_btn(),
                        recent_panel_->recent_nb()};
    QWidget* prev = nullptr;
    for (QWidget* w : order) {
        if (!w) continue;
        if (prev) setTabOrder(prev, w);
        prev = w;
    }
}
