// SSIMULACRA2 over a batch: per image, the linear-light pyramid and its XYB conversion in row
// bands on the pool, then one pooled task per scale and channel (blur, maps, norms), then the
// score. Every task writes its own slots, so results do not depend on the pool size.
#include "ssimulacra2_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "loop_hints.h"
#include "sample_types.h"
#include "scratch_blocks.h"
#include "ssimulacra2_blur.h"
#include "ssimulacra2_color.h"
#include "ssimulacra2_maps.h"
#include "thread_pool.h"

namespace iq {
namespace s2 {
namespace {

constexpr int L = ROW_LANES;
// Rows of row-pass output kept for the column pass: a group of L rows ahead of the column pass
// plus the N + 1 rows above and N - 1 below its current row.
constexpr int RING = 32;
static_assert(RING >= L + 2 * BLUR_RADIUS, "ring holds the rows the column pass reads");
// Rows per task of the per-pixel stages.
constexpr int BAND_ROWS = 16;
constexpr int SIGNALS = 5;  // mu1, mu2, sigma11, sigma22, sigma12 before the blur: a, b, aa, bb, ab

constexpr double WEIGHTS[SSIMULACRA2_TERMS] = {
    0.0, 0.0007376606707406586, 0.0, 0.0, 0.0007793481682867309, 0.0, 0.0, 0.0004371155730107379, 0.0,
    1.1041726426657346, 0.00066284834129271, 0.00015231632783718752, 0.0, 0.0016406437456599754, 0.0,
    1.8422455520539298, 11.441172603757666, 0.0, 0.0007989109436015163, 0.000176816438078653, 0.0,
    1.8787594979546387, 10.94906990605142, 0.0, 0.0007289346991508072, 0.9677937080626833, 0.0,
    0.00014003424285435884, 0.9981766977854967, 0.00031949755934435053, 0.0004550992113792063, 0.0, 0.0,
    0.0013648766163243398, 0.0, 0.0, 0.0, 0.0, 0.0, 7.466890328078848, 0.0, 17.445833984131262,
    0.0006235601634041466, 0.0, 0.0, 6.683678146179332, 0.00037724407979611296, 1.027889937768264,
    225.20515300849274, 0.0, 0.0, 19.213238186143016, 0.0011401524586618361, 0.001237755635509985,
    176.39317598450694, 0.0, 0.0, 24.43300999870476, 0.28520802612117757, 0.0004485436923833408, 0.0, 0.0,
    0.0, 34.77906344483772, 44.835625328877896, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
    0.0008680556573291698, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0005313191874358747, 0.0, 0.00016533814161379112,
    0.0, 0.0, 0.0, 0.0, 0.0, 0.0004179171803251336, 0.0017290828234722833, 0.0, 0.0020827005846636437,
    0.0, 0.0, 8.826982764996862, 23.19243343998926, 0.0, 95.1080498811086, 0.9863978034400682,
    0.9834382792465353, 0.0012286405048278493, 171.2667255897307, 0.9807858872435379, 0.0, 0.0, 0.0,
    0.0005130064588990679, 0.0, 0.00010854057858411537};

// One scale of the pyramid: six planes (image x's R, G, B, then image y's), linear light until
// the XYB stage converts them in place.
struct level {
    int w, h;
    float* planes;
    float* plane(int i) const { return planes + static_cast<std::size_t>(i) * w * h; }
};

std::size_t level_floats(int w, int h) { return 6u * static_cast<std::size_t>(w) * static_cast<std::size_t>(h); }

// Scratch of one blur task, in floats, for rows of `width` samples.
std::size_t blur_scratch_floats(int width) {
    const std::size_t w = static_cast<std::size_t>(width);
    return 4 * w * L + SIGNALS * RING * w + SIGNALS * 6 * w + SIGNALS * w;
}

// Blur and maps of one channel of one scale: the row pass in groups of L rows feeds a ring of
// rows, and the column pass follows L rows behind, each finished row going straight to the maps.
void channel_norms(const level& lv, int channel, float* scratch, double norms[2][3]) {
    const int w = lv.w, h = lv.h;
    const std::size_t ws = static_cast<std::size_t>(w);
    const float* a = lv.plane(channel);
    const float* b = lv.plane(3 + channel);
    float* ta = scratch;
    float* tb = ta + ws * L;
    float* sig = tb + ws * L;
    float* hout = sig + ws * L;
    float* ring = hout + ws * L;
    float* state = ring + SIGNALS * RING * ws;
    float* vout = state + SIGNALS * 6 * ws;
    std::fill(state, state + SIGNALS * 6 * ws, 0.0f);
    column_state cs[SIGNALS];
    for (int s = 0; s < SIGNALS; ++s) {
        for (int k = 0; k < 3; ++k) {
            cs[s].y1[k] = state + (static_cast<std::size_t>(s) * 6 + k) * ws;
            cs[s].y2[k] = state + (static_cast<std::size_t>(s) * 6 + 3 + k) * ws;
        }
    }
    auto ring_row = [&](int s, int r) { return ring + (static_cast<std::size_t>(s) * RING + static_cast<std::size_t>(r % RING)) * ws; };

    map_sums sums;
    int vrow = 1 - BLUR_RADIUS;
    for (int r0 = 0; r0 < h; r0 += L) {
        const int g = std::min(L, h - r0);
        for (int x = 0; x < w; ++x) {
            for (int l = 0; l < L; ++l) {
                const bool in = l < g;
                ta[static_cast<std::size_t>(x) * L + l] = in ? a[static_cast<std::size_t>(r0 + l) * ws + x] : 0.0f;
                tb[static_cast<std::size_t>(x) * L + l] = in ? b[static_cast<std::size_t>(r0 + l) * ws + x] : 0.0f;
            }
        }
        for (int s = 0; s < SIGNALS; ++s) {
            const float* src = s == 0 ? ta : (s == 1 ? tb : sig);
            if (s >= 2) {
                const float* p = s == 3 ? tb : ta;
                const float* q = s == 2 ? ta : tb;
                for (std::size_t i = 0; i < ws * L; ++i) sig[i] = p[i] * q[i];
            }
            blur_rows_transposed(src, w, hout);
            for (int l = 0; l < g; ++l) {
                float* dst = ring_row(s, r0 + l);
                for (int x = 0; x < w; ++x) dst[x] = hout[static_cast<std::size_t>(x) * L + l];
            }
        }
        const int limit = r0 + g == h ? h - 1 : r0 + g - BLUR_RADIUS;
        for (; vrow <= limit; ++vrow) {
            const int top = vrow - BLUR_RADIUS - 1, bottom = vrow + BLUR_RADIUS - 1;
            for (int s = 0; s < SIGNALS; ++s) {
                blur_column_step(cs[s], top >= 0 ? ring_row(s, top) : nullptr,
                                 bottom < h ? ring_row(s, bottom) : nullptr, w,
                                 vrow >= 0 ? vout + static_cast<std::size_t>(s) * ws : nullptr);
            }
            if (vrow >= 0) {
                const std::size_t off = static_cast<std::size_t>(vrow) * ws;
                add_map_row(a + off, b + off, vout, vout + ws, vout + 2 * ws, vout + 3 * ws, vout + 4 * ws, w, sums);
            }
        }
    }
    map_sums_to_norms(sums, static_cast<double>(static_cast<std::size_t>(h) * ws), norms);
}

template <class T>
void decode_rows(const T* src, int w, int r0, int r1, const float* lut, float* dst) {
    for (int r = r0; r < r1; ++r) {
        const T* in = src + static_cast<std::size_t>(r) * w;
        float* out = dst + static_cast<std::size_t>(r) * w;
        if constexpr (std::is_same_v<T, std::uint8_t>) {
            for (int x = 0; x < w; ++x) out[x] = lut[in[x]];
        } else {
            IQ_IVDEP
            for (int x = 0; x < w; ++x) out[x] = srgb_to_linear(to_float(in[x]));
        }
    }
}

void downsample_rows(const level& from, const level& to, int r0, int r1) {
    for (int p = 0; p < 6; ++p) {
        const float* in = from.plane(p);
        float* out = to.plane(p);
        for (int r = r0; r < r1; ++r) {
            const float* row0 = in + static_cast<std::size_t>(2 * r) * from.w;
            const float* row1 = in + static_cast<std::size_t>(std::min(2 * r + 1, from.h - 1)) * from.w;
            float* o = out + static_cast<std::size_t>(r) * to.w;
            const int pairs = from.w / 2;
            for (int x = 0; x < pairs; ++x) o[x] = box_average(row0[2 * x], row0[2 * x + 1], row1[2 * x], row1[2 * x + 1]);
            if (to.w > pairs) {
                const int last = from.w - 1;
                o[pairs] = box_average(row0[last], row0[last], row1[last], row1[last]);
            }
        }
    }
}

void xyb_rows(const level& lv, int r0, int r1) {
    for (int img = 0; img < 2; ++img) {
        float* r = lv.plane(3 * img);
        float* g = lv.plane(3 * img + 1);
        float* b = lv.plane(3 * img + 2);
        const std::size_t begin = static_cast<std::size_t>(r0) * lv.w, end = static_cast<std::size_t>(r1) * lv.w;
        IQ_IVDEP
        for (std::size_t i = begin; i < end; ++i) {
            const xyb_value v = linear_to_positive_xyb(r[i], g[i], b[i]);
            r[i] = v.x;
            g[i] = v.y;
            b[i] = v.b;
        }
    }
}

struct band_task {
    int level;
    int r0, r1;
};

std::vector<band_task> bands_of(const std::vector<level>& levels, int first, int last) {
    std::vector<band_task> tasks;
    for (int s = first; s < last; ++s) {
        for (int r = 0; r < levels[static_cast<std::size_t>(s)].h; r += BAND_ROWS) {
            tasks.push_back({s, r, std::min(r + BAND_ROWS, levels[static_cast<std::size_t>(s)].h)});
        }
    }
    return tasks;
}

// Largest sample count whose byte offsets stay representable for every element type.
constexpr std::int64_t MAX_SAMPLES = std::numeric_limits<std::int64_t>::max() / 64;

}  // namespace

int scale_count(int width, int height) {
    int scales = 1;
    while (scales < SSIMULACRA2_SCALES && width >= SSIMULACRA2_MIN_SIZE && height >= SSIMULACRA2_MIN_SIZE) {
        width = (width + 1) / 2;
        height = (height + 1) / 2;
        ++scales;
    }
    return scales;
}

double score_from_terms(const double* terms, int scales) {
    double sum = 0.0;
    int i = 0;
    for (int c = 0; c < 3; ++c) {
        for (int s = 0; s < scales; ++s) {
            for (int t = 0; t < 6; ++t) sum += WEIGHTS[i++] * std::fabs(terms[(c * SSIMULACRA2_SCALES + s) * 6 + t]);
        }
    }
    sum = sum * 0.9562382616834844;
    sum = 2.326765642916932 * sum - 0.020884521182843837 * sum * sum + 6.248496625763138e-05 * sum * sum * sum;
    return sum > 0 ? 100.0 - 10.0 * std::pow(sum, 0.6276336467831387) : 100.0;
}

}  // namespace s2

iq_status ssimulacra2_engine(const void* x, const void* y, int dtype, int batch, int height,
                             int width, double* scores, double* terms) {
    using namespace s2;
    if (batch < 1 || height < SSIMULACRA2_MIN_SIZE || width < SSIMULACRA2_MIN_SIZE) return IQ_ERR_SHAPE;
    const std::int64_t image_samples = 3 * static_cast<std::int64_t>(height) * width;
    if (image_samples > MAX_SAMPLES / batch) return IQ_ERR_SHAPE;
    static_cast<void>(pool_size());
    if (!known_dtype(dtype)) return IQ_ERR_DTYPE;

    // Everything is allocated before any work: the pyramid of one image pair, the blur tasks'
    // scratch, the per-image norms and scores (written to the caller only at the end).
    const int scales = scale_count(width, height);
    std::vector<level> levels;
    std::size_t pyramid = 0;
    {
        int w = width, h = height;
        for (int s = 0; s < scales; ++s) {
            levels.push_back({w, h, nullptr});
            pyramid += level_floats(w, h);
            w = (w + 1) / 2;
            h = (h + 1) / 2;
        }
    }
    std::vector<float> pyramid_storage(pyramid);
    {
        float* p = pyramid_storage.data();
        for (level& lv : levels) {
            lv.planes = p;
            p += level_floats(lv.w, lv.h);
        }
    }
    const int blur_tasks = 3 * scales;
    const int blocks = std::min(pool_size(), blur_tasks);
    scratch_blocks scratch(blocks, blur_scratch_floats(width));
    std::vector<double> all_terms(static_cast<std::size_t>(batch) * SSIMULACRA2_TERMS, 0.0);
    float lut[256];
    for (int v = 0; v < 256; ++v) lut[v] = srgb_to_linear(static_cast<float>(v) * INV_255);

    const std::vector<band_task> decode_bands = bands_of(levels, 0, 1);
    const std::vector<band_task> xyb_bands = bands_of(levels, 0, scales);

    bool ran = true;
    const std::size_t image_stride = static_cast<std::size_t>(image_samples);
    const std::size_t plane_stride = static_cast<std::size_t>(height) * width;
    dispatch_dtype(dtype, [&](auto tag) {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(tag)>>;
        const T* xs = static_cast<const T*>(x);
        const T* ys = static_cast<const T*>(y);
        for (int n = 0; n < batch && ran; ++n) {
            const level& top = levels[0];
            ran = ran && parallel_for(static_cast<std::int64_t>(decode_bands.size()), [&](std::int64_t t) {
                const band_task& bt = decode_bands[static_cast<std::size_t>(t)];
                for (int p = 0; p < 6; ++p) {
                    const T* src = (p < 3 ? xs : ys) + static_cast<std::size_t>(n) * image_stride +
                                   static_cast<std::size_t>(p % 3) * plane_stride;
                    decode_rows(src, width, bt.r0, bt.r1, lut, top.plane(p));
                }
            });
            for (int s = 1; s < scales && ran; ++s) {
                const std::vector<band_task> down = bands_of(levels, s, s + 1);
                ran = parallel_for(static_cast<std::int64_t>(down.size()), [&](std::int64_t t) {
                    const band_task& bt = down[static_cast<std::size_t>(t)];
                    downsample_rows(levels[static_cast<std::size_t>(s - 1)], levels[static_cast<std::size_t>(s)], bt.r0, bt.r1);
                });
            }
            ran = ran && parallel_for(static_cast<std::int64_t>(xyb_bands.size()), [&](std::int64_t t) {
                const band_task& bt = xyb_bands[static_cast<std::size_t>(t)];
                xyb_rows(levels[static_cast<std::size_t>(bt.level)], bt.r0, bt.r1);
            });
            double* image_terms = all_terms.data() + static_cast<std::size_t>(n) * SSIMULACRA2_TERMS;
            // Task t is channel t % 3 of scale t / 3: the largest scales first, so that the small
            // ones fill in at the end.
            ran = ran && parallel_for(blur_tasks, [&](std::int64_t t) {
                const int s = static_cast<int>(t / 3), c = static_cast<int>(t % 3);
                const int block = scratch.claim();
                double norms[2][3];
                channel_norms(levels[static_cast<std::size_t>(s)], c, scratch.block(block), norms);
                scratch.release(block);
                for (int k = 0; k < 2; ++k) {
                    for (int m = 0; m < 3; ++m) image_terms[((c * SSIMULACRA2_SCALES + s) * 2 + k) * 3 + m] = norms[k][m];
                }
            });
        }
    });
    if (!ran) return IQ_ERR_INTERNAL;

    for (int n = 0; n < batch; ++n) {
        const double* t = all_terms.data() + static_cast<std::size_t>(n) * SSIMULACRA2_TERMS;
        scores[n] = score_from_terms(t, scales);
        if (terms != nullptr) std::copy(t, t + SSIMULACRA2_TERMS, terms + static_cast<std::size_t>(n) * SSIMULACRA2_TERMS);
    }
    return IQ_OK;
}

}  // namespace iq
