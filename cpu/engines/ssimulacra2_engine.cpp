// SSIMULACRA2 over a batch: per image, the linear-light pyramid and its XYB conversion in row
// bands on the pool, then one pooled task per scale and channel (blur, maps, norms), then the
// score. Every task writes its own slots, so results do not depend on the pool size.
#include "ssimulacra2_engine.h"

#include <algorithm>
#include <atomic>
#include <memory>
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
#include "ssimulacra2_transpose.h"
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
// Column-pass rows one group releases: L, and the first group's N - 1 warm-up rows before row 0
// or the last group's N - 1 rows after its input ends.
constexpr int VROWS = L + BLUR_RADIUS - 1;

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

// Scratch of one channel pipeline, in floats, for rows of `width` samples: the transposed group
// (two images, a product, the row pass's output), the row-pass ring of each signal, the XYB rows
// the maps read, the column state, the column pass's output rows of each signal, a zero row and a
// spare row.
std::size_t blur_scratch_floats(int width) {
    const std::size_t w = static_cast<std::size_t>(width);
    return 4 * w * L + SIGNALS * RING * w + 2 * RING * w + SIGNALS * 6 * w + SIGNALS * VROWS * w + 2 * w;
}

// Linear-light rows of a scale: the caller's images for the first scale (decoded as they are
// read), a stored pyramid level for the others. rows() gives the R, G, B rows of image i at row
// r, decoding into tmp (3 rows) where needed.
template <class T>
struct input_rows {
    const T* x;
    const T* y;
    int w;
    std::size_t plane;
    const float* lut;
    void rows(int i, int r, float* tmp, const float* out[3]) const {
        const T* base = (i == 0 ? x : y) + static_cast<std::size_t>(r) * w;
        for (int c = 0; c < 3; ++c) {
            const T* in = base + c * plane;
            float* o = tmp + static_cast<std::size_t>(c) * w;
            if constexpr (std::is_same_v<T, std::uint8_t>) {
                for (int q = 0; q < w; ++q) o[q] = lut[in[q]];
            } else {
                IQ_IVDEP
                for (int q = 0; q < w; ++q) o[q] = srgb_to_linear(to_float(in[q]));
            }
            out[c] = o;
        }
    }
};

struct level_rows {
    level lv;
    void rows(int i, int r, float*, const float* out[3]) const {
        for (int c = 0; c < 3; ++c) out[c] = lv.plane(3 * i + c) + static_cast<std::size_t>(r) * lv.w;
    }
};

// One XYB component of a row; only the cube roots the component needs are taken.
template <int C>
void xyb_row(const float* r, const float* g, const float* b, int w, float* out) {
    IQ_IVDEP
    for (int q = 0; q < w; ++q) {
        const float l = cube_root_add(opsin_mix(M00, M01, M02, r[q], g[q], b[q]), NEG_CBRT_BIAS);
        const float m = cube_root_add(opsin_mix(M10, M11, M12, r[q], g[q], b[q]), NEG_CBRT_BIAS);
        if constexpr (C == 0) {
            out[q] = positive_x(l, m);
        } else if constexpr (C == 1) {
            out[q] = positive_y(l, m);
        } else {
            const float s = cube_root_add(opsin_mix(M20, M21, M22, r[q], g[q], b[q]), NEG_CBRT_BIAS);
            out[q] = positive_b(l, m, s);
        }
    }
}

// Blur and maps of one channel of one scale: the row pass in groups of L rows feeds a ring of
// rows, and the column pass follows L rows behind, each finished row going straight to the maps.
// The caller writes each group's XYB rows (xyb_row) before run_group.
class channel_pipeline {
public:
    channel_pipeline(int w, int h, float* scratch) : w_(w), h_(h), ws_(static_cast<std::size_t>(w)) {
        ta_ = scratch;
        tb_ = ta_ + ws_ * L;
        sig_ = tb_ + ws_ * L;
        hout_ = sig_ + ws_ * L;
        ring_ = hout_ + ws_ * L;
        xyb_ = ring_ + SIGNALS * RING * ws_;
        float* state = xyb_ + 2 * RING * ws_;
        vout_ = state + SIGNALS * 6 * ws_;
        zero_row_ = vout_ + SIGNALS * VROWS * ws_;  // rows outside the image
        spare_row_ = zero_row_ + ws_;       // where their row-pass output goes
        std::fill(state, state + SIGNALS * 6 * ws_, 0.0f);
        std::fill(zero_row_, zero_row_ + ws_, 0.0f);
        for (int s = 0; s < SIGNALS; ++s) {
            for (int k = 0; k < 3; ++k) {
                cs_[s].y1[k] = state + (static_cast<std::size_t>(s) * 6 + k) * ws_;
                cs_[s].y2[k] = state + (static_cast<std::size_t>(s) * 6 + 3 + k) * ws_;
            }
        }
    }

