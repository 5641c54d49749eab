// SSIMULACRA2 over a batch: per image, the first scale's channels as pooled tasks (or one task on
// small pools) beside one task that streams the lower scales, each channel's blur and maps fed
// row group by row group; then the score. Every task writes its own slots and every pipeline sees
// the same rows in the same order, so results do not depend on the pool size.
#include "ssimulacra2_engine.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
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
// Scratch that images of a batch running side by side may take together.
constexpr std::size_t BATCH_SCRATCH_BYTES = std::size_t{32} << 20;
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

// The size of one scale.
struct level {
    int w, h;
};

// Scratch of one channel pipeline, in floats, for rows of `width` samples: the transposed group
// (two images, a product, the row pass's output), the row-pass ring of each signal, the XYB rows
// the maps read, the column state, the column pass's output rows of each signal, a zero row and a
// spare row.
std::size_t blur_scratch_floats(int width) {
    const std::size_t w = static_cast<std::size_t>(width);
    return 4 * w * L + SIGNALS * RING * w + 2 * RING * w + SIGNALS * 6 * w + SIGNALS * VROWS * w + 2 * w;
}

// The caller's images as linear-light rows, decoded as they are read: rows() gives the R, G, B
// rows of image i at row r, decoded into tmp (3 rows).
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

// The norms of one channel of one scale into an image's 108 terms.
void store_norms(double* terms, int scale, int channel, const double norms[2][3]) {
    for (int k = 0; k < 2; ++k) {
        for (int m = 0; m < 3; ++m) terms[((channel * SSIMULACRA2_SCALES + scale) * 2 + k) * 3 + m] = norms[k][m];
    }
}

// Linear rows to XYB rows of all three channels of both images.
inline void xyb_rows_all(const float* const rgb[2][3], int w, float* const out[2][3]) {
    for (int i = 0; i < 2; ++i) {
        const float* r = rgb[i][0];
        const float* g = rgb[i][1];
        const float* b = rgb[i][2];
        float* ox = out[i][0];
        float* oy = out[i][1];
        float* ob = out[i][2];
        IQ_IVDEP
        for (int q = 0; q < w; ++q) {
            const xyb_value v = linear_to_positive_xyb(r[q], g[q], b[q]);
            ox[q] = v.x;
            oy[q] = v.y;
            ob[q] = v.b;
        }
    }
}

// The scales below the first in one task, streamed: each row of scale s is averaged from two of
// scale s - 1 (the first two rows of the caller's images, decoded as read) as soon as they exist,
// converted to XYB for the scale's three channel pipelines, and kept only until the next scale
// has used it. Nothing of the pyramid is stored whole.
std::size_t lower_scale_floats(int w) {
    const std::size_t ws = static_cast<std::size_t>(w);
    return 3 * blur_scratch_floats(w) + 2 * 6 * ws;  // pipelines, the last two linear rows
}
std::size_t lower_levels_floats(const std::vector<level>& levels) {
    std::size_t n = 12 * static_cast<std::size_t>(levels[0].w);  // four decoded input rows of 3 planes
    for (std::size_t s = 1; s < levels.size(); ++s) n += lower_scale_floats(levels[s].w);
    return n;
}

