// Interleaved samples to planes; the only place where samples change type or get combined.
#include "plane_data.h"

#include "iq.h"

namespace iqm {

// Turns an interleaved image into planes stored one after another, and hands them to readers as an
// untyped pointer whose element type is told by dtype. to_planes settles dtype first, then fills
// the one matching vector, either by a weighted luma sum or by splitting the channels. Colour
// samples keep their own scale on the way; alpha alone is divided down to a fraction of the peak.
const void* plane_data::data() const {
    if (dtype == IQ_DTYPE_U8) return u8_view ? static_cast<const void*>(u8_view) : static_cast<const void*>(u8.data());
    return static_cast<const void*>(f32.data());
}

namespace {

template <class T>
double sample(const std::vector<T>& v, std::size_t i) {
    return static_cast<double>(v[i]);
}

template <class T>
void fill_luma(const std::vector<T>& src, std::size_t pixels, std::vector<float>& out) {
    out.resize(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
        out[i] = static_cast<float>(0.299 * sample(src, 3 * i) + 0.587 * sample(src, 3 * i + 1) +
                                    0.114 * sample(src, 3 * i + 2));
    }
}

template <class T, class U>
void deinterleave(const std::vector<T>& src, std::size_t pixels, int channels, std::vector<U>& out) {
    out.resize(pixels * static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        // Plane c starts at c * pixels. With 3 channels and 4 pixels, channel 1 of pixel 2 moves
        // from src[7] to out[6].
        U* dst = out.data() + static_cast<std::size_t>(c) * pixels;
        for (std::size_t i = 0; i < pixels; ++i)
            dst[i] = static_cast<U>(src[i * static_cast<std::size_t>(channels) + c]);
    }
}

}  // namespace

plane_data to_planes(const image& img, bool luma) {
    plane_data p;
    p.height = img.height;
    p.width = img.width;
    const std::size_t pixels = p.plane_size();
    // Done before the luma branch returns, so that a luma plane carries its alpha too.
    if (!img.alpha.empty()) {
        const float scale = 1.0f / static_cast<float>(img.max_value);
        p.alpha.resize(pixels);
        for (std::size_t i = 0; i < pixels; ++i) p.alpha[i] = static_cast<float>(img.alpha[i]) * scale;
    }
    // With luma, gray images become float too, so that gray and colour can be compared.
    p.dtype = luma || img.bits == 16 ? IQ_DTYPE_F32 : IQ_DTYPE_U8;
    if (luma && img.channels == 3) {
        p.planes = 1;
        if (img.bits == 8)
            fill_luma(img.samples8, pixels, p.f32);
        else
            fill_luma(img.samples16, pixels, p.f32);
        return p;
    }
    p.planes = img.channels;
    // dtype decides which vector data() reads, so an 8-bit gray image with luma set must go to f32
    // in the next branch.
    if (img.bits == 8 && p.dtype == IQ_DTYPE_U8)
        deinterleave(img.samples8, pixels, img.channels, p.u8);
    else if (img.bits == 8)
        deinterleave(img.samples8, pixels, img.channels, p.f32);
    else
        deinterleave(img.samples16, pixels, img.channels, p.f32);
    return p;
}

}  // namespace iqm