    // Image i's (0 original, 1 distorted) XYB row r of this channel.
    float* xyb_row(int i, int r) { return xyb_ + (static_cast<std::size_t>(i) * RING + static_cast<std::size_t>(r % RING)) * ws_; }

    void run_group(int r0, int g) {
        const float* rows_a[L];
        const float* rows_b[L];
        for (int l = 0; l < L; ++l) {
            rows_a[l] = l < g ? xyb_row(0, r0 + l) : zero_row_;
            rows_b[l] = l < g ? xyb_row(1, r0 + l) : zero_row_;
        }
        rows_to_lanes(rows_a, w_, ta_);
        rows_to_lanes(rows_b, w_, tb_);
        for (int s = 0; s < SIGNALS; ++s) {
            const float* in = s == 0 ? ta_ : (s == 1 ? tb_ : sig_);
            if (s >= 2) {
                const float* p = s == 3 ? tb_ : ta_;
                const float* q = s == 2 ? ta_ : tb_;
                IQ_IVDEP
                for (std::size_t i = 0; i < ws_ * L; ++i) sig_[i] = p[i] * q[i];
            }
            blur_rows_transposed(in, w_, hout_);
            float* dst[L];
            for (int l = 0; l < L; ++l) dst[l] = l < g ? ring_row(s, r0 + l) : spare_row_;
            lanes_to_rows(hout_, w_, dst);
        }
        const int limit = r0 + g == h_ ? h_ - 1 : r0 + g - BLUR_RADIUS;
        const int first = vrow_, rows = limit - first + 1;
        if (rows <= 0) return;
        // Column pass of every ready row, strip by strip, then the maps row by row.
        for (int s = 0; s < SIGNALS; ++s) {
            const float* tops[VROWS];
            const float* bottoms[VROWS];
            float* outs[VROWS];
            for (int r = 0; r < rows; ++r) {
                const int n = first + r, top = n - BLUR_RADIUS - 1, bottom = n + BLUR_RADIUS - 1;
                tops[r] = top >= 0 ? ring_row(s, top) : zero_row_;
                bottoms[r] = bottom < h_ ? ring_row(s, bottom) : zero_row_;
                outs[r] = n >= 0 ? vout_row(s, n) : nullptr;
            }
            blur_column_rows(cs_[s], tops, bottoms, rows, w_, outs);
        }
        for (int n = std::max(first, 0); n <= limit; ++n) {
            add_map_row(xyb_row(0, n), xyb_row(1, n), vout_row(0, n), vout_row(1, n), vout_row(2, n), vout_row(3, n),
                        vout_row(4, n), w_, sums_);
        }
        vrow_ = limit + 1;
    }

    void norms(double out[2][3]) const {
        map_sums_to_norms(sums_, static_cast<double>(static_cast<std::size_t>(h_) * ws_), out);
    }

private:
    float* ring_row(int s, int r) { return ring_ + (static_cast<std::size_t>(s) * RING + static_cast<std::size_t>(r % RING)) * ws_; }
    float* vout_row(int s, int n) { return vout_ + (static_cast<std::size_t>(s) * VROWS + static_cast<std::size_t>(n % VROWS)) * ws_; }

    int w_, h_;
    std::size_t ws_;
    float *ta_, *tb_, *sig_, *hout_, *ring_, *xyb_, *vout_, *zero_row_, *spare_row_;
    column_state cs_[SIGNALS];
    map_sums sums_;
    int vrow_ = 1 - BLUR_RADIUS;
};

// One channel of one scale on its own: only the cube roots that channel needs. tmp: 3 rows.
template <int C, class Rows>
void channel_norms(const Rows& src, int w, int h, float* scratch, float* tmp, double norms[2][3]) {
    channel_pipeline pipe(w, h, scratch);
    for (int r0 = 0; r0 < h; r0 += L) {
        const int g = std::min(L, h - r0);
        for (int l = 0; l < g; ++l) {
            for (int i = 0; i < 2; ++i) {
                const float* rgb[3];
                src.rows(i, r0 + l, tmp, rgb);
                xyb_row<C>(rgb[0], rgb[1], rgb[2], w, pipe.xyb_row(i, r0 + l));
            }
        }
        pipe.run_group(r0, g);
    }
    pipe.norms(norms);
}

template <class Rows>
void channel_norms(int channel, const Rows& src, int w, int h, float* scratch, float* tmp, double norms[2][3]) {
    if (channel == 0) {
        channel_norms<0>(src, w, h, scratch, tmp, norms);
    } else if (channel == 1) {
        channel_norms<1>(src, w, h, scratch, tmp, norms);
    } else {
        channel_norms<2>(src, w, h, scratch, tmp, norms);
    }
}

