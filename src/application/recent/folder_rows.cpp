#include "folder_rows.h"

#include <QAccessibleWidget>
#include <QBoxLayout>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_set>

#include "disk_work.h"
#include "folder_icons.h"
#include "guarded.h"
#include "icons.h"
#include "library_model.h"
#include "path_text.h"
#include "paths.h"
#include "recent_panel.h"
#include "theme.h"
#include "widgets.h"

PanelRow::PanelRow(QWidget* parent) : QWidget(parent) {}

void PanelRow::set_ring(bool on) {
    if (on == ring_) return;
    ring_ = on;
    update();
}

void PanelRow::paintEvent(QPaintEvent*) {
    if (!ring_) return;
    const auto* s = dynamic_cast<const theme::Style*>(style());
    if (!s || !s->current()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(s->current()->accent, 2.0));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
}

int moved_row(int key, int current, int count, int page) {
    if (count <= 0) return -1;
    int to = current;
    switch (key) {
        case Qt::Key_Up:
            to = current - 1;
            break;
        case Qt::Key_Down:
            to = current + 1;
            break;
        case Qt::Key_Home:
            to = 0;
            break;
        case Qt::Key_End:
            to = count - 1;
            break;
        case Qt::Key_PageUp:
            to = current - std::max(1, page);
            break;
        case Qt::Key_PageDown:
            to = current + std::max(1, page);
            break;
        default:
            return -1;
    }
    return std::clamp(to, 0, count - 1);
}

PanelRow* make_panel_row(QWidget* parent) {
    auto* row = new PanelRow(parent);
    auto* lay = new QHBoxLayout(row);
    lay->setContentsMargins(2, 1, 2, 1);
    lay->setSpacing(0);
    return row;
}

ClickableLabel* make_name_label(QWidget* row, const QString& text) {
    auto* label = new ClickableLabel(row, text);
    label->setCursor(Qt::PointingHandCursor);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Ignored: a long title is cut off at the right instead of widening the tab.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    label->setMinimumWidth(0);
    label->set_elided(true);
    return label;
}

namespace {

constexpr const char* COMPLETE = "complete";

// A row of the tab, its image or its name, for screen readers, whether or
// not a widget shows it now. Asked for by row and part, not kept by pointer
// to a widget, so it outlives the widgets that move from row to row.
class RowPart : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    RowPart(FolderRows* rows, int row, int part) : rows_(rows), row_(row), part_(part) {}
    int row() const { return row_; }
    int part() const { return part_; }

    bool isValid() const override { return rows_ && row_ < rows_->count(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return rows_ ? rows_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override {
        if (!rows_) return nullptr;
        return part_ < 0 ? QAccessible::queryAccessibleInterface(rows_.data())
                         : rows_->accessible_part(row_, -1);
    }
    // A row is one item: its name and description say what its image and
    // its label show.
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override {
        if (!isValid()) return {};
        if (part_ == 0) return t == QAccessible::Name ? rows_->status(row_) : QString();
        if (t == QAccessible::Name) return rows_->label(row_);
        if (t == QAccessible::Description) return rows_->description(row_);
        return {};
    }
    void* interface_cast(QAccessible::InterfaceType t) override {
        return t == QAccessible::ActionInterface && part_ < 0 ? static_cast<QAccessibleActionInterface*>(this)
                                                              : nullptr;
    }
    // Pressing a row reveals its folder, as a click and Return do.
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (isValid() && name == pressAction()) rows_->activate(row_);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!isValid()) return {};
        // The widget's own place when one shows the row; else the row's band.
        QRect r = rows_->row_rect(row_);
        if (QWidget* frame = rows_->built(row_); frame && part_ >= 0) {
            const auto labels = frame->findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
            if (part_ < labels.size()) r = labels[part_]->geometry().translated(r.topLeft());
        }
        return QRect(rows_->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override {
        if (part_ < 0) return QAccessible::ListItem;
        return part_ == 0 ? QAccessible::Graphic : QAccessible::StaticText;
    }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) return s;
        const QRect shown = rows_->visibleRegion().boundingRect();
        if (!shown.intersects(rows_->row_rect(row_))) s.offscreen = true;
        if (!rows_->isVisible()) s.invisible = true;
        if (part_ < 0) {
            s.focusable = true;
            s.selectable = true;
            s.focused = s.selected = rows_->current() == row_ && rows_->hasFocus();
        }
        return s;
    }

private:
    QPointer<FolderRows> rows_;
    int row_;
    int part_;  // -1 the row, 0 its image, 1 its name
};

