// The main window's construction and layout, and the wiring of its
// components to the session and to each other.
#include <QApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "app.h"
#include "appearance.h"
#include "bulk_marking.h"
#include "guarded.h"
#include "library_session.h"
#include "library_view.h"
#include "paned.h"
#include "platform.h"
#include "recent_panel.h"
#include "search_bar.h"
#include "status_bar.h"
#include "top_bar.h"
#include "vlc_launcher.h"
#include "widgets.h"
#include "window_size.h"

namespace {

// The taskbar identity has to be in place before the first window exists,
// so it is set while the base class is being initialised.
QWidget* before_first_window() {
    platform::set_windows_app_id();
    return nullptr;
}

// "Add Folder…" and "Remove" beside the Library heading.
QHBoxLayout* library_toolbar(QWidget* lib) {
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
    return toolbar;
}

// What the status bar says at the start.
QString ready() { return QStringLiteral("Ready"); }
QString no_vlc() { return QStringLiteral("VLC not found — set its location in the ⓘ info window"); }
QString start_status(const std::string& vlc_path) {
    return vlc_launcher::find_vlc(vlc_path) ? ready() : no_vlc();
}

// Runs a handler of the window with the toolkit's errors kept inside it.
template <typename F>
auto handler(F f) {
    return [f](const auto&... args) { guarded([&] { f(args...); }); };
}

}  // namespace

MediaPlayerApp::MediaPlayerApp(std::unique_ptr<Dialogs> dialogs_)
    : QMainWindow(before_first_window()), dialogs(std::move(dialogs_)), session_(new LibrarySession(this)) {
    setWindowTitle(QStringLiteral("Kinoloom"));
    resize(first_window_size({900, 600}, {640, 400}, screen()));
    setMinimumSize(640, 400);
    look_ = new Appearance(this);
    session_->load();  // start-up order: after the title, the sizes and the window icons
    look_->make_style();
    _build_ui();
    _connect();
    look_->apply(session_->store().theme());
    session_->start();
    tree_->rebuild();
    recent_panel_->_refresh_recent();
}

MediaPlayerApp::~MediaPlayerApp() {
    // The children outlive this part of the object; none of their last
    // signals may reach a handler of a window that is going away.
    disconnect_children(this);
}

QLabel& MediaPlayerApp::status_label() const { return *status_bar_; }

void MediaPlayerApp::_build_ui() {
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("central"));
    QVBoxLayout* outer = bare_column(central);
    setCentralWidget(central);

    topbar_ = new TopBar(central);
    outer->addWidget(topbar_);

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
    lib_box->addLayout(library_toolbar(lib));
    lib_box->addSpacing(6);

    search_bar_ = new SearchBar(lib);
    lib_box->addWidget(search_bar_);
    lib_box->addSpacing(6);

    tree_ = new LibraryView(*session_, lib);
    const QIcon watched = look_->watched();
    const QIcon watching = look_->watching();
    tree_->tree_model().set_icons(watched, look_->unwatched(), watching);
    lib_box->addWidget(tree_, 1);

    recent_panel_ = new RecentPanel(*session_, watched, watching, paned_);

    paned_->addWidget(lib);
    paned_->addWidget(recent_panel_);
    paned_->setStretchFactor(0, 2);
    paned_->setStretchFactor(1, 1);
    // Screen readers take the children in the order they were made; the
    // library comes first, as on screen.
    recent_panel_->lower();
    lib->lower();
    for (int i = 0; i < paned_->count(); ++i)
        paned_->handle(i)->setAccessibleName(QStringLiteral("Divider between Library and Recently Watched"));

    status_bar_ = new StatusBar(*session_, central);
    central->layout()->addWidget(status_bar_);
    marking_ = new BulkMarking(*session_, tree_->tree_model(), *status_bar_, this);
    _connect_player();

    _set_status(start_status(session_->store().vlc_path()));
    // A state file read after the start may name another player.
    connect(session_, &LibrarySession::state_arrived, this, handler([this] {
                const QString shown = status_bar_->text().trimmed();
                if (shown == ready() || shown == no_vlc())
                    _set_status(start_status(session_->store().vlc_path()));
            }));
}