// All three channels of one scale in one task: every sample decoded and converted once. The
// same rows reach the same pipelines as in three tasks, so the norms are the same bits.
template <class Rows>
void all_channel_norms(const Rows& src, int w, int h, float* const scratch[3], float* tmp, double norms[3][2][3]) {
    channel_pipeline p0(w, h, scratch[0]), p1(w, h, scratch[1]), p2(w, h, scratch[2]);
    for (int r0 = 0; r0 < h; r0 += L) {
        const int g = std::min(L, h - r0);
        for (int l = 0; l < g; ++l) {
            for (int i = 0; i < 2; ++i) {
                const float* rgb[3];
                src.rows(i, r0 + l, tmp, rgb);
                float* ox = p0.xyb_row(i, r0 + l);
                float* oy = p1.xyb_row(i, r0 + l);
                float* ob = p2.xyb_row(i, r0 + l);
                IQ_IVDEP
                for (int q = 0; q < w; ++q) {
                    const xyb_value v = linear_to_positive_xyb(rgb[0][q], rgb[1][q], rgb[2][q]);
                    ox[q] = v.x;
                    oy[q] = v.y;
                    ob[q] = v.b;
                }
            }
        }
        p0.run_group(r0, g);
        p1.run_group(r0, g);
        p2.run_group(r0, g);
    }
    p0.norms(norms[0]);
    p1.norms(norms[1]);
    p2.norms(norms[2]);
}