// The inner frame as screen readers see it: every row, built or not; the
// empty-state text when there is none.
class FolderRowsAccessible : public QAccessibleWidget {
public:
    explicit FolderRowsAccessible(FolderRows* w) : QAccessibleWidget(w, QAccessible::List) {}
    FolderRows* rows() const { return static_cast<FolderRows*>(widget()); }

    // Exact: a screen reader must not see rows come and go while it reads.
    int childCount() const override {
        return rows()->exact_count() > 0 ? rows()->count() : QAccessibleWidget::childCount();
    }
    QAccessibleInterface* child(int index) const override {
        if (rows()->exact_count() == 0) return QAccessibleWidget::child(index);
        return index >= 0 && index < rows()->count() ? rows()->accessible_part(index, -1) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (rows()->exact_count() == 0) return QAccessibleWidget::indexOfChild(child);
        const auto* part = dynamic_cast<const RowPart*>(child);
        return part && part->part() < 0 && part->parent() == this ? part->row() : -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        if (rows()->exact_count() == 0) return QAccessibleWidget::childAt(x, y);
        const QPoint p = rows()->mapFromGlobal(QPoint(x, y));
        const int row = p.y() / std::max(1, rows()->row_height());
        return p.y() >= 0 && row < rows()->count() ? rows()->accessible_part(row, -1) : nullptr;
    }
};

QAccessibleInterface* rows_factory(const QString&, QObject* object) {
    if (auto* rows = dynamic_cast<FolderRows*>(object)) return new FolderRowsAccessible(rows);
    return nullptr;
}

}  // namespace

FolderRows::FolderRows(QScrollArea* canvas, FolderIcons& icons, const QIcon& watched, const QIcon& watching)
    : canvas_(canvas), icons_(icons), icon_watched_(watched), icon_watching_(watching) {
    static const bool installed = (QAccessible::installFactory(rows_factory), true);
    (void)installed;
    connect(canvas_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { place(); });
    connect(&icons_, &FolderIcons::known, this,
            [this](const std::vector<std::string>& folders) { guarded([&] { counts_known(folders); }); });
    canvas_->viewport()->installEventFilter(this);
    setObjectName(QStringLiteral("fold_inner"));
    setAccessibleName(QStringLiteral("Shows & Seasons"));
    setFocusPolicy(Qt::NoFocus);  // until there is a row
}

void FolderRows::counts_known(const std::vector<std::string>& folders) {
    // By key: the tree may have asked first, under another spelling.
    std::unordered_set<std::string> late;
    for (const std::string& f : folders) late.insert(state::norm(f));
    for (std::size_t i = 0; i < checked_ && i < facts_.size(); ++i) {
        if (late.count(state::norm(paths_[i])) == 0) continue;
        Facts& f = facts_[i];
        const bool had_progress = f.progress.has_value() || f.unreadable;
        f.complete.reset();
        f.progress.reset();
        f.unreadable = false;
        const int row = static_cast<int>(i);
        for (Row& r : rows_) {
            if (r.index != row) continue;
            const std::optional<bool> done = complete(row);
            r.image->setProperty(COMPLETE, done ? QVariant(*done) : QVariant());
            set_picture(r.image);
            r.image->setAccessibleName(status(row));
            if (had_progress || !r.frame->toolTip().isEmpty()) r.frame->setToolTip(progress(row));
        }
    }
}

