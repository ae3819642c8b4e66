/*
 * Lays out the window's top row and turns clicks in it into signals, leaving the window to act on
 * them. Pictures come from the resource folder through two loaders that answer nullopt when there
 * is nothing to show, and refresh_pictures runs the same loaders again for another pixel density.
 * The hidden picture is added to and taken out of the live layout together with the gap before it.
 * _egg_label is the state shared by these steps: it is set exactly while that picture is in the
 * bar.
 */
#include "top_bar.h"

#include <QBoxLayout>
#include <QFileInfo>
#include <QImage>

#include "face.h"
#include "guarded.h"
#include "pictures.h"
#include "widgets.h"

namespace {
constexpr int EGG_GAP = 8;  // between the title and the hidden picture
}  // namespace

TopBar::TopBar(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("topbar"));
    auto* top = new QHBoxLayout(this);
    top->setContentsMargins(8, 8, 8, 0);
    top->setSpacing(0);
    _logo_img = _load_logo();
    // Without a logo there is no label to click, so the hidden picture cannot be reached and the
    // title becomes the layout's first item.
    if (_logo_img) {
        logo_label_ = new ClickableLabel(this);
        logo_label_->setProperty("role", QStringLiteral("Title"));
        logo_label_->setObjectName(QStringLiteral("logo"));
        logo_label_->setPixmap(*_logo_img);
        logo_label_->setAccessibleName(QStringLiteral("Kinoloom logo"));
        logo_label_->on_press = [this] { guarded([&] { _on_logo_click(); }); };
        top->addWidget(logo_label_);
        top->addSpacing(6);
    }
    title_label_ = role_label(QStringLiteral("Kinoloom"), "Title", this);
    title_label_->setObjectName(QStringLiteral("title"));
    top->addWidget(title_label_);
    // The free space sits here, which keeps the buttons at the right edge at any width.
    top->addStretch(1);
    info_btn_ = new CharWidthButton(QStringLiteral("ⓘ"), 3, this);
    info_btn_->setObjectName(QStringLiteral("info_btn"));
    info_btn_->setAccessibleName(QStringLiteral("About Kinoloom"));
    info_btn_->setToolTip(QStringLiteral("About Kinoloom"));
    top->addWidget(info_btn_);
    top->addSpacing(4);
    theme_btn_ = new CharWidthButton(QString(), 10, this);  // its text comes with the theme
    theme_btn_->setObjectName(QStringLiteral("theme_btn"));
    top->addWidget(theme_btn_);
    connect(info_btn_, &QPushButton::clicked, this, [this] { emit info_requested(); });
    connect(theme_btn_, &QPushButton::clicked, this, [this] { emit theme_toggle_requested(); });
}

void TopBar::refresh_pictures() {
    if (logo_label_) {
        // If loading fails now, the picture already shown stays.
        if (std::optional<QPixmap> made = _load_logo()) {
            _logo_img = std::move(made);
            logo_label_->setPixmap(*_logo_img);
        }
    }
    if (_egg_label) {
        if (std::optional<QPixmap> made = _load_egg()) {
            _egg_img = std::move(made);
            _egg_label->setPixmap(*_egg_img);
        }
    }
}

QLabel* TopBar::logo_label() const { return logo_label_; }
QLabel* TopBar::title_label() const { return title_label_; }
QLabel* TopBar::egg_label() const { return _egg_label; }

void TopBar::set_theme(bool dark) {
    theme_btn_->setText(dark ? QStringLiteral("☀  Light") : QStringLiteral("🌙  Dark"));
    const QString words =
        dark ? QStringLiteral("Switch to the light theme") : QStringLiteral("Switch to the dark theme");
    theme_btn_->setToolTip(words);
    theme_btn_->setAccessibleName(words);
}

std::optional<QPixmap> TopBar::_load_logo() {
    const QString path = face::resource_dir() + QStringLiteral("/icon.png");
    // A missing icon is an ordinary case: the bar is then built without a logo.
    if (!QFileInfo::exists(path)) return std::nullopt;
    const int side = face::title_line_height();
    // Qt reads the file for both ways; pixman has no PNG reader.
    const QImage src = face::read_image(path);
    QPixmap made = pictures::logo(src, side, devicePixelRatioF());
    // A null pixmap is turned into nullopt, so callers need to test only the optional before using
    // it.
    if (made.isNull()) return std::nullopt;
    return made;
}

void TopBar::_on_logo_click() {
    // Clicks made while the picture is shown are not counted.
    if (_egg_label) return;
    if (++_logo_clicks >= 10) {
        // Reset before showing, so if no picture can be loaded it takes another ten clicks to try
        // again.
        _logo_clicks = 0;
        _show_egg();
    }
}

std::optional<QPixmap> TopBar::_load_egg() {
    const QString dir = face::resource_dir();
    const QStringList names = face::egg_candidates(dir);
    if (names.isEmpty()) return std::nullopt;
    const int h = face::title_line_height();
    // Only the first candidate is tried; if it gives no picture, the others are not looked at.
    const QImage src(dir + QLatin1Char('/') + names.front());
    QPixmap made = pictures::hidden_picture(src, h, devicePixelRatioF());
    if (made.isNull()) return std::nullopt;
    return made;
}

void TopBar::_show_egg() {
    if (_egg_label) return;
    auto* bar = qobject_cast<QBoxLayout*>(layout());
    if (!bar) return;
    // Loaded before anything is built, so a failure leaves the layout as it was.
    std::optional<QPixmap> img = _load_egg();
    if (!img) return;
    _egg_img = std::move(img);
    auto* label = new ClickableLabel(this);
    label->on_press = [this] { guarded([&] { _hide_egg(); }); };
    label->setProperty("role", QStringLiteral("Title"));
    label->setPixmap(*_egg_img);
    label->setCursor(Qt::PointingHandCursor);
    label->setAccessibleName(QStringLiteral("Hidden picture"));
    // Right of the title, before the free space; the gap is the layout's, so
    // it takes no clicks.
    const int title_at = bar->indexOf(title_label_);
    // With a logo the items are logo 0, gap 1, title 2, so the new gap goes to 3 and the picture
    // to 4, pushing the stretch to 5.
    const int at = title_at >= 0 ? title_at + 1 : bar->count();
    bar->insertSpacing(at, EGG_GAP);
    bar->insertWidget(at + 1, label);
    _egg_label = label;
    emit status(QStringLiteral("🐱"));
}

void TopBar::_hide_egg() {
    if (!_egg_label) return;
    // Called from the label's own press handler: let it finish before it goes.
    if (auto* bar = qobject_cast<QBoxLayout*>(layout())) {
        const int at = bar->indexOf(_egg_label);
        // The item before the picture is removed only if it is a spacer, so a widget there is left
        // alone. takeAt hands over ownership, hence the delete.
        if (at > 0 && bar->itemAt(at - 1)->spacerItem()) delete bar->takeAt(at - 1);
    }
    // Deletion waits for the event loop, so the label is hidden at once.
    _egg_label->hide();
    _egg_label->deleteLater();
    // Cleared now rather than on deletion, so that logo clicks count again and refresh_pictures
    // does not touch the label on its way out.
    _egg_label = nullptr;
    _egg_img.reset();
}