template <class T>
void lower_levels_norms(const input_rows<T>& in, const std::vector<level>& levels, float* storage, double* terms) {
    struct scale_stream {
        int w = 0, h = 0;
        std::optional<channel_pipeline> pipe[3];
        float* lin;  // rows r % 2: 6 planes of w each
        float* lin_row(int r, int p) { return lin + (static_cast<std::size_t>(r % 2) * 6 + static_cast<std::size_t>(p)) * w; }
    };
    const int scales = static_cast<int>(levels.size());
    const int W = levels[0].w, H = levels[0].h;
    float* decoded = storage;
    float* p = storage + 12 * static_cast<std::size_t>(W);
    scale_stream st[SSIMULACRA2_SCALES];
    for (int s = 1; s < scales; ++s) {
        scale_stream& z = st[s];
        z.w = levels[static_cast<std::size_t>(s)].w;
        z.h = levels[static_cast<std::size_t>(s)].h;
        for (int c = 0; c < 3; ++c) {
            z.pipe[c].emplace(z.w, z.h, p);
            p += blur_scratch_floats(z.w);
        }
        z.lin = p;
        p += 2 * 6 * static_cast<std::size_t>(z.w);
    }
    // Row r of scale s exists in z.lin: to XYB, to the pipelines, and on to scale s + 1.
    auto push = [&](auto& self, int s, int r) -> void {
        scale_stream& z = st[s];
        const float* rgb[2][3];
        float* out[2][3];
        for (int i = 0; i < 2; ++i) {
            for (int c = 0; c < 3; ++c) {
                rgb[i][c] = z.lin_row(r, 3 * i + c);
                out[i][c] = z.pipe[c]->xyb_row(i, r);
            }
        }
        xyb_rows_all(rgb, z.w, out);
        if (r % L == L - 1 || r == z.h - 1) {
            for (int c = 0; c < 3; ++c) z.pipe[c]->run_group(r - r % L, r % L + 1);
        }
        if (s + 1 < scales && s + 1 < SSIMULACRA2_SCALES && (r % 2 == 1 || r == z.h - 1)) {
            scale_stream& nx = st[s + 1];
            const int r2 = r / 2;
            const int pairs = z.w / 2;
            for (int q = 0; q < 6; ++q) {
                const float* row0 = z.lin_row(2 * r2, q);
                const float* row1 = z.lin_row(std::min(2 * r2 + 1, z.h - 1), q);
                float* o = nx.lin_row(r2, q);
                for (int x = 0; x < pairs; ++x) o[x] = box_average(row0[2 * x], row0[2 * x + 1], row1[2 * x], row1[2 * x + 1]);
                if (nx.w > pairs) o[pairs] = box_average(row0[z.w - 1], row0[z.w - 1], row1[z.w - 1], row1[z.w - 1]);
            }
            self(self, s + 1, r2);
        }
    };
    scale_stream& first = st[1];
    const int pairs = W / 2;
    for (int r = 0; r < first.h; ++r) {
        for (int i = 0; i < 2; ++i) {
            const float* row0[3];
            const float* row1[3];
            float* t0 = decoded + static_cast<std::size_t>(i) * 6 * W;
            in.rows(i, 2 * r, t0, row0);
            in.rows(i, std::min(2 * r + 1, H - 1), t0 + 3 * static_cast<std::size_t>(W), row1);
            for (int c = 0; c < 3; ++c) {
                float* o = first.lin_row(r, 3 * i + c);
                const float* a = row0[c];
                const float* b = row1[c];
                for (int x = 0; x < pairs; ++x) o[x] = box_average(a[2 * x], a[2 * x + 1], b[2 * x], b[2 * x + 1]);
                if (first.w > pairs) o[pairs] = box_average(a[W - 1], a[W - 1], b[W - 1], b[W - 1]);
            }
        }
        push(push, 1, r);
    }
    for (int s = 1; s < scales; ++s) {
        for (int c = 0; c < 3; ++c) {
            double norms[2][3];
            st[s].pipe[c]->norms(norms);
            store_norms(terms, s, c, norms);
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

const double* score_weight_table() { return WEIGHTS; }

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

    // Everything is allocated before any work: the first scale's channel pipelines (the first
    // scale is read from the caller's images as it is needed), the streamed scales below it,
    // the per-image norms (the outputs are written only at the end).
    const int scales = scale_count(width, height);
    std::vector<level> levels;
    {
        int w = width, h = height;
        for (int s = 0; s < scales; ++s) {
            levels.push_back({w, h});
            w = (w + 1) / 2;
            h = (h + 1) / 2;
        }
    }
    const int threads = pool_size();
    // The first scale is most of the work. With three threads or more its channels are three
    // tasks beside the one task of all lower scales; with fewer, one task converts each sample
    // once for all three channels (the same bits either way).
    const bool first_as_one = threads < 3;
    const int lower = scales > 1 ? 1 : 0;
    const int first_tasks = first_as_one ? 1 : 3;
    const int tasks_per_image = lower + first_tasks;
    const std::size_t pipeline_floats = blur_scratch_floats(width) + 3 * static_cast<std::size_t>(width);
    const std::size_t first_floats = first_as_one ? 3 * pipeline_floats : pipeline_floats;
    const std::size_t lower_floats = scales > 1 ? lower_levels_floats(levels) : 1;
    // Images of a batch run side by side, as many at once as fit in BATCH_SCRATCH_BYTES (at least
    // one) and the pool can keep busy; each task takes a free block of its kind.
    const std::size_t image_floats = static_cast<std::size_t>(first_tasks) * first_floats + lower * lower_floats;
    const std::size_t fit = std::max<std::size_t>(1, BATCH_SCRATCH_BYTES / sizeof(float) / image_floats);
    const int together = static_cast<int>(std::min<std::size_t>({fit, static_cast<std::size_t>(batch),
                                                                 static_cast<std::size_t>(threads)}));
    task_blocks first_blocks(std::min(threads, together * first_tasks), first_floats);
    task_blocks lower_blocks(std::max(1, std::min(threads, together * lower)), lower_floats);
    std::vector<double> all_terms(static_cast<std::size_t>(batch) * SSIMULACRA2_TERMS, 0.0);
    float lut[256];
    for (int v = 0; v < 256; ++v) lut[v] = srgb_to_linear(static_cast<float>(v) * INV_255);

    bool ran = true;
    const std::size_t image_stride = static_cast<std::size_t>(image_samples);
    const std::size_t plane_stride = static_cast<std::size_t>(height) * width;
    dispatch_dtype(dtype, [&](auto tag) {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(tag)>>;
        for (int n0 = 0; n0 < batch && ran; n0 += together) {
            const int count = std::min(together, batch - n0);
            // Task t: image n0 + t / tasks_per_image; per image the lower scales first (the
            // longest single task when the first scale is split), then the first scale's
            // channels, or the whole first scale.
            ran = parallel_for(static_cast<std::int64_t>(count) * tasks_per_image, [&](std::int64_t t) {
                const int n = n0 + static_cast<int>(t / tasks_per_image);
                const int k = static_cast<int>(t % tasks_per_image);
                const input_rows<T> input{static_cast<const T*>(x) + static_cast<std::size_t>(n) * image_stride,
                                          static_cast<const T*>(y) + static_cast<std::size_t>(n) * image_stride, width,
                                          plane_stride, lut};
                double* image_terms = all_terms.data() + static_cast<std::size_t>(n) * SSIMULACRA2_TERMS;
                if (k < lower) {
                    const int block = lower_blocks.claim();
                    lower_levels_norms(input, levels, lower_blocks.block(block), image_terms);
                    lower_blocks.release(block);
                    return;
                }
                const int c = k - lower;
                const int block = first_blocks.claim();
                float* scratch = first_blocks.block(block);
                if (first_as_one) {
                    float* pipes[3];
                    for (int q = 0; q < 3; ++q) pipes[q] = scratch + static_cast<std::size_t>(q) * pipeline_floats;
                    double norms[3][2][3];
                    all_channel_norms(input, width, height, pipes, pipes[2] + blur_scratch_floats(width), norms);
                    for (int q = 0; q < 3; ++q) store_norms(image_terms, 0, q, norms[q]);
                } else {
                    double norms[2][3];
                    channel_norms(c, input, width, height, scratch, scratch + blur_scratch_floats(width), norms);
                    store_norms(image_terms, 0, c, norms);
                }
                first_blocks.release(block);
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