FolderRows::~FolderRows() { drop_accessibles(); }

void FolderRows::drop_accessibles() {
    for (const auto& [key, id] : accessibles_) QAccessible::deleteAccessibleInterface(id);
    accessibles_.clear();
}

void FolderRows::set_folders(std::vector<std::string> paths) {
    // Old rows go at once from view, and only later from memory: the handler
    // that asked for the rebuild may be running inside one of them.
    for (Row& r : rows_) {
        r.frame->hide();
        r.frame->deleteLater();
    }
    rows_.clear();
    drop_accessibles();
    stored_ = paths;
    stored_checked_ = 0;
    exists_now_.clear();
    paths_ = std::move(paths);
    facts_.assign(paths_.size(), Facts{});
    checked_ = 0;
    // Every rebuild starts at the top; the rows there are the first placed.
    placing_ = true;
    canvas_->verticalScrollBar()->setValue(0);
    placing_ = false;
    if (QAccessible::isActive()) {
        QAccessibleEvent changed(this, QAccessible::ObjectReorder);
        QAccessible::updateAccessibility(&changed);
    }
    current_ = -1;
    place();
    show_current(false);
    check_later();
}

// Passes over the stored folders from the first one not yet tested, each
// that exists being the next row, and the rows still to be tested with them:
// a row whose folder is gone is left out, a stored folder back again is let
// in. Rows at or past the frontier have no widget, no facts and no interface
// yet, so neither moves anything already shown.
class FolderRows::Walk {
public:
    explicit Walk(FolderRows& rows) : rows_(rows), next_(rows.checked_) {}
    bool done() const { return rows_.stored_checked_ == rows_.stored_.size(); }
    // Rows found to exist, those above the walk included.
    int found() const { return static_cast<int>(rows_.checked_ + kept_.size()); }

    struct Step {
        int was;  // the row the folder had (-1: none)
        bool exists;
    };
    Step step() {
        const std::string& folder = rows_.stored_[rows_.stored_checked_++];
        const bool listed = next_ < rows_.paths_.size() && rows_.paths_[next_] == folder;
        const int was = listed ? static_cast<int>(next_++) : -1;
        const bool exists = rows_.exists(folder, listed);
        if (exists && listed)
            kept_.push_back(std::move(rows_.paths_[static_cast<std::size_t>(was)]));
        else if (exists)
            kept_.push_back(folder);
        moved_ = moved_ || listed != exists;
        return {was, exists};
    }
    // The rows found take the place of the rows passed; whether any row
    // left or came.
    bool finish() {
        auto& paths = rows_.paths_;
        const auto from = static_cast<std::ptrdiff_t>(rows_.checked_);
        const auto passed = static_cast<std::ptrdiff_t>(next_) - from;
        const auto found = static_cast<std::ptrdiff_t>(kept_.size());
        const std::ptrdiff_t common = std::min(passed, found);
        std::move(kept_.begin(), kept_.begin() + common, paths.begin() + from);
        if (found < passed)
            paths.erase(paths.begin() + from + common, paths.begin() + from + passed);
        else
            paths.insert(paths.begin() + from + common, std::make_move_iterator(kept_.begin() + common),
                         std::make_move_iterator(kept_.end()));
        rows_.checked_ += kept_.size();
        rows_.facts_.resize(paths.size());  // past the frontier, every row's facts are still unknown
        return moved_;
    }

private:
    FolderRows& rows_;
    std::vector<std::string> kept_;
    std::size_t next_;  // the next row still to be tested
    bool moved_ = false;
};

bool FolderRows::reread(const std::vector<std::string>& paths) {
    if (paths != stored_) {
        set_folders(paths);
        return true;
    }
    exists_now_.clear();  // every folder is tested again, as at a rebuild
    return reread_tested();
}

