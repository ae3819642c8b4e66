// The window icon, the logo and the hidden picture. All of it is cosmetic:
// every failure is silent and leaves the window fully usable.
#include "face.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#ifdef _WIN32
#include <QDirIterator>
#else
#include <dirent.h>
#include <fnmatch.h>
#endif

#include "app.h"
#include "imagelib.h"
#include "theme.h"

namespace face {

namespace {
// Empty means no override, and resource_dir() then searches for itself.
QString& resource_override() {
    static QString dir;
    return dir;
}

bool is_dir(const QString& path) { return QFileInfo(path).isDir(); }

// A single decoded image held between two reads of the same file. Size and modification time are
// kept with it so that a file replaced in between is read again.
struct KeptImage {
    QString path;
    qint64 size = -1;
    QDateTime modified;
    QImage image;
};
KeptImage& kept() {
    static KeptImage k;
    return k;
}

// A label that reports a press of the left mouse button.
class PressLabel : public QLabel {
public:
    PressLabel(QWidget* parent, std::function<void()> on_press)
        : QLabel(parent), on_press_(std::move(on_press)) {}

protected:
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton && on_press_) {
            // The handler lives in this label and the event is accepted after it returns, so it
            // may dispose of the label only by deleteLater(), never by a direct delete.
            on_press_();
            e->accept();
            return;
        }
        QLabel::mousePressEvent(e);
    }

private:
    std::function<void()> on_press_;
};
}  // namespace

void set_resource_dir_for_testing(const QString& dir) { resource_override() = dir; }

// The override wins, then a directory beside the executable, then the installed one. When neither
// exists the first path is returned all the same, so callers must check for the files they want.
QString resource_dir() {
    if (!resource_override().isEmpty()) return resource_override();
    const QString exe_dir = QCoreApplication::applicationDirPath();
    const QString beside = exe_dir + QStringLiteral("/resources");
    if (is_dir(beside)) return beside;
    const QString installed = QDir::cleanPath(exe_dir + QStringLiteral("/../share/kinoloom/resources"));
    if (is_dir(installed)) return installed;
    return beside;
}

int title_line_height() { return QFontMetrics(theme::title_font()).lineSpacing(); }

// The result is from 1 to the largest int, fit to be a subsampling factor or a width: 256 / 20 is
// 12.8 and gives 13, 5 / 2 gives 2, and 3 / 10 gives 1.
int rounded_at_least_one(double a, double b) {
    const double q = std::nearbyint(a / b);  // halves to even in the default mode
    if (!(q >= 1)) return 1;                 // also NaN
    // A line height of 0 gives infinity, which no int holds.
    return q < std::numeric_limits<int>::max() ? static_cast<int>(q) : std::numeric_limits<int>::max();
}

// The number of pixels left when every factor-th one is kept, the first included: 10 by 3 keeps 0,
// 3, 6 and 9, and (10 - 1) / 3 + 1 is 4. The factor must be at least 1.
QSize subsampled_size(QSize size, int factor) {
    // Written so that a huge factor cannot overflow.
    auto keep = [factor](int n) { return n > 0 ? (n - 1) / factor + 1 : 0; };
    return {keep(size.width()), keep(size.height())};
}

QImage subsample(const QImage& image, int factor) {
    if (factor <= 1) return image;
    // One 32-bit value per pixel, whatever the file held, so that rows can be indexed as QRgb
    // below.
    const QImage src = image.convertToFormat(QImage::Format_ARGB32);
    const QSize size = subsampled_size(src.size(), factor);
    QImage out(size, QImage::Format_ARGB32);
    for (int y = 0; y < size.height(); ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(src.constScanLine(y * factor));
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        // The last index read is at most width - 1, because the size was rounded by the same rule:
        // for 10 by 3, x ends at 3 and reads pixel 9.
        for (int x = 0; x < size.width(); ++x) row[x] = in[x * factor];
    }
    return out;
}

// The width that keeps the proportions at height h: 300 by 200 at height 20 gives 6000 / 200 = 30.
// The product is taken in double, so large sizes cannot overflow an int.
int scaled_width(QSize size, int h) {
    return rounded_at_least_one(static_cast<double>(size.width()) * h, size.height());
}

// A kept image is handed out once: a hit moves it out and empties the slot, and a miss, even for
// another path, drops it before reading. So the decoded picture does not stay in memory after its
// second use. A file that cannot be read gives a null image and is not kept.
QImage read_image(const QString& path, bool keep_for_next) {
    const QFileInfo info(path);
    KeptImage& k = kept();
    if (!k.image.isNull() && k.path == path && k.size == info.size() && k.modified == info.lastModified()) {
        QImage image = std::move(k.image);
        k = KeptImage{};
        return image;
    }
    k = KeptImage{};
    QImage image(path);
    if (keep_for_next && !image.isNull()) k = KeptImage{path, info.size(), info.lastModified(), image};
    return image;
}

