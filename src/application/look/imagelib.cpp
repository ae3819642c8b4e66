#include "imagelib.h"

#include <pixman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

namespace imagelib {

namespace {
bool failing = false;

struct ImageUnref {
    void operator()(pixman_image_t* i) const { pixman_image_unref(i); }
};
using ImagePtr = std::unique_ptr<pixman_image_t, ImageUnref>;

constexpr int PHASE_BITS = 4;

// pixman's Lanczos-3 taps along one axis for a reduction by `scale` (point
// reconstruction, the kernel widened by the scale; never narrower than one
// source pixel): `width` taps for each of the 2^PHASE_BITS phases.
std::vector<pixman_fixed_t> lanczos_taps(double scale, int& width) {
    // The other axis asks for point reconstruction with a one-pixel box at
    // scale 1, which pixman turns into the single tap 1.0; its generator
    // cannot make a point-by-point kernel (that would be zero taps wide).
    int n = 0;
    pixman_fixed_t* params = pixman_filter_create_separable_convolution(
        &n, pixman_double_to_fixed(std::max(scale, 1.0)), pixman_fixed_1, PIXMAN_KERNEL_IMPULSE,
        PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_LANCZOS3, PIXMAN_KERNEL_BOX, PHASE_BITS, 0);
    if (!params) throw std::runtime_error("pixman refused the filter");
    width = pixman_fixed_to_int(params[0]);
    const int count = width << PHASE_BITS;
    std::vector<pixman_fixed_t> taps;
    if (width > 0 && n >= 4 + count) taps.assign(params + 4, params + 4 + count);
    std::free(params);
    if (taps.empty()) throw std::runtime_error("pixman refused the filter");
    return taps;
}

// Where one axis of pixman's separable convolution reads, for every output
// pixel: the first source pixel under the kernel and the taps of its phase.
// pixman puts the centre of output pixel i at i x step + step / 2 in 16.16
// fixed point (step truncated, the half rounded), moves it to the middle of
// its phase, and starts the kernel half its width to the left of that.
struct Axis {
    int taps_wide = 0;
    std::vector<pixman_fixed_t> taps;  // taps_wide for each phase
    std::vector<int> first;            // per output pixel
    std::vector<int> phase;            // per output pixel
};

Axis axis_plan(int src_len, int dst_len) {
    Axis a;
    const double scale = static_cast<double>(src_len) / dst_len;
    a.taps = lanczos_taps(scale, a.taps_wide);
    const pixman_fixed_t step = pixman_double_to_fixed(scale);
    const int shift = 16 - PHASE_BITS;
    const pixman_fixed_t off = ((a.taps_wide << 16) - pixman_fixed_1) >> 1;
    auto v = static_cast<pixman_fixed_t>((static_cast<std::int64_t>(step) * 0x8000 + 0x8000) >> 16);
    a.first.resize(dst_len);
    a.phase.resize(dst_len);
    for (int i = 0; i < dst_len; ++i, v += step) {
        const pixman_fixed_t x = ((v >> shift) << shift) + ((1 << shift) >> 1);
        a.phase[i] = (x & 0xffff) >> shift;
        a.first[i] = pixman_fixed_to_int(x - pixman_fixed_e - off);
    }
    return a;
}

// Two channels of a pixel, in memory order. Doubles hold every product and
// sum of 8-bit levels and 16.16 taps exactly, and multiply two at a time in
// one register on any x86-64 (32-bit integers need SSE4.1 for that).
typedef double Pair __attribute__((vector_size(16)));
struct Channels {
    Pair lo, hi;
};

// A sum of 16.16 weighted levels back to a level, as pixman rounds and clips it.
inline std::uint8_t level(int sum) {
    return static_cast<std::uint8_t>(std::clamp((sum + 0x8000) >> 16, 0, 0xff));
}

// The same arithmetic as pixman's pass, without its per-tap fetching: the
// kernel's place and taps are worked out once per output column or row,
// and edges repeat their last pixel (pixman's PAD). Each channel is summed
// on its own, so the bytes of a pixel can be read and written in memory
// order whatever the byte order.
QImage resize_axis(const QImage& src, int width, int height, bool horizontal) {
    QImage dst(width, height, QImage::Format_ARGB32_Premultiplied);
    if (dst.isNull()) throw std::runtime_error("out of memory");
    const int src_len = horizontal ? src.width() : src.height();
    const Axis a = axis_plan(src_len, horizontal ? width : height);
    const int n = a.taps_wide;
    if (horizontal) {
        // Each row as channel values, padded with the edge pixels as
        // far as any kernel reaches, so that no tap needs a test; the four
        // channels of a pixel are summed side by side.
        const auto [lo, hi] = std::minmax_element(a.first.begin(), a.first.end());
        const int pad = std::max(0, -*lo);
        const int stride = pad + std::max(src_len, *hi + n);
        std::vector<Channels> row(static_cast<std::size_t>(stride));
        std::vector<Pair> taps(a.taps.size());
        for (std::size_t i = 0; i < taps.size(); ++i)
            taps[i] = Pair{1.0, 1.0} * static_cast<double>(a.taps[i]);
        for (int y = 0; y < height; ++y) {
            const auto* in = src.constScanLine(y);
            for (int x = 0; x < stride; ++x) {
                const auto* p = in + static_cast<std::ptrdiff_t>(std::clamp(x - pad, 0, src_len - 1)) * 4;
                row[x] = {Pair{static_cast<double>(p[0]), static_cast<double>(p[1])},
                          Pair{static_cast<double>(p[2]), static_cast<double>(p[3])}};
            }
            auto* out = dst.scanLine(y);
            for (int x = 0; x < width; ++x) {
                const Pair* t = taps.data() + static_cast<std::size_t>(a.phase[x]) * n;
                const Channels* p = row.data() + a.first[x] + pad;
                Pair lo = {0, 0}, hi = {0, 0};
                for (int k = 0; k < n; ++k) {
                    lo += p[k].lo * t[k];
                    hi += p[k].hi * t[k];
                }
                std::uint8_t* o = out + static_cast<std::ptrdiff_t>(x) * 4;
                o[0] = level(static_cast<int>(lo[0]));
                o[1] = level(static_cast<int>(lo[1]));
                o[2] = level(static_cast<int>(hi[0]));
                o[3] = level(static_cast<int>(hi[1]));
            }
        }
        return dst;
    }
    // Down: whole rows at a time, so every read runs along memory.
    const int count = width * 4;
    std::vector<int> sums(static_cast<std::size_t>(count));
    for (int y = 0; y < height; ++y) {
        std::fill(sums.begin(), sums.end(), 0);
        const pixman_fixed_t* t = a.taps.data() + static_cast<std::size_t>(a.phase[y]) * n;
        for (int k = 0; k < n; ++k) {
            const int f = t[k];
            if (f == 0) continue;
            const auto* in = src.constScanLine(std::clamp(a.first[y] + k, 0, src_len - 1));
            int* s = sums.data();
            for (int i = 0; i < count; ++i) s[i] += in[i] * f;
        }
        auto* out = dst.scanLine(y);
        for (int i = 0; i < count; ++i) out[i] = level(sums[i]);
    }
    return dst;
}

// The same pass through pixman's compositing: Lanczos-3 along the axis, the
// identity (one tap of 1.0, one phase) along the other.
QImage resize_axis_pixman(const QImage& src, int width, int height, bool horizontal) {
    QImage dst(width, height, QImage::Format_ARGB32_Premultiplied);
    if (dst.isNull()) throw std::runtime_error("out of memory");
    dst.fill(Qt::transparent);  // defined, should pixman decline to draw
    const double sx = static_cast<double>(src.width()) / width;
    const double sy = static_cast<double>(src.height()) / height;
    int taps_wide = 0;
    const std::vector<pixman_fixed_t> taps = lanczos_taps(horizontal ? sx : sy, taps_wide);

    // The kernel's width and height, the phase bits of each axis, then the
    // taps of every x phase, then those of every y phase.
    std::vector<pixman_fixed_t> params;
    if (horizontal) {
        params = {pixman_int_to_fixed(taps_wide), pixman_int_to_fixed(1), pixman_int_to_fixed(PHASE_BITS),
                  pixman_int_to_fixed(0)};
        params.insert(params.end(), taps.begin(), taps.end());
        params.push_back(pixman_fixed_1);
    } else {
        params = {pixman_int_to_fixed(1), pixman_int_to_fixed(taps_wide), pixman_int_to_fixed(0),
                  pixman_int_to_fixed(PHASE_BITS), pixman_fixed_1};
        params.insert(params.end(), taps.begin(), taps.end());
    }

    // Qt's premultiplied ARGB32 is pixman's a8r8g8b8 on every byte order:
    // both store one native 32-bit word per pixel. pixman only reads src.
    auto* src_bits = const_cast<std::uint32_t*>(reinterpret_cast<const std::uint32_t*>(src.constBits()));
    ImagePtr s(pixman_image_create_bits(PIXMAN_a8r8g8b8, src.width(), src.height(), src_bits,
                                        static_cast<int>(src.bytesPerLine())));
    ImagePtr d(pixman_image_create_bits(PIXMAN_a8r8g8b8, width, height,
                                        reinterpret_cast<std::uint32_t*>(dst.bits()),
                                        static_cast<int>(dst.bytesPerLine())));
    if (!s || !d) throw std::runtime_error("pixman refused the images");

    pixman_transform_t t;
    pixman_transform_init_scale(&t, pixman_double_to_fixed(horizontal ? sx : 1.0),
                                pixman_double_to_fixed(horizontal ? 1.0 : sy));
    if (!pixman_image_set_transform(s.get(), &t)) throw std::runtime_error("pixman refused the transform");
    if (!pixman_image_set_filter(s.get(), PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params.data(),
                                 static_cast<int>(params.size())))
        throw std::runtime_error("pixman refused the filter");
    pixman_image_set_repeat(s.get(), PIXMAN_REPEAT_PAD);
    pixman_image_composite32(PIXMAN_OP_SRC, s.get(), nullptr, d.get(), 0, 0, 0, 0, 0, 0, width, height);
    return dst;
}

}  // namespace

bool available() { return !failing; }
void set_failing_for_testing(bool f) { failing = f; }

namespace {
using Pass = QImage (*)(const QImage&, int, int, bool);

QImage resize_channels(const QImage& image, int width, int height, Pass pass) {
    if (failing) throw std::runtime_error("image library unavailable");
    if (image.isNull() || width <= 0 || height <= 0) throw std::runtime_error("nothing to resize");

    const QImage src = image.format() == QImage::Format_ARGB32_Premultiplied
                           ? image
                           : image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (src.isNull()) throw std::runtime_error("out of memory");
    // The 2-D Lanczos-3 kernel is the product of two 1-D ones, so it is
    // applied as two passes, across then down: 2 x 6s taps per output pixel
    // instead of the (6s)^2 pixman spends on the product in one pass. An
    // axis that keeps its size needs no pass (its kernel is the identity),
    // and pixman must not get one: without a transform it sums the taps
    // unsigned and turns a negative lobe into a full 255.
    // The pass across stores 8 bits: a lobe that rings below 0 or above 255
    // there is cut off before the pass down (callers code their data).
    const QImage across = src.width() == width ? src : pass(src, width, src.height(), true);
    return across.height() == height ? across : pass(across, width, height, false);
}
}  // namespace

QImage lanczos_resize_channels(const QImage& image, int width, int height) {
    return resize_channels(image, width, height, resize_axis);
}

QImage lanczos_resize_channels_pixman(const QImage& image, int width, int height) {
    return resize_channels(image, width, height, resize_axis_pixman);
}

namespace {
// A function of a byte, looked up.
using Table = std::array<std::uint8_t, 256>;
template <typename F>
Table table(F f) {
    Table t{};
    for (int v = 0; v < 256; ++v) t[v] = static_cast<std::uint8_t>(f(v));
    return t;
}

QImage resize_coded(const QImage& image, int width, int height, Pass pass) {
    if (failing) throw std::runtime_error("image library unavailable");
    if (image.isNull() || width <= 0 || height <= 0) throw std::runtime_error("nothing to resize");
    QImage coded = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (coded.isNull()) throw std::runtime_error("out of memory");
    if (coded.size() == QSize(width, height)) return coded;  // nothing to filter
    // Coded, the lobes next to hard edges survive the 8-bit store between
    // the passes instead of being cut off there.
    // Every channel is coded on its own, so the bytes are coded in place.
    static const Table code = table([](int v) { return code_level(v); });
    for (int y = 0; y < coded.height(); ++y) {
        std::uint8_t* row = coded.scanLine(y);
        for (qsizetype i = 0, end = static_cast<qsizetype>(coded.width()) * 4; i < end; ++i)
            row[i] = code[row[i]];
    }
    QImage dst = resize_channels(coded, width, height, pass);
    static const Table decoded = table([](int v) { return level_within(v, 255); });
    // Back to levels. The negative lobes can push a colour channel above
    // its alpha, which is no valid premultiplied pixel; clamp so blending
    // stays sane.
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(dst.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const QRgb px = row[x];
            // level_within(c, a) is the level of c kept to at most a.
            const int a = decoded[qAlpha(px)];
            row[x] = qRgba(std::min<int>(decoded[qRed(px)], a), std::min<int>(decoded[qGreen(px)], a),
                           std::min<int>(decoded[qBlue(px)], a), a);
        }
    }
    return dst;
}

}  // namespace

QImage lanczos_resize(const QImage& image, int width, int height) {
    return resize_coded(image, width, height, resize_axis);
}

QImage lanczos_resize_pixman(const QImage& image, int width, int height) {
    return resize_coded(image, width, height, resize_axis_pixman);
}

}  // namespace imagelib