bool FolderRows::exists(const std::string& folder, bool listed) {
    if (const auto it = exists_now_.find(folder); it != exists_now_.end()) return it->second;
    const auto assumed = [&] {
        const auto it = exists_known_.find(folder);
        return it != exists_known_.end() ? it->second : listed;
    };
    if (exists_asked_.contains(folder)) return assumed();
    auto work = [folder](const disk::Cancel&) { return library::is_existing_dir(folder); };
    const auto late = [this, folder](bool there) {
        exists_asked_.erase(folder);
        exists_now_[folder] = there;
        exists_known_[folder] = there;
        // The answers taken so far stay: only what came late is read again.
        reread_tested();
    };
    if (const auto there = disk::run(this, std::move(work), late)) {
        exists_now_[folder] = *there;
        exists_known_[folder] = *there;
        return *there;
    }
    exists_asked_.insert(folder);
    return assumed();
}

bool FolderRows::reread_tested() {
    QScrollBar* bar = canvas_->verticalScrollBar();
    const int h = row_height_;
    // The row shown first, and how far into it the view starts.
    int first = -1;
    int offset = 0;
    if (!empty()) {
        check_until(bar->value() / h);
        first = std::min(bar->value() / h, count() - 1);
        offset = std::clamp(bar->value() - first * h, 0, h - 1);
    }
    // The rows a widget or an interface stands for are all tested again now.
    int held = first;
    for (const Row& r : rows_) held = std::max(held, r.index);
    for (const auto& [key, id] : accessibles_) held = std::max(held, key / 3);

    std::vector<Facts> known = std::move(facts_);
    facts_.assign(paths_.size(), Facts{});
    const auto [target, moved] = test_again(first, (offset + page_height()) / h, held);
    if (!moved && shows_as_before(known)) {
        check_later();
        return false;
    }
    for (Row& r : rows_) r.index = -1;
    drop_accessibles();
    if (QAccessible::isActive()) {
        QAccessibleEvent changed(this, QAccessible::ObjectReorder);
        QAccessible::updateAccessibility(&changed);
    }
    // Taller first, so that the scroll bar reaches the new place.
    measure();
    placing_ = true;
    bar->setValue(target.row * h + (target.was == first ? offset : 0));
    placing_ = false;
    place();
    show_current(false);
    check_later();
    return true;
}

std::pair<FolderRows::Moved, bool> FolderRows::test_again(int first, int view, int held) {
    checked_ = 0;
    stored_checked_ = 0;
    Walk walk(*this);
    Moved target;
    Moved above;  // the last row above the one shown first that stayed
    if (first < 0) target.row = 0;
    while (!walk.done() && (target.row < 0 || walk.found() <= std::max(target.row + view, held))) {
        const int row = walk.found();
        const auto [was, exists] = walk.step();
        if (target.row >= 0 || was < 0) continue;
        if (was < first) {
            if (exists) above = {row, was};
            continue;
        }
        // Its folder gone, the nearest row that stayed stands in; below on a tie.
        const int below_gap = was - first;
        const int above_gap = above.row < 0 ? std::numeric_limits<int>::max() : first - above.was;
        if (above_gap < below_gap || (!exists && above_gap <= below_gap))
            target = above;
        else if (exists)
            target = {row, was};
    }
    if (target.row < 0) target = {std::max(above.row, 0), above.was};
    const bool moved = walk.finish();
    return {target, moved};
}

bool FolderRows::shows_as_before(const std::vector<Facts>& before) {
    FolderIcons::Scope memo(icons_);
    std::vector<std::string> shown;
    for (const Row& r : rows_)
        if (r.index >= 0) shown.push_back(paths_[static_cast<std::size_t>(r.index)]);
    icons_.read_ahead(shown);
    bool same = true;
    for (const Row& r : rows_) {
        if (r.index < 0) continue;
        const Facts& was = before[static_cast<std::size_t>(r.index)];
        same = label(r.index) == was.label && complete(r.index) == was.complete && same;
        if (was.progress) {  // its tooltip was shown
            progress(r.index);
            same = facts_[static_cast<std::size_t>(r.index)].progress == was.progress && same;
        }
    }
    return same;
}