// The second scale straight from the caller's images: each sample decoded once, then averaged.
template <class T>
void first_downsample_rows(const input_rows<T>& in, int h, const level& to, int r0, int r1) {
    auto decode = [&](T v) {
        if constexpr (std::is_same_v<T, std::uint8_t>) {
            return in.lut[v];
        } else {
            return srgb_to_linear(to_float(v));
        }
    };
    const int w = in.w;
    for (int p = 0; p < 6; ++p) {
        const T* plane = (p < 3 ? in.x : in.y) + static_cast<std::size_t>(p % 3) * in.plane;
        float* out = to.plane(p);
        for (int r = r0; r < r1; ++r) {
            const T* row0 = plane + static_cast<std::size_t>(2 * r) * w;
            const T* row1 = plane + static_cast<std::size_t>(std::min(2 * r + 1, h - 1)) * w;
            float* o = out + static_cast<std::size_t>(r) * to.w;
            const int pairs = w / 2;
            IQ_IVDEP
            for (int q = 0; q < pairs; ++q) {
                o[q] = box_average(decode(row0[2 * q]), decode(row0[2 * q + 1]), decode(row1[2 * q]), decode(row1[2 * q + 1]));
            }
            if (to.w > pairs) {
                const float a = decode(row0[w - 1]), b = decode(row1[w - 1]);
                o[pairs] = box_average(a, a, b, b);
            }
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

// Scratch blocks of one kind of task, left uninitialised (every task writes what it reads, and
// clears its column state itself): at most `count` tasks hold one at a time.
class task_blocks {
public:
    task_blocks(int count, std::size_t floats)
        : count_(count),
          stride_((floats + 15) / 16 * 16),
          storage_(new float[static_cast<std::size_t>(count) * stride_ + 16]),
          busy_(new std::atomic<bool>[static_cast<std::size_t>(count)]) {
        for (int i = 0; i < count_; ++i) busy_[i].store(false, std::memory_order_relaxed);
        const auto address = reinterpret_cast<std::uintptr_t>(storage_.get());
        base_ = storage_.get() + (64 - address % 64) % 64 / sizeof(float);
    }
    int claim() {
        for (;;) {
            for (int i = 0; i < count_; ++i) {
                if (!busy_[i].load(std::memory_order_relaxed) && !busy_[i].exchange(true, std::memory_order_acquire)) return i;
            }
        }
    }
    void release(int i) { busy_[i].store(false, std::memory_order_release); }
    float* block(int i) { return base_ + static_cast<std::size_t>(i) * stride_; }

private:
    int count_;
    std::size_t stride_;
    std::unique_ptr<float[]> storage_;
    std::unique_ptr<std::atomic<bool>[]> busy_;
    float* base_ = nullptr;
};

// The norms of one channel of one scale into an image's 108 terms.
void store_norms(double* terms, int scale, int channel, const double norms[2][3]) {
    for (int k = 0; k < 2; ++k) {
        for (int m = 0; m < 3; ++m) terms[((channel * SSIMULACRA2_SCALES + scale) * 2 + k) * 3 + m] = norms[k][m];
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

    // Everything is allocated before any work: the pyramid below the first scale (the first is
    // read from the caller's images as it is needed), the blur tasks' scratch, the per-image
    // norms (the outputs are written only at the end).
    const int scales = scale_count(width, height);
    std::vector<level> levels;
    std::size_t pyramid = 0;
    {
        int w = width, h = height;
        for (int s = 0; s < scales; ++s) {
            levels.push_back({w, h, nullptr});
            if (s > 0) pyramid += level_floats(w, h);
            w = (w + 1) / 2;
            h = (h + 1) / 2;
        }
    }
    std::unique_ptr<float[]> pyramid_storage(new float[pyramid + 1]);
    {
        float* p = pyramid_storage.get();
        for (std::size_t s = 1; s < levels.size(); ++s) {
            levels[s].planes = p;
            p += level_floats(levels[s].w, levels[s].h);
        }
    }
    const int threads = pool_size();
    // The first scale is most of the work. With three threads or more its channels are three
    // tasks; with fewer, one task converts each sample once for all three (the same bits).
    const bool first_as_one = threads < 3;
    task_blocks first_blocks(3, blur_scratch_floats(width) + 3 * static_cast<std::size_t>(width));
    const int later_tasks = 3 * (scales - 1);
    const std::size_t later_width = scales > 1 ? static_cast<std::size_t>(levels[1].w) : 1;
    task_blocks later_blocks(std::max(1, std::min(threads, later_tasks)),
                             blur_scratch_floats(static_cast<int>(later_width)) + 3 * later_width);
    std::vector<double> all_terms(static_cast<std::size_t>(batch) * SSIMULACRA2_TERMS, 0.0);
    float lut[256];
    for (int v = 0; v < 256; ++v) lut[v] = srgb_to_linear(static_cast<float>(v) * INV_255);
    std::vector<std::vector<band_task>> down_bands;
    for (int s = 1; s < scales; ++s) down_bands.push_back(bands_of(levels, s, s + 1));

    bool ran = true;
    const std::size_t image_stride = static_cast<std::size_t>(image_samples);
    const std::size_t plane_stride = static_cast<std::size_t>(height) * width;
    dispatch_dtype(dtype, [&](auto tag) {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(tag)>>;
        for (int n = 0; n < batch && ran; ++n) {
            const input_rows<T> input{static_cast<const T*>(x) + static_cast<std::size_t>(n) * image_stride,
                                      static_cast<const T*>(y) + static_cast<std::size_t>(n) * image_stride, width,
                                      plane_stride, lut};
            for (int s = 1; s < scales && ran; ++s) {
                const std::vector<band_task>& down = down_bands[static_cast<std::size_t>(s - 1)];
                ran = parallel_for(static_cast<std::int64_t>(down.size()), [&](std::int64_t t) {
                    const band_task& bt = down[static_cast<std::size_t>(t)];
                    if (s == 1) {
                        first_downsample_rows(input, height, levels[1], bt.r0, bt.r1);
                    } else {
                        downsample_rows(levels[static_cast<std::size_t>(s - 1)], levels[static_cast<std::size_t>(s)], bt.r0, bt.r1);
                    }
                });
            }
            double* image_terms = all_terms.data() + static_cast<std::size_t>(n) * SSIMULACRA2_TERMS;
            // Task t is channel t % 3 of scale t / 3 (the largest scale first, so that the small
            // ones fill in beside it), or with first_as_one task 0 is the whole first scale.
            const int first_tasks = first_as_one ? 1 : 3;
            ran = ran && parallel_for(first_tasks + later_tasks, [&](std::int64_t t) {
                if (first_as_one && t == 0) {
                    float* blocks[3];
                    for (int c = 0; c < 3; ++c) blocks[c] = first_blocks.block(c);
                    double norms[3][2][3];
                    all_channel_norms(input, width, height, blocks, blocks[2] + blur_scratch_floats(width), norms);
                    for (int c = 0; c < 3; ++c) store_norms(image_terms, 0, c, norms[c]);
                    return;
                }
                const bool first = t < first_tasks;
                const int later = static_cast<int>(t) - first_tasks;
                const int s = first ? 0 : 1 + later / 3;
                const int c = first ? static_cast<int>(t) : later % 3;
                // First-scale channel c always has block c; the later tasks share their blocks.
                const int block = first ? c : later_blocks.claim();
                float* scratch = first ? first_blocks.block(block) : later_blocks.block(block);
                float* tmp = scratch + blur_scratch_floats(first ? width : static_cast<int>(later_width));
                double norms[2][3];
                if (first) {
                    channel_norms(c, input, width, height, scratch, tmp, norms);
                } else {
                    const level& lv = levels[static_cast<std::size_t>(s)];
                    channel_norms(c, level_rows{lv}, lv.w, lv.h, scratch, tmp, norms);
                    later_blocks.release(block);
                }
                store_norms(image_terms, s, c, norms);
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
