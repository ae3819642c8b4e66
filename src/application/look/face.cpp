// Where the window icon, the logo and the hidden picture come from, and the
// window icon itself. All of it is cosmetic: every failure is silent and
// leaves the window fully usable.
#include "face.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QPixmap>
#include <algorithm>
#include <cmath>
#include <limits>

#ifdef _WIN32
#include <QDirIterator>
#else
#include <dirent.h>
#include <fnmatch.h>
#endif

#include "path_text.h"
#include "theme.h"

namespace face {

namespace {
QString& resource_override() {
    static QString dir;
    return dir;
}

bool is_dir(const QString& path) { return QFileInfo(path).isDir(); }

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
}  // namespace

void set_resource_dir_for_testing(const QString& dir) { resource_override() = dir; }

QString resource_dir() {
    if (!resource_override().isEmpty()) return resource_override();
    const QString exe_dir = QCoreApplication::applicationDirPath();
    QString beside = exe_dir + QStringLiteral("/resources");
    if (is_dir(beside)) return beside;
    QString installed = QDir::cleanPath(exe_dir + QStringLiteral("/../share/kinoloom/resources"));
    if (is_dir(installed)) return installed;
    return beside;
}

int title_line_height() { return QFontMetrics(theme::title_font()).lineSpacing(); }

int rounded_at_least_one(double a, double b) {
    const double q = std::nearbyint(a / b);  // halves to even in the default mode
    if (!(q >= 1)) return 1;                 // also NaN
    // A line height of 0 gives infinity, which no int holds.
    return q < std::numeric_limits<int>::max() ? static_cast<int>(q) : std::numeric_limits<int>::max();
}

QSize subsampled_size(QSize size, int factor) {
    // Written so that a huge factor cannot overflow.
    auto keep = [factor](int n) { return n > 0 ? (n - 1) / factor + 1 : 0; };
    return {keep(size.width()), keep(size.height())};
}

QImage subsample(const QImage& image, int factor) {
    if (factor <= 1) return image;
    const QImage src = image.convertToFormat(QImage::Format_ARGB32);
    const QSize size = subsampled_size(src.size(), factor);
    QImage out(size, QImage::Format_ARGB32);
    for (int y = 0; y < size.height(); ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(src.constScanLine(y * factor));
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < size.width(); ++x) row[x] = in[static_cast<std::ptrdiff_t>(x) * factor];
    }
    return out;
}

int scaled_width(QSize size, int h) {
    return rounded_at_least_one(static_cast<double>(size.width()) * h, size.height());
}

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