void FolderRows::check_later() {
    if (stored_checked_ == stored_.size() || slice_pending_) return;
    slice_pending_ = true;
    QTimer::singleShot(0, this, [this] { check_slice(); });
}

// One existence test per folder, a few hundred at a time between events, so
// that a long list holds up neither the first frame nor any input.
void FolderRows::check_slice() {
    slice_pending_ = false;
    const int before = count();
    check_until(static_cast<int>(checked_) + 256);
    if (count() != before) place();
    check_later();
}

void FolderRows::check_until(int upto) {
    const auto last = static_cast<std::size_t>(std::max(upto, 0));
    if (checked_ > last) return;
    Walk walk(*this);
    while (!walk.done() && static_cast<std::size_t>(walk.found()) <= last) walk.step();
    if (walk.finish()) measure();  // rows left or came: another height
}

int FolderRows::exact_count() {
    check_until(std::numeric_limits<int>::max());
    return count();
}

bool FolderRows::empty() {
    check_until(0);
    return paths_.empty();
}

const std::string& FolderRows::path(int row) {
    if (static_cast<std::size_t>(row) >= checked_) check_until(row);
    return paths_[static_cast<std::size_t>(row)];
}

QAccessibleInterface* FolderRows::accessible_part(int row, int part) {
    const int key = row * 3 + part + 1;
    if (const auto it = accessibles_.find(key); it != accessibles_.end())
        return QAccessible::accessibleInterface(it->second);
    auto* iface = new RowPart(this, row, part);
    accessibles_[key] = QAccessible::registerAccessibleInterface(iface);
    return iface;
}

QString FolderRows::label(int row) {
    const std::string& p = path(row);  // first: it may leave folders out
    Facts& f = facts_[static_cast<std::size_t>(row)];
    if (f.label) return *f.label;
    // Whether it is a season is read from the disk: until that is known,
    // the folder's own name.
    if (labelling_.count(p) == 0) {
        std::optional<std::string> text = disk::run(
            this, [p](const disk::Cancel&) { return library::folder_label(p); },
            [this, p](const std::string& late) { labelled(p, late); });
        if (text) {
            f.label = to_qstring(*text);
            return *f.label;
        }
        labelling_.insert(p);
    }
    return to_qstring(paths::display_name(p, paths::native));
}

void FolderRows::labelled(const std::string& p, const std::string& text) {
    labelling_.erase(p);
    for (std::size_t i = 0; i < checked_ && i < facts_.size(); ++i) {
        if (paths_[i] != p) continue;
        facts_[i].label = to_qstring(text);
        for (Row& r : rows_)
            if (r.index == static_cast<int>(i)) r.name->setText(*facts_[i].label);
    }
}

std::optional<bool> FolderRows::complete(int row) {
    const std::string& p = path(row);
    Facts& f = facts_[static_cast<std::size_t>(row)];
    if (!f.complete) f.complete = icons_.complete(p);
    return f.complete;
}

QString FolderRows::status(int row) {
    const std::optional<bool> done = complete(row);
    if (!done) return {};
    return status_words(LibraryModel::Kind::folder,
                        *done ? LibraryModel::Icon::watched : LibraryModel::Icon::watching);
}

QString FolderRows::progress(int row) {
    const std::string& p = path(row);
    Facts& f = facts_[static_cast<std::size_t>(row)];
    if (!f.progress && !f.unreadable) {
        f.progress = icons_.progress(p);
        f.unreadable = !f.progress && icons_.unreadable(p);
    }
    if (f.unreadable) return unreadable_words();
    return f.progress ? progress_words(*f.progress) : QString();
}

QString FolderRows::description(int row) {
    // Every row is being watched; the count says how far, once known.
    const QString words = status_words(LibraryModel::Kind::folder, LibraryModel::Icon::watching);
    const QString count = progress(row);
    return count.isEmpty() ? words : words + QStringLiteral(", ") + count;
}

