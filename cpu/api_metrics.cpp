// Exports of the metric operations: pointer checks, then the engines, behind the C boundary.
#include <cmath>
#include <cstdint>

#include "api_guard.h"
#include "gmsd_engine.h"
#include "iq.h"
#include "ms_ssim_engine.h"
#include "pixel_reduce.h"
#include "ssim_engine.h"

namespace {

// Validates raw pointers and hands the work to the metric engines, turning whatever they throw
// into a status code. The pixel metric does more than forward: its sink receives per-image sums
// from the reduction and either writes one result per image at once or gathers a batch total that
// is finished after the reduction returns. Both routes share the same choice between a plain mean
// and decibels. The SSIM exports share one engine and differ in the outputs they ask of it.
bool decibels_wanted(double psnr_offset) { return psnr_offset < IQ_NO_DB || psnr_offset > IQ_NO_DB; }

// A mean of zero gives positive infinity, since log10(0) is negative infinity. With an offset of
// 48.13 and a mean of 100 the result is 48.13 - 20 = 28.13.
double to_decibels(double psnr_offset, double mean) { return psnr_offset - 10.0 * std::log10(mean); }

iq_status pixel_reduce(const void* x, const void* y, int dtype, std::int64_t batch,
                       std::int64_t elements, int op, double param, double psnr_offset,
                       int per_image, double* out) {
    if (x == nullptr || y == nullptr || out == nullptr) return IQ_ERR_ARGUMENT;
    if (const iq_status s = iq::check_pixel_call(dtype, batch, elements, op)) return s;

    // Means per image as the sums arrive, or the batch total added image by image in order.
    struct means_sink final : iq::pixel_sums_sink {
        bool per_image, db;
        double psnr_offset, r;
        double* out;
        double total = 0.0;
        // Here sums is indexed from the start of this delivery while out is indexed from the start
        // of the batch, hence first + i on one side only.
        void take(std::int64_t first, std::int64_t images, const double* sums) override {
            if (per_image) {
                for (std::int64_t i = 0; i < images; ++i) {
                    const double mean = sums[i] * r;
                    out[first + i] = db ? to_decibels(psnr_offset, mean) : mean;
                }
            } else {
                for (std::int64_t i = 0; i < images; ++i) total += sums[i];
            }
        }
    } sink;
    sink.per_image = per_image != 0;
    // A NaN offset fails both comparisons, so it yields plain means.
    sink.db = decibels_wanted(psnr_offset);
    sink.psnr_offset = psnr_offset;
    sink.r = 1.0 / static_cast<double>(elements);
    sink.out = out;
    const iq_status status = iq::pixel_sums(x, y, dtype, batch, elements, op, param, sink);
    // The batch result below is formed only from a complete total; a failed reduction leaves here
    // first.
    if (status != IQ_OK) return status;

    if (per_image == 0) {
        // Both counts are widened before multiplying, so the product cannot overflow 64-bit
        // integers. Decibels are taken of the batch mean, not averaged over images: sums of 30 and
        // 50 over 10 elements each give 80 / 20 = 4, and that 4 is converted once.
        const double mean = sink.total / (static_cast<double>(batch) * static_cast<double>(elements));
        out[0] = sink.db ? to_decibels(psnr_offset, mean) : mean;
    }
    return IQ_OK;
}

}  // namespace

extern "C" {

IQ_API iq_status iq_cpu_pixel_reduce(const void* x, const void* y, int dtype, int64_t batch,
                                     int64_t elements, int op, double param, double psnr_offset,
                                     int per_image, double* out) {
    return iq::guarded([&] {
        return pixel_reduce(x, y, dtype, batch, elements, op, param, psnr_offset, per_image, out);
    });
}

IQ_API iq_status iq_cpu_gmsd(const void* x, const void* y, int dtype, int batch, int channels,
                             int height, int width, double c, double e2, int downsample,
                             double* gms_mean, double* gmsd) {
    if (x == nullptr || y == nullptr || gms_mean == nullptr || gmsd == nullptr) return IQ_ERR_ARGUMENT;
    return iq::guarded([&] {
        return iq::gmsd_engine(x, y, dtype, batch, channels, height, width, c, e2, downsample,
                               gms_mean, gmsd);
    });
}

IQ_API iq_status iq_cpu_ssim(const void* x, const void* y, int dtype, int batch, int channels,
                             int height, int width, const float* window, int window_size,
                             double shift, double c1, double c2, float* map, double* out_ssim) {
    if (x == nullptr || y == nullptr || window == nullptr || out_ssim == nullptr) return IQ_ERR_ARGUMENT;
    return iq::guarded([&] {
        // The map pointer is passed on without a null check, unlike the other outputs. This form
        // asks for no separate cs result: the flag is false and its output null.
        return iq::ssim_engine(x, y, dtype, batch, channels, height, width, window, window_size,
                               shift, c1, c2, map, false, out_ssim, nullptr);
    });
}

IQ_API iq_status iq_cpu_ssim_cs(const void* x, const void* y, int dtype, int batch, int channels,
                                int height, int width, const float* window, int window_size,
                                double shift, double c1, double c2, double* out_ssim,
                                double* out_cs) {
    if (x == nullptr || y == nullptr || window == nullptr || out_ssim == nullptr || out_cs == nullptr) {
        return IQ_ERR_ARGUMENT;
    }
    return iq::guarded([&] {
        // The mirror of the plain SSIM call: no map, and the flag set together with a cs output
        // that was checked above.
        return iq::ssim_engine(x, y, dtype, batch, channels, height, width, window, window_size,
                               shift, c1, c2, nullptr, true, out_ssim, out_cs);
    });
}

IQ_API iq_status iq_cpu_ms_ssim(const void* x, const void* y, int dtype, int batch, int channels, int height,
                                int width, const float* window, int window_size, double shift, double c1,
                                double c2, const double* weights, int scales, double* out) {
    // Only the weights pointer is checked here; scales goes to the engine as given.
    if (x == nullptr || y == nullptr || window == nullptr || weights == nullptr || out == nullptr) {
        return IQ_ERR_ARGUMENT;
    }
    return iq::guarded([&] {
        return iq::ms_ssim_engine(x, y, dtype, batch, channels, height, width, window, window_size, shift, c1, c2,
                                  weights, scales, out);
    });
}

}  // extern "C"
