#include "appearance.h"

#include <QApplication>
#include <QEvent>
#include <QFileInfo>
#include <QMainWindow>
#include <QPixmap>
#include <QScreen>
#include <QWindow>

#include "face.h"
#include "guarded.h"
#include "icons.h"
#include "roundbtn.h"

Appearance::Appearance(QMainWindow* window) : QObject(window), window_(window) {
    set_app_icon();
    window_->installEventFilter(this);
}

void Appearance::set_app_icon() {
    const QString dir = face::resource_dir();
    const QString png = dir + QStringLiteral("/icon.png");
    QIcon icon;
#ifdef _WIN32
    const QString ico = dir + QStringLiteral("/icon.ico");
    if (QFileInfo::exists(ico)) {
        icon = QIcon(ico);
        if (icon.isNull()) return;  // a toolkit error ends the whole block
        window_->setWindowIcon(icon);
        QApplication::setWindowIcon(icon);
    }
#endif
    if (QFileInfo::exists(png)) {
        // The logo is made from the same file a moment later.
        const QPixmap pix = QPixmap::fromImage(face::read_image(png, true));
        if (pix.isNull()) return;
        icon.addPixmap(pix);
        icon_img_ = icon;
        window_->setWindowIcon(icon_img_);
        QApplication::setWindowIcon(icon_img_);
    }
}

void Appearance::make_style() {
    icon_watched_ = icons::make_watched_icon();
    icon_unwatched_ = icons::make_unwatched_icon();
    icon_watching_ = icons::make_watching_icon();

    // From here on QWidget::style() of every widget is this one.
    QApplication::setStyle(theme::create_style());

    round_elems_.clear();
    if (roundbtn::available()) {
        // Both themes fall back to flat buttons, never just one.
        if (!make_round_buttons(window_->devicePixelRatioF())) round_elems_.clear();
    }
    pictures_dpr_ = window_->devicePixelRatioF();
}

QIcon Appearance::watched() const { return icons::shared_icon(icon_watched_, icons::make_watched_icon(2)); }
QIcon Appearance::unwatched() const {
    return icons::shared_icon(icon_unwatched_, icons::make_unwatched_icon(2));
}
QIcon Appearance::watching() const {
    return icons::shared_icon(icon_watching_, icons::make_watching_icon(2));
}

bool Appearance::make_round_buttons(double dpr) {
    return guarded([&] {
        QStyle* style = window_->style();
        std::string light =
            roundbtn::setup(style, "rbtn_light", theme::palette(QStringLiteral("light")), dpr);
        std::string dark = roundbtn::setup(style, "rbtn_dark", theme::palette(QStringLiteral("dark")), dpr);
        round_elems_ = {{"light", light}, {"dark", dark}};
        return true;
    });
}

void Appearance::apply(const std::string& theme) {
    const bool dark = theme == "dark";
    colors_ = &theme::apply(window_, window_->style(), QString::fromStdString(theme));
    if (!round_elems_.empty()) {
        // On failure the style stays flat; nothing to report.
        guarded([&] {
            roundbtn::apply_layout(window_->style(), round_elems_.at(dark ? "dark" : "light"), *colors_);
        });
    }
    emit applied(*colors_, dark);
}

bool Appearance::eventFilter(QObject* watched, QEvent* event) {
    if (watched != window_ || event->type() != QEvent::Show) return false;
    // Qt has no event for a new density; a window moved to another screen
    // says so, and its pictures are made again for it.
    if (QWindow* handle = window_->windowHandle(); handle && !screen_hooked_) {
        screen_hooked_ = true;
        connect(handle, &QWindow::screenChanged, this, [this] { guarded([&] { on_screen_changed(); }); });
    }
    guarded([&] { on_screen_changed(); });
    return false;
}

void Appearance::on_screen_changed() {
    const double dpr = window_->devicePixelRatioF();
    if (dpr == pictures_dpr_) return;
    pictures_dpr_ = dpr;
    if (!round_elems_.empty()) {
        auto* s = dynamic_cast<theme::Style*>(window_->style());
        // Buttons already drawn at this density keep their images.
        if (s && !s->has_element_at(round_elems_.begin()->second, dpr)) make_round_buttons(dpr);
    }
    emit density_changed();
    window_->update();
}