std::vector<QWidget*> FolderRows::built_rows() {
    place(true);
    std::vector<const Row*> in_use;
    for (const Row& r : rows_)
        if (r.index >= 0) in_use.push_back(&r);
    std::sort(in_use.begin(), in_use.end(), [](const Row* a, const Row* b) { return a->index < b->index; });
    std::vector<QWidget*> out;
    out.reserve(in_use.size());
    for (const Row* r : in_use) out.push_back(r->frame);
    return out;
}

int FolderRows::row_of(const QWidget* row) const {
    for (const Row& r : rows_)
        if (r.frame == row) return r.index;
    return -1;
}

QWidget* FolderRows::built(int row) const {
    for (const Row& r : rows_)
        if (r.index == row) return r.frame;
    return nullptr;
}

FolderRows::Row FolderRows::make_row() {
    Row r;
    r.frame = make_panel_row(this);
    auto* lay = static_cast<QHBoxLayout*>(r.frame->layout());
    r.image = new ClickableLabel(r.frame);
    r.image->setCursor(Qt::PointingHandCursor);
    r.image->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    r.name = make_name_label(r.frame, {});
    lay->addSpacing(4);
    lay->addWidget(r.image);
    lay->addSpacing(4);
    lay->addWidget(r.name, 1);
    for (QWidget* w : {r.frame, static_cast<QWidget*>(r.image), static_cast<QWidget*>(r.name)})
        RecentPanel::_wheelbind(w, canvas_);
    r.frame->installEventFilter(this);  // for its tooltip
    return r;
}

void FolderRows::bind(Row& row, int index) {
    row.index = index;
    const std::string p = path(index);  // the handlers keep their own copy
    const std::optional<bool> done = complete(index);
    // No image until the counts are known.
    row.image->setProperty(COMPLETE, done ? QVariant(*done) : QVariant());
    set_picture(row.image);
    row.image->setAccessibleName(status(index));
    row.name->setText(label(index));
    row.frame->setToolTip({});  // set when asked for: the count may need a walk
    const auto reveal = [this, p] { emit reveal_requested(p); };
    row.image->on_press = reveal;
    row.name->on_press = reveal;
    static_cast<PanelRow*>(row.frame)->set_ring(index == current_ && hasFocus());
}

void FolderRows::activate(int row) {
    if (row < 0 || row >= count()) return;
    const std::string p = path(row);  // a copy: the reveal may rebuild the rows
    emit reveal_requested(p);
}

void FolderRows::set_current(int row) {
    if (empty()) return;
    const int was = current_;
    current_ = std::clamp(row, 0, count() - 1);
    // The row in view, its widget made if it had none.
    const int h = row_height_;
    canvas_->ensureVisible(0, current_ * h + h / 2, 0, h / 2 + 1);
    place();
    show_current(was != current_);
}

void FolderRows::show_current(bool announce) {
    const bool rows = !empty();
    setFocusPolicy(rows ? Qt::TabFocus : Qt::NoFocus);  // a click reveals; it does not take the focus
    if (!rows)
        current_ = -1;
    else if (current_ < 0 || current_ >= count())
        current_ = std::clamp(current_, 0, count() - 1);
    for (Row& r : rows_)
        static_cast<PanelRow*>(r.frame)->set_ring(r.index >= 0 && r.index == current_ && hasFocus());
    if (announce && current_ >= 0 && hasFocus() && QAccessible::isActive()) {
        QAccessibleEvent focus(accessible_part(current_, -1), QAccessible::Focus);
        QAccessible::updateAccessibility(&focus);
    }
}