// The names come unsorted, in the order the directory gives them. _load_egg() takes the first, so
// with several matches the file system decides which one is shown.
QStringList egg_candidates(const QString& dir) {
    QStringList names;
#ifdef _WIN32
    // FindFirstFile's order; names compare without regard to case there.
    QDirIterator it(dir, {QStringLiteral("easteregg.*")},
                    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        names << it.fileName();
    }
#else
    // readdir's order, case-sensitive like the file names themselves.
    DIR* d = opendir(from_qstring(dir).c_str());
    if (!d) return names;
    while (const dirent* e = readdir(d))
        if (fnmatch("easteregg.*", e->d_name, 0) == 0) names << to_qstring(e->d_name);
    closedir(d);
#endif
    return names;
}

}  // namespace face

void MediaPlayerApp::_set_app_icon() {
    const QString dir = face::resource_dir();
    const QString png = dir + QStringLiteral("/icon.png");
    QIcon icon;
#ifdef _WIN32
    const QString ico = dir + QStringLiteral("/icon.ico");
    if (QFileInfo::exists(ico)) {
        icon = QIcon(ico);
        if (icon.isNull()) return;  // a toolkit error ends the whole block
        setWindowIcon(icon);
        QApplication::setWindowIcon(icon);
    }
#endif
    if (QFileInfo::exists(png)) {
        // The logo is made from the same file a moment later.
        const QPixmap pix = QPixmap::fromImage(face::read_image(png, true));
        if (pix.isNull()) return;
        // On Windows the icon may already hold the .ico's sizes; the PNG is added to them rather
        // than replacing them.
        icon.addPixmap(pix);
        _icon_img = icon;
        setWindowIcon(_icon_img);
        QApplication::setWindowIcon(_icon_img);
    }
}

std::optional<QPixmap> MediaPlayerApp::_load_logo() {
    const QString path = face::resource_dir() + QStringLiteral("/icon.png");
    if (!QFileInfo::exists(path)) return std::nullopt;
    const int side = face::title_line_height();
    // Qt reads the file for both ways; pixman has no PNG reader.
    const QImage src = face::read_image(path);
    if (src.isNull()) return std::nullopt;
    try {
        return QPixmap::fromImage(imagelib::lanczos_resize(src, side, side));
    } catch (...) {
    }
    // The fallback when the resize throws. A 256-pixel icon on a 20-pixel line gives factor 13 and
    // 255 / 13 + 1 = 20 pixels. Unlike the resize above, which forces a square, it keeps the
    // proportions.
    QPixmap logo = QPixmap::fromImage(face::subsample(src, face::rounded_at_least_one(src.width(), side)));
    if (logo.isNull()) return std::nullopt;
    return logo;
}

// The tenth click resets the count before the picture is tried, so if none can be loaded it takes
// ten more to try again. Clicks while the picture is shown do not count.
void MediaPlayerApp::_on_logo_click() {
    if (_egg_label) return;
    if (++_logo_clicks >= 10) {
        _logo_clicks = 0;
        _show_egg();
    }
}

std::optional<QPixmap> MediaPlayerApp::_load_egg() {
    const QString dir = face::resource_dir();
    const QStringList names = face::egg_candidates(dir);
    if (names.isEmpty()) return std::nullopt;
    const int h = face::title_line_height();
    // Only the first candidate is tried; if it is not a readable image, there is no picture.
    const QImage src(dir + QLatin1Char('/') + names.front());
    if (src.isNull()) return std::nullopt;
    try {
        return QPixmap::fromImage(imagelib::lanczos_resize(src, face::scaled_width(src.size(), h), h));
    } catch (...) {
    }
    QPixmap egg = QPixmap::fromImage(face::subsample(src, face::rounded_at_least_one(src.height(), h)));
    if (egg.isNull()) return std::nullopt;
    return egg;
}

void MediaPlayerApp::_show_egg() {
    if (_egg_label || !_topbar) return;
    auto* bar = qobject_cast<QBoxLayout*>(_topbar->layout());
    if (!bar) return;
    // Loaded before anything is changed, so a failure leaves the bar, the status and _egg_img as
    // they were.
    std::optional<QPixmap> img = _load_egg();
    if (!img) return;
    _egg_img = std::move(img);
    auto* label = new face::PressLabel(_topbar, [this] { _hide_egg(); });
    label->setProperty("role", QStringLiteral("Title"));
    label->setPixmap(*_egg_img);
    label->setCursor(Qt::PointingHandCursor);
    label->setContentsMargins(8, 0, 0, 0);
    label->setAccessibleName(QStringLiteral("Hidden picture"));
    // Right of the title, before the free space.
    const int title_at = _title_label ? bar->indexOf(_title_label) : -1;
    bar->insertWidget(title_at >= 0 ? title_at + 1 : bar->count(), label);
    _egg_label = label;
    _set_status(QStringLiteral("🐱"));
}

void MediaPlayerApp::_hide_egg() {
    if (!_egg_label) return;
    // Called from the label's own press handler: let it finish before it goes.
    _egg_label->hide();
    _egg_label->deleteLater();
    // Cleared at once, though the label is deleted only later: from here on logo clicks count
    // again and a new picture may be shown.
    _egg_label = nullptr;
    _egg_img.reset();
}
