#include "imagelib.h"

#include <pixman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace imagelib {

namespace {
bool failing = false;

struct ImageUnref {
    void operator()(pixman_image_t* i) const { pixman_image_unref(i); }
};
using ImagePtr = std::unique_ptr<pixman_image_t, ImageUnref>;
}  // namespace

bool available() { return !failing; }
void set_failing_for_testing(bool f) { failing = f; }

QImage lanczos_resize(const QImage& image, int width, int height) {
    if (failing) throw std::runtime_error("image library unavailable");
    if (image.isNull() || width <= 0 || height <= 0) throw std::runtime_error("nothing to resize");

    // Qt's premultiplied ARGB32 is pixman's a8r8g8b8 on every byte order:
    // both store one native 32-bit word per pixel.
    QImage src = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QImage dst(width, height, QImage::Format_ARGB32_Premultiplied);
    if (src.isNull() || dst.isNull()) throw std::runtime_error("out of memory");
    dst.fill(Qt::transparent);

    ImagePtr s(pixman_image_create_bits(PIXMAN_a8r8g8b8, src.width(), src.height(),
                                        reinterpret_cast<std::uint32_t*>(src.bits()),
                                        static_cast<int>(src.bytesPerLine())));
    ImagePtr d(pixman_image_create_bits(PIXMAN_a8r8g8b8, width, height,
                                        reinterpret_cast<std::uint32_t*>(dst.bits()),
                                        static_cast<int>(dst.bytesPerLine())));
    if (!s || !d) throw std::runtime_error("pixman refused the images");

    const double sx = static_cast<double>(src.width()) / width;
    const double sy = static_cast<double>(src.height()) / height;
    pixman_transform_t t;
    pixman_transform_init_scale(&t, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy));
    if (!pixman_image_set_transform(s.get(), &t)) throw std::runtime_error("pixman refused the transform");

    // Point reconstruction with a Lanczos-3 sampling kernel widened by the
    // scale: the classic Lanczos reduction. Upscaling keeps the kernel at one
    // source pixel.
    int n_params = 0;
    pixman_fixed_t* params = pixman_filter_create_separable_convolution(
        &n_params, pixman_double_to_fixed(std::max(sx, 1.0)), pixman_double_to_fixed(std::max(sy, 1.0)),
        PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_LANCZOS3, PIXMAN_KERNEL_LANCZOS3, 4, 4);
    if (!params) throw std::runtime_error("pixman refused the filter");
    const bool filtered =
        pixman_image_set_filter(s.get(), PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, n_params);
    std::free(params);
    if (!filtered) throw std::runtime_error("pixman refused the filter");
    pixman_image_set_repeat(s.get(), PIXMAN_REPEAT_PAD);

    pixman_image_composite32(PIXMAN_OP_SRC, s.get(), nullptr, d.get(), 0, 0, 0, 0, 0, 0, width, height);

    // The kernel's negative lobes can push a colour channel above its alpha,
    // which is no valid premultiplied pixel; clamp so blending stays sane.
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(dst.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const QRgb px = row[x];
            const int a = qAlpha(px);
            row[x] = qRgba(std::min(qRed(px), a), std::min(qGreen(px), a), std::min(qBlue(px), a), a);
        }
    }
    return dst;
}

}  // namespace imagelib
