// SSIMULACRA2 over a batch: per image, the first scale's channels as pooled tasks (or one task on
// small pools) beside one task that streams the lower scales, each channel's blur and maps fed
// row group by row group; then the score. Every task writes its own slots and every pipeline sees
// the same rows in the same order, so results do not depend on the pool size.
#include "ssimulacra2_engine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "loop_hints.h"
#include "sample_types.h"
#include "scratch_blocks.h"
#include "ssimulacra2_blur.h"
#include "ssimulacra2_color.h"
#include "ssimulacra2_decode.h"
#include "ssimulacra2_maps.h"
#include "ssimulacra2_scratch.h"
#include "ssimulacra2_strip_maps.h"
#include "ssimulacra2_transpose.h"
#include "ssimulacra2_weights.h"
#include "thread_pool.h"
#include "vector_intrinsics.h"

namespace iq {
namespace s2 {
namespace {

constexpr int L = ROW_LANES;
// Rows of row-pass output kept for the column pass: a group of L rows ahead of the column pass
// plus the N + 1 rows above and N - 1 below its current row.
constexpr int RING = 32;
static_assert(RING >= L + 2 * BLUR_RADIUS, "ring holds the rows the column pass reads");
static_assert(RING % L == 0 && L % MAP_LANES == 0, "a group's rows are one block of a strip; a strip is whole map lanes");
// Rows per task of the per-pixel stages.
// Scratch that images of a batch running side by side may take together.
constexpr std::size_t BATCH_SCRATCH_BYTES = std::size_t{32} << 20;
constexpr int SIGNALS = 5;  // mu1, mu2, sigma11, sigma22, sigma12 before the blur: a, b, aa, bb, ab
// Column-pass rows one group releases: L, and the first group's N - 1 warm-up rows before row 0
// or the last group's N - 1 rows after its input ends.
constexpr int VROWS = L + BLUR_RADIUS - 1;
// One strip of one signal's row-pass ring: RING rows of L floats and a zero row.
constexpr std::size_t STRIP_FLOATS = (RING + 1) * L;

static_assert(SSIMULACRA2_WEIGHT_COUNT == SSIMULACRA2_TERMS, "a weight per norm");

// The size of one scale.
struct level {
    int w, h;
};

// Columns of a scale rounded up to whole strips of L columns: the strip-major buffers (row-pass
// output, column state) hold whole strips, the columns past the image zero.
inline std::size_t strip_columns(int width) { return (static_cast<std::size_t>(width) + L - 1) / L * L; }

// Scratch of one channel pipeline, in floats, for rows of `width` samples: the transposed group
// of both images and the row pass's output (whole strips), the row-pass ring of each signal and
// the column state (strip-major), one strip's column-pass output of every signal, the XYB rows
// the maps read and a zero row.
std::size_t blur_scratch_floats(int width) {
    const std::size_t w = static_cast<std::size_t>(width), wp = strip_columns(width);
    return 3 * wp * L + SIGNALS * (wp / L) * STRIP_FLOATS + SIGNALS * 6 * wp + SIGNALS * VROWS * L + 2 * RING * wp + w;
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
                decode_u8_row(in, w, lut, o);
            } else {
                for (int q = 0; q < w; ++q) o[q] = to_float(in[q]);
                decode_srgb_row(o, w);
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

// Blur and maps of one channel of one scale: the row pass in groups of L rows (lanes are rows)
// feeds a ring of rows held strip by strip (L columns each), and the column pass follows L rows
// behind, strip by strip: each strip's finished rows of the five signals go straight to the maps,
// so nothing but the ring and the column state outlives a strip. The caller writes each group's
// XYB rows (xyb_row) before run_group.
class channel_pipeline {
public:
    channel_pipeline(int w, int h, float* scratch)
        : w_(w), h_(h), ws_(static_cast<std::size_t>(w)), wp_(strip_columns(w)), strips_(static_cast<int>(wp_ / L)) {
        ta_ = scratch;
        tb_ = ta_ + wp_ * L;
        hout_ = tb_ + wp_ * L;
        ring_ = hout_ + wp_ * L;
        state_ = ring_ + SIGNALS * static_cast<std::size_t>(strips_) * STRIP_FLOATS;
        vout_ = state_ + SIGNALS * 6 * wp_;
        xyb_ = vout_ + SIGNALS * VROWS * L;
        // XYB rows are whole strips long, the columns past the image zero (the maps read them).
        for (std::size_t r = 0; r < 2 * RING; ++r) std::fill(xyb_ + r * wp_ + ws_, xyb_ + (r + 1) * wp_, 0.0f);
        zero_row_ = xyb_ + 2 * RING * wp_;  // rows below the image's end in the last group
        std::fill(zero_row_, zero_row_ + ws_, 0.0f);
        std::fill(state_, state_ + SIGNALS * 6 * wp_, 0.0f);
        // Each strip's last slot is the zero row the column pass reads outside the image.
        for (std::size_t k = 0; k < SIGNALS * static_cast<std::size_t>(strips_); ++k) {
            std::fill(ring_ + k * STRIP_FLOATS + RING * L, ring_ + (k + 1) * STRIP_FLOATS, 0.0f);
        }
        // Columns past the image: the row pass never writes them, the strips read them as zero.
        std::fill(hout_ + ws_ * L, hout_ + wp_ * L, 0.0f);
    }

    // Image i's (0 original, 1 distorted) XYB row r of this channel.
    float* xyb_row(int i, int r) { return xyb_ + (static_cast<std::size_t>(i) * RING + static_cast<std::size_t>(r % RING)) * wp_; }

    void run_group(int r0, int g) {
        const float* rows_a[L];
        const float* rows_b[L];
        for (int l = 0; l < L; ++l) {
            rows_a[l] = l < g ? xyb_row(0, r0 + l) : zero_row_;
            rows_b[l] = l < g ? xyb_row(1, r0 + l) : zero_row_;
        }
        rows_to_lanes(rows_a, w_, ta_);
        rows_to_lanes(rows_b, w_, tb_);
        // Rows past the image's end (l >= g) land in ring slots of rows no step reads again.
        const std::size_t slot = static_cast<std::size_t>(r0 % RING) * L;
        for (int s = 0; s < SIGNALS; ++s) {
            if (s == 0) {
                blur_rows_transposed(ta_, w_, hout_);
            } else if (s == 1) {
                blur_rows_transposed(tb_, w_, hout_);
            } else {
                blur_rows_transposed_product(s == 3 ? tb_ : ta_, s == 2 ? ta_ : tb_, w_, hout_);
            }
            lanes_to_strips(hout_, static_cast<int>(wp_), ring_ + static_cast<std::size_t>(s) * strips_ * STRIP_FLOATS + slot,
                            STRIP_FLOATS);
        }
        const int limit = r0 + g == h_ ? h_ - 1 : r0 + g - BLUR_RADIUS;
        const int first = vrow_, rows = limit - first + 1;
        if (rows <= 0) return;
        // Per strip: the column pass of every ready row of each signal, then their maps.
        // Row offsets within a strip, the same for every strip and signal.
        int top_offsets[VROWS], bottom_offsets[VROWS];
        for (int r = 0; r < rows; ++r) {
            const int n = first + r, top = n - BLUR_RADIUS - 1, bottom = n + BLUR_RADIUS - 1;
            top_offsets[r] = (top >= 0 ? top % RING : RING) * L;
            bottom_offsets[r] = (bottom < h_ ? bottom % RING : RING) * L;
        }
        float* outs[SIGNALS];
        for (int s = 0; s < SIGNALS; ++s) outs[s] = vout_ + static_cast<std::size_t>(s) * VROWS * L;
        for (int k = 0; k < strips_; ++k) {
            float* states[SIGNALS];
            const float* bases[SIGNALS];
            for (int s = 0; s < SIGNALS; ++s) {
                const std::size_t strip = static_cast<std::size_t>(s) * strips_ + static_cast<std::size_t>(k);
                states[s] = state_ + strip * 6 * L;
                bases[s] = ring_ + strip * STRIP_FLOATS;
            }
            blur_column_strips(SIGNALS, states, bases, top_offsets, bottom_offsets, rows, outs);
            strip_maps(k, first, limit);
        }
        vrow_ = limit + 1;
    }

    void norms(double out[2][3]) const {
        map_sums_to_norms(sums_, static_cast<double>(static_cast<std::size_t>(h_) * ws_), out);
    }

private:

    // The maps of rows max(first, 0) .. limit of strip k from the column pass's output, summed in
    // double per strip and then added to the channel's sums (the order is the image's alone).
    void strip_maps(int k, int first, int limit) {
        const int x0 = k * L, count = std::min(L, w_ - x0);
        float keep[L];
        for (int l = 0; l < L; ++l) {
            const std::uint32_t bits = l < count ? 0xFFFFFFFFu : 0u;
            std::memcpy(&keep[l], &bits, sizeof bits);
        }
        strip_map_sums acc;
        for (int n = std::max(first, 0); n <= limit; ++n) {
            const std::size_t r = static_cast<std::size_t>(n - first) * L;
            acc.add_row(xyb_row(0, n) + x0, xyb_row(1, n) + x0, vout_ + r, vout_ + VROWS * L + r, vout_ + 2 * VROWS * L + r,
                        vout_ + 3 * VROWS * L + r, vout_ + 4 * VROWS * L + r, keep);
        }
        acc.add_to(sums_);
    }

    int w_, h_;
    std::size_t ws_, wp_;
    int strips_;
    float *ta_, *tb_, *hout_, *ring_, *state_, *vout_, *xyb_, *zero_row_;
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
void all_channel_norms(const Rows& src, int w, int h, float* const scratch[3], float* tmp, double norms[3][2][3],
                       class lower_stream* lower = nullptr);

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

// The lower scales' pipelines over their scratch, fed pairs of the caller's rows.
class lower_stream {
public:
    lower_stream(const std::vector<level>& levels, float* storage)
        : scales_(static_cast<int>(levels.size())), W_(levels[0].w), H_(levels[0].h), decoded_(storage) {
        float* p = storage + 12 * static_cast<std::size_t>(W_);
        for (int s = 1; s < scales_; ++s) {
            scale_stream& z = st_[s];
            z.w = levels[static_cast<std::size_t>(s)].w;
            z.h = levels[static_cast<std::size_t>(s)].h;
            for (int c = 0; c < 3; ++c) {
                z.pipe[c].emplace(z.w, z.h, p);
                p += blur_scratch_floats(z.w);
            }
            z.lin = p;
            p += 2 * 6 * static_cast<std::size_t>(z.w);
        }
    }

    // Where image i's input row r is decoded (3 rows of W): a pair's rows stay until it is pushed.
    float* decoded(int i, int r) { return decoded_ + (static_cast<std::size_t>(i) * 6 + static_cast<std::size_t>(r % 2) * 3) * W_; }

    // Row r of the second scale from input rows 2r and min(2r + 1, H - 1) of both images
    // (rows[i][k][c]: image i, row 2r + k, plane c), and on down the scales.
    void push_pair(int r, const float* const rows[2][2][3]) {
        scale_stream& first = st_[1];
        const int pairs = W_ / 2;
        for (int i = 0; i < 2; ++i) {
            for (int c = 0; c < 3; ++c) {
                float* o = first.lin_row(r, 3 * i + c);
                const float* a = rows[i][0][c];
                const float* b = rows[i][1][c];
                for (int x = 0; x < pairs; ++x) o[x] = box_average(a[2 * x], a[2 * x + 1], b[2 * x], b[2 * x + 1]);
                if (first.w > pairs) o[pairs] = box_average(a[W_ - 1], a[W_ - 1], b[W_ - 1], b[W_ - 1]);
            }
        }
        push(1, r);
    }

    // Input rows of the second scale: (H + 1) / 2.
    int pair_count() const { return st_[1].h; }

    void norms(double* terms) {
        for (int s = 1; s < scales_; ++s) {
            for (int c = 0; c < 3; ++c) {
                double n[2][3];
                st_[s].pipe[c]->norms(n);
                store_norms(terms, s, c, n);
            }
        }
    }

private:
    struct scale_stream {
        int w = 0, h = 0;
        std::optional<channel_pipeline> pipe[3];
        float* lin = nullptr;  // rows r % 2: 6 planes of w each
        float* lin_row(int r, int p) { return lin + (static_cast<std::size_t>(r % 2) * 6 + static_cast<std::size_t>(p)) * w; }
    };

    // Row r of scale s exists in its lin rows: to XYB, to the pipelines, and on to scale s + 1.
    void push(int s, int r) {
        scale_stream& z = st_[s];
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
        if (s + 1 < scales_ && (r % 2 == 1 || r == z.h - 1)) {
            scale_stream& nx = st_[s + 1];
            const int r2 = r / 2;
            const int pairs = z.w / 2;
            for (int q = 0; q < 6; ++q) {
                const float* row0 = z.lin_row(2 * r2, q);
                const float* row1 = z.lin_row(std::min(2 * r2 + 1, z.h - 1), q);
                float* o = nx.lin_row(r2, q);
                for (int x = 0; x < pairs; ++x) o[x] = box_average(row0[2 * x], row0[2 * x + 1], row1[2 * x], row1[2 * x + 1]);
                if (nx.w > pairs) o[pairs] = box_average(row0[z.w - 1], row0[z.w - 1], row1[z.w - 1], row1[z.w - 1]);
            }
            push(s + 1, r2);
        }
    }

    int scales_, W_, H_;
    float* decoded_;
    scale_stream st_[SSIMULACRA2_SCALES];
};

// With `lower`, the lower scales are fed the same decoded rows as they complete pairs.
template <class Rows>
void all_channel_norms(const Rows& src, int w, int h, float* const scratch[3], float* tmp, double norms[3][2][3],
                       lower_stream* lower) {
    channel_pipeline p0(w, h, scratch[0]), p1(w, h, scratch[1]), p2(w, h, scratch[2]);
    std::array<const float*, 3> decoded_rows[2][2] = {};
    for (int r0 = 0; r0 < h; r0 += L) {
        const int g = std::min(L, h - r0);
        for (int l = 0; l < g; ++l) {
            for (int i = 0; i < 2; ++i) {
                const float* rgb[3];
                src.rows(i, r0 + l, lower != nullptr ? lower->decoded(i, r0 + l) : tmp, rgb);
                if (lower != nullptr) decoded_rows[i][(r0 + l) % 2] = {rgb[0], rgb[1], rgb[2]};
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
            // A complete pair of input rows goes on to the lower scales.
            const int r = r0 + l;
            if (lower != nullptr && (r % 2 == 1 || r == h - 1)) {
                const float* rows[2][2][3];
                for (int i = 0; i < 2; ++i) {
                    for (int c = 0; c < 3; ++c) {
                        rows[i][0][c] = decoded_rows[i][0][static_cast<std::size_t>(c)];
                        rows[i][1][c] = decoded_rows[i][r % 2][static_cast<std::size_t>(c)];
                    }
                }
                lower->push_pair(r / 2, rows);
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


// The lower scales alone, decoding the caller's rows as they are needed.
template <class T>
void lower_levels_norms(const input_rows<T>& in, const std::vector<level>& levels, float* storage, double* terms) {
    lower_stream ls(levels, storage);
    const int H = levels[0].h;
    for (int r = 0; r < ls.pair_count(); ++r) {
        const float* rows[2][2][3];
        for (int i = 0; i < 2; ++i) {
            in.rows(i, 2 * r, ls.decoded(i, 0), rows[i][0]);
            in.rows(i, std::min(2 * r + 1, H - 1), ls.decoded(i, 1), rows[i][1]);
        }
        ls.push_pair(r, rows);
    }
    ls.norms(terms);
}

// Scratch blocks of one kind of task, carved from the call's scratch and left as the last call
// left them (every task writes what it reads, and clears its column state itself): at most
// `count` tasks hold one at a time.
class task_blocks {
public:
    task_blocks(int count, std::size_t floats, float* storage)
        : count_(count), stride_(floats_of(1, floats)), base_(storage), busy_(new std::atomic<bool>[static_cast<std::size_t>(count)]) {
        for (int i = 0; i < count_; ++i) busy_[i].store(false, std::memory_order_relaxed);
    }
    // Floats that `count` blocks of `floats` take, each on a 64-byte boundary.
    static std::size_t floats_of(int count, std::size_t floats) { return static_cast<std::size_t>(count) * ((floats + 15) / 16 * 16); }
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
    float* base_;
    std::unique_ptr<std::atomic<bool>[]> busy_;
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

const double* score_weight_table() { return SSIMULACRA2_WEIGHTS; }

double score_from_terms(const double* terms, int scales) {
    double sum = 0.0;
    int i = 0;
    for (int c = 0; c < 3; ++c) {
        for (int s = 0; s < scales; ++s) {
            for (int t = 0; t < 6; ++t)
                sum += SSIMULACRA2_WEIGHTS[i++] * std::fabs(terms[(c * SSIMULACRA2_SCALES + s) * 6 + t]);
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
    // On one thread the lower scales run in the first scale's task, fed the rows it decodes, so
    // every sample is decoded once.
    const bool has_lower = scales > 1, lower_inside = has_lower && threads == 1;
    const int lower = has_lower && !lower_inside ? 1 : 0;
    const int first_tasks = first_as_one ? 1 : 3;
    const int tasks_per_image = lower + first_tasks;
    const std::size_t pipeline_floats = blur_scratch_floats(width) + 3 * static_cast<std::size_t>(width);
    const std::size_t first_floats = first_as_one ? 3 * pipeline_floats : pipeline_floats;
    const std::size_t lower_floats = has_lower ? lower_levels_floats(levels) : 1;
    // Images of a batch run side by side, as many at once as fit in BATCH_SCRATCH_BYTES (at least
    // one) and the pool can keep busy; each task takes a free block of its kind.
    const std::size_t image_floats = static_cast<std::size_t>(first_tasks) * first_floats + (has_lower ? lower_floats : 0);
    const std::size_t fit = std::max<std::size_t>(1, BATCH_SCRATCH_BYTES / sizeof(float) / image_floats);
    const int together = static_cast<int>(std::min<std::size_t>({fit, static_cast<std::size_t>(batch),
                                                                 static_cast<std::size_t>(threads)}));
    const int first_count = std::min(threads, together * first_tasks);
    const int lower_count = std::max(1, std::min(threads, together * (has_lower ? 1 : 0)));
    const std::size_t first_total = task_blocks::floats_of(first_count, first_floats);
    cached_scratch scratch_storage(first_total + task_blocks::floats_of(lower_count, lower_floats));
    task_blocks first_blocks(first_count, first_floats, scratch_storage.data());
    task_blocks lower_blocks(lower_count, lower_floats, scratch_storage.data() + first_total);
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
                    if (lower_inside) {
                        const int lower_block = lower_blocks.claim();
                        lower_stream ls(levels, lower_blocks.block(lower_block));
                        all_channel_norms(input, width, height, pipes, pipes[2] + blur_scratch_floats(width), norms, &ls);
                        ls.norms(image_terms);
                        lower_blocks.release(lower_block);
                    } else {
                        all_channel_norms(input, width, height, pipes, pipes[2] + blur_scratch_floats(width), norms);
                    }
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