void MediaPlayerApp::_connect() {
    connect(topbar_, &TopBar::info_requested, this, handler([this] { _show_info(); }));
    connect(topbar_, &TopBar::theme_toggle_requested, this, handler([this] { _toggle_theme(); }));
    connect(topbar_, &TopBar::status, this, &MediaPlayerApp::_set_status);
    auto* add_btn = findChild<QPushButton*>(QStringLiteral("add_btn"));
    auto* remove_btn = findChild<QPushButton*>(QStringLiteral("remove_btn"));
    connect(add_btn, &QPushButton::clicked, this, [this] { guarded([&] { _add_folder(); }); });
    connect(remove_btn, &QPushButton::clicked, this, [this] { guarded([&] { _remove_selected_root(); }); });

    connect(search_bar_, &SearchBar::search_requested, tree_,
            handler([this](const QString& query) { tree_->search(query); }));
    connect(search_bar_, &SearchBar::search_ended, tree_, handler([this] { tree_->end_search(); }));
    connect(search_bar_, &SearchBar::search_changed, tree_, handler([this] { tree_->cancel_search(); }));

    connect(tree_, &LibraryView::status, this, &MediaPlayerApp::_set_status);
    connect(tree_, &LibraryView::play_requested, this,
            handler([this](const std::string& path) { _play_path(path); }));
    connect(tree_, &LibraryView::resume_requested, this,
            handler([this](const std::string& path) { _resume_path(path); }));
    connect(tree_, &LibraryView::play_next_requested, this,
            handler([this](const std::string& path) { _play_next(path); }));
    connect(tree_, &LibraryView::watched_requested, this,
            handler([this](const std::string& path, bool on) { _set_watched(path, on); }));
    connect(tree_, &LibraryView::watching_requested, this,
            handler([this](const std::string& path, bool on) { _set_watching(path, on); }));
    connect(tree_, &LibraryView::remove_requested, this,
            handler([this](const std::string& path) { _remove_root(path); }));
    connect(tree_, &LibraryView::mark_all_requested, this,
            handler([this](const std::string& path, bool on) { _mark_subtree(path, on); }));

    connect(recent_panel_, &RecentPanel::clear_requested, this, handler([this] { _clear_active_tab(); }));
    connect(recent_panel_, &RecentPanel::reveal_requested, this,
            handler([this](const std::string& path) { _reveal(path); }));
    connect(recent_panel_, &RecentPanel::play_requested, this,
            handler([this](const std::string& path) { _play_path(path); }));
    connect(recent_panel_, &RecentPanel::play_next_requested, this,
            handler([this](const std::string& path) { _play_next(path); }));

    connect(session_, &LibrarySession::theme_changed, look_,
            handler([this] { look_->apply(session_->store().theme()); }));
    connect(look_, &Appearance::applied, this, [this](const theme::Palette& colors, bool dark) {
        QPalette pal = theme::qpalette(colors);
        theme::set_all_groups(pal, QPalette::Window, colors.heading_bg);
        theme::set_all_groups(pal, QPalette::WindowText, colors.fg);
        status_bar_->setPalette(pal);
        status_bar_->setAutoFillBackground(true);
        recent_panel_->apply_palette(colors);
        topbar_->set_theme(dark);
    });
    connect(look_, &Appearance::density_changed, this, [this] {
        topbar_->refresh_pictures();
        recent_panel_->refresh_pictures();
    });

    _connect_keys();
}

void MediaPlayerApp::_connect_keys() {
    auto* add_btn = findChild<QPushButton*>(QStringLiteral("add_btn"));
    auto* remove_btn = findChild<QPushButton*>(QStringLiteral("remove_btn"));
    // Ctrl+F, Ctrl+O, F1, Ctrl+Q, Ctrl+W, F5.
    const auto add = [this](const QKeySequence& keys, auto action) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [action] { guarded(action); });
    };
    add(QKeySequence(Qt::CTRL | Qt::Key_F), [this] {
        search_bar_->search_var()->setFocus(Qt::ShortcutFocusReason);
        search_bar_->search_var()->selectAll();
    });
    add(QKeySequence(Qt::CTRL | Qt::Key_O), [this] { _add_folder(); });
    add(QKeySequence(Qt::Key_F1), [this] { _show_info(); });
    add(QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { close(); });
    add(QKeySequence(Qt::CTRL | Qt::Key_W), [this] { close(); });
    add(QKeySequence(Qt::Key_F5), [this] { _refresh_library(); });

    // Tab order and the names a screen reader speaks across the components:
    // top to bottom, left to right within a row; the notebook's tabs, then
    // the list of the tab shown (its row's Next button is reached from it).
    paned_->setAccessibleName(QStringLiteral("Library and Recently Watched"));
    QWidget* order[] = {topbar_->info_btn(),
                        topbar_->theme_btn(),
                        add_btn,
                        remove_btn,
                        search_bar_->search_var(),
                        search_bar_->clear_btn(),
                        tree_,
                        recent_panel_->clear_btn(),
                        recent_panel_->recent_nb(),
                        recent_panel_->ep_inner(),
                        recent_panel_->fold_inner()};
    QWidget* prev = nullptr;
    for (QWidget* w : order) {
        if (!w) continue;
        if (prev) setTabOrder(prev, w);
        prev = w;
    }
}

bool MediaPlayerApp::event(QEvent* e) {
    // Back from elsewhere, perhaps with a drive plugged in meanwhile, or
    // with changes the folder watcher could not tell.
    if (e->type() == QEvent::WindowActivate) guarded([&] { session_->check_disk(); });
    return QMainWindow::event(e);
}