void FolderRows::keyPressEvent(QKeyEvent* event) {
    const int page = std::max(1, canvas_->viewport()->height() / std::max(1, row_height_) - 1);
    if (event->modifiers() & ~Qt::KeypadModifier) return QWidget::keyPressEvent(event);
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        event->accept();
        activate(current_);
        return;
    }
    const int to = moved_row(event->key(), current_, empty() ? 0 : count(), page);
    if (to < 0) return QWidget::keyPressEvent(event);
    event->accept();
    set_current(to);
}

void FolderRows::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    if (current_ < 0 && !empty()) current_ = 0;
    if (current_ >= 0) set_current(current_);
    show_current(true);
}

void FolderRows::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    show_current(false);
}

void FolderRows::set_picture(QLabel* image) const {
    if (!image->property(COMPLETE).isValid()) {
        image->setPixmap(QPixmap());
        return;
    }
    const QIcon& icon = image->property(COMPLETE).toBool() ? icon_watched_ : icon_watching_;
    // Made for the screen the label is on, from the rendition of its density.
    image->setPixmap(icon.pixmap(QSize(icons::SIZE, icons::SIZE), image->devicePixelRatioF()));
}

void FolderRows::refresh_pictures() {
    for (auto* image : findChildren<QLabel*>())
        if (image->property(COMPLETE).isValid()) set_picture(image);
}

void FolderRows::measure() {
    int h = row_height_;
    if (!rows_.empty()) {
        rows_.front().frame->ensurePolished();
        h = std::max(1, rows_.front().frame->sizeHint().height());
    }
    const int total = h * count();
    if (h != row_height_ || minimumHeight() != total) {
        row_height_ = h;
        setMinimumHeight(total);
        updateGeometry();
    }
}

int FolderRows::page_height() const {
    // A viewport not yet shown has no height of its own; a screenful then.
    const QScreen* s = screen();
    return canvas_->viewport()->isVisible() || !s ? canvas_->viewport()->height()
                                                  : s->availableGeometry().height();
}

// Which rows the view shows, from the scroll area's viewport (a screenful at
// least, in case it is not laid out yet), get a widget; the others give
// theirs back.
void FolderRows::place(bool force) {
    if (placing_ || (!force && !canvas_->viewport()->isVisible())) return;
    placing_ = true;
    if (!empty() && rows_.empty()) {
        rows_.push_back(make_row());
        bind(rows_.back(), 0);
    }
    measure();
    const int top = std::max(0, -mapTo(canvas_->viewport(), QPoint(0, 0)).y());
    const int page = page_height();
    check_until((top + page) / row_height_);
    const int first = std::min(top / row_height_, count());
    const int last = std::min(count(), (top + page) / row_height_ + 1);  // past the end

    for (Row& r : rows_)
        if (r.index >= 0 && (r.index < first || r.index >= last)) r.index = -1;
    std::vector<std::string> coming;
    for (int i = first; i < last; ++i)
        if (!built(i)) coming.push_back(path(i));
    FolderIcons::Scope memo(icons_);  // watching folders inside one another share walks
    icons_.read_ahead(coming);
    std::size_t free = 0;
    for (int i = first; i < last; ++i) {
        if (built(i)) continue;
        while (free < rows_.size() && rows_[free].index >= 0) ++free;
        if (free == rows_.size()) rows_.push_back(make_row());
        bind(rows_[free], i);
    }
    for (Row& r : rows_) {
        r.frame->setVisible(r.index >= 0);
        if (r.index >= 0) r.frame->setGeometry(row_rect(r.index));
    }
    placing_ = false;
}

void FolderRows::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    place();
}

void FolderRows::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) place();
}

bool FolderRows::eventFilter(QObject* watched, QEvent* event) {
    if (watched == canvas_->viewport() && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
        place();
    // The row's image and name have no tooltip of their own, so the row
    // frame gets the event for either.
    if (event->type() == QEvent::ToolTip && watched != canvas_->viewport()) {
        auto* frame = static_cast<QWidget*>(watched);
        if (const int row = row_of(frame); row >= 0) frame->setToolTip(progress(row));
    }
    return false;
}
