// VMAF features of a batch: one frame at a time, each frame's passes grouped into stages whose
// row bands run on the pool together. Every pass adds integers, so the features do not depend
// on the band split, the pool size or the build.
#include "vmaf_engine.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "thread_pool.h"
#include "vmaf_arena.h"
#include "vmaf_adm.h"
#include "vmaf_motion.h"
#include "vmaf_vif.h"

namespace iq {
namespace {

// Turns a batch of reference and distorted frames into IQ_VMAF_FEATURE_COUNT doubles a frame. The
// entry point checks its arguments, picks the sample type and calls a template that lays out one
// scratch block, reuses it from frame to frame and runs six stages of passes. A pass is cut into
// bands of rows; a band that sums writes to a slot of its own, so tasks share no accumulator, and
// the slots are added once the stages are done. Motion is gathered for the whole batch first,
// because motion2 looks one frame ahead.
constexpr int BAND_ROWS = 8;

// Rounds up, so that a short last band is counted too: 33 rows give (33 + 7) / 8 = 5 bands, the
// last one row long; 0 rows give none.
int bands_of(int rows) { return (rows + BAND_ROWS - 1) / BAND_ROWS; }

// A pass over rows [0, rows) cut into bands; run(r0, r1, band, row_buffer).
struct pass {
    int rows;
    // The band number picks the result slot of a pass that sums; passes that just write planes
    // ignore it.
    std::function<void(int, int, int, unsigned char*)> run;
};

// The row buffers of the tasks, one per thread, carved out of the call's scratch and cleared for
// the call (as a fresh block would be); a task borrows any free one.
class row_blocks {
public:
    row_blocks(int count, unsigned char* at, std::size_t bytes)
        : count_(count), at_(at), bytes_(bytes), busy_(new std::atomic<bool>[static_cast<std::size_t>(count)]) {
        std::memset(at, 0, static_cast<std::size_t>(count) * bytes);
        for (int i = 0; i < count; ++i) busy_[i].store(false, std::memory_order_relaxed);
    }
    // Spins over the flags until a buffer is free. There are as many buffers as pool threads, so a
    // task finds one soon as long as no more tasks than that run at once.
    int claim() {
        for (;;) {
            for (int i = 0; i < count_; ++i) {
                // The plain load passes over busy buffers without writing to the shared flag; the
                // exchange then decides between two tasks that both saw it free. Its acquire pairs
                // with the release store in release(), so the last user's writes are finished
                // before the next user starts.
                if (!busy_[i].load(std::memory_order_relaxed) && !busy_[i].exchange(true, std::memory_order_acquire)) {
                    return i;
                }
            }
        }
    }
    void release(int i) { busy_[i].store(false, std::memory_order_release); }
    // Buffers lie bytes_ apart; the caller rounds that to a multiple of 64, so each has the
    // alignment of the first.
    unsigned char* block(int i) const { return at_ + static_cast<std::size_t>(i) * bytes_; }

private:
    int count_;
    unsigned char* at_;
    std::size_t bytes_;
    std::unique_ptr<std::atomic<bool>[]> busy_;
};

// Runs the bands of all passes of a stage on the pool; returns false if a task threw.
bool run_stage(const std::vector<pass>& passes, row_blocks& buffers) {
    // first[p] is the number of pass p's first task and the last entry is the task count, so one
    // flat index covers the stage. Passes of 33 and 17 rows give {0, 5, 8}: task 6 is band 1 of
    // the second pass, rows 8 to 15.
    std::vector<std::int64_t> first(passes.size() + 1, 0);
    for (std::size_t p = 0; p < passes.size(); ++p) first[p + 1] = first[p] + bands_of(passes[p].rows);
    return parallel_for(first.back(), [&](std::int64_t t) {
        // A pass without rows has equal neighbours in first and is stepped over.
        std::size_t p = 0;
        while (t >= first[p + 1]) ++p;
        const int band = static_cast<int>(t - first[p]);
        const int r0 = band * BAND_ROWS;
        // The last band ends with the pass: band 2 of 17 rows is [16, 17).
        const int r1 = std::min(r0 + BAND_ROWS, passes[p].rows);
        const int slot = buffers.claim();
        passes[p].run(r0, r1, band, buffers.block(slot));
        buffers.release(slot);
    });
}

// Adds to total without clearing it, so callers pass one that starts at zero.
template <class S>
void fold(const std::vector<S>& parts, S& total) {
    for (const S& s : parts) total.add(s);
}

// Gives a band's motion sum the add() that fold calls.
struct sad_sum {
    std::uint64_t value = 0;
    void add(const sad_sum& o) { value += o.value; }
};

// Next multiple of 64: 1 to 64 give 64, 65 gives 128, and 0 stays 0.
std::size_t aligned_bytes(std::size_t bytes) { return (bytes + 63) / 64 * 64; }

// Returns false as soon as a stage fails, leaving out partly filled. prev_ref and next_ref may be
// null; they are used for motion alone.
template <class T>
bool features_of(const T* ref, const T* dis, int bit_depth, int frames, int height, int width,
                 const T* prev_ref, const T* next_ref, double adm_gain, double vif_gain,
                 double* out) {
    const std::size_t plane = static_cast<std::size_t>(height) * static_cast<std::size_t>(width);
    // All scratch is taken before any work, from the kept blocks: the frame's planes, then a row
    // buffer per thread. The planes are not cleared: every plane is written before it is read.
    const std::size_t vif_bytes = aligned_bytes(vif_pyramid_bytes(width, height));
    // vif_bytes is already a multiple of 64, so the ADM planes right behind the pyramid start on
    // the boundary adm_frame_at asks for; rounding the sum does the same for the row buffers.
    const std::size_t frame_bytes = aligned_bytes(vif_bytes + adm_frame_bytes(width, height));
    // One size serves every kind of pass, since a task may be handed any buffer. The last term is
    // one 32-bit value a column for the motion pass, 7680 bytes at 1920 columns.
    const std::size_t row_bytes = aligned_bytes(std::max({vif_row_bytes(width), adm_row_bytes(width),
                                                          aligned_bytes(static_cast<std::size_t>(width) * 4)}));
    const int threads = pool_size();
    const vmaf_scratch_lease scratch(frame_bytes + static_cast<std::size_t>(threads) * row_bytes);
    unsigned char* const base = scratch.data();
    const vif_pyramid pyramid = vif_pyramid_at(base, width, height);
    const adm_frame adm = adm_frame_at(base + vif_bytes, width, height);
    row_blocks buffers(threads, base + frame_bytes, row_bytes);
    // Both calls come before the first stage puts tasks on the pool, because the tasks share the
    // table adm_prepare builds.
    vif_prepare();
    adm_prepare();

    // Entry f is the motion into frame f; the extra entry at the end is the motion from the last
    // frame into next_ref. Entries with nothing to compare stay 0.
    std::vector<double> motion(static_cast<std::size_t>(frames) + 1, 0.0);
    for (int f = 0; f < frames; ++f) {
        const T* r = ref + static_cast<std::size_t>(f) * plane;
        const T* d = dis + static_cast<std::size_t>(f) * plane;
        const T* before = f > 0 ? r - plane : prev_ref;
        const bool last = f == frames - 1;

        std::vector<vif_sums> vif_parts[4];
        vif_sums vif_total[4];
        std::vector<adm_sums> dec_parts[4];
        std::vector<adm_sums> mask_parts[4];
        std::vector<sad_sum> sad_parts[2];
        for (int s = 0; s < 4; ++s) {
            // Scale 0 of VIF reads the frame itself, so its rows are the frame's and not a pyramid
            // plane's.
            const int rows = s == 0 ? height : pyramid.height[s];
            // The vectors get their final size before a task runs: tasks assign to different
            // elements at the same time, and a resize would move them.
            vif_parts[s].resize(static_cast<std::size_t>(bands_of(rows)));
            dec_parts[s].resize(static_cast<std::size_t>(bands_of(adm_rows(adm, s))));
            mask_parts[s].resize(static_cast<std::size_t>(bands_of(adm_rows(adm, s))));
        }
        for (auto& p : sad_parts) p.resize(static_cast<std::size_t>(bands_of(height)));

        // The scale is captured by value because this lambda's parameter is gone when the task
        // runs; what is captured by reference outlives the stages of this frame.
        const auto vif_pass = [&](int s) {
            const int rows = s == 0 ? height : pyramid.height[s];
            return pass{rows, [&, s](int r0, int r1, int band, unsigned char* buf) {
                            vif_parts[s][static_cast<std::size_t>(band)] =
                                s == 0 ? vif_scale0_rows(r, d, width, height, bit_depth, vif_gain, buf, r0, r1)
                                       : vif_scale_rows(pyramid, s, vif_gain, buf, r0, r1);
                        }};
        };
        // Scale s + 1 of one plane from scale s.
        const auto vif_down = [&](int s, bool distorted) {
            // The rows counted are those of the scale written, not of the one read.
            return pass{pyramid.height[s + 1], [&, s, distorted](int r0, int r1, int, unsigned char* buf) {
                            if (s == 0) {
                                vif_downsample0_rows(distorted ? d : r, width, height, bit_depth, buf,
                                                     distorted ? pyramid.dis[1] : pyramid.ref[1], r0, r1);
                            } else {
                                vif_downsample_rows(pyramid, s, distorted, buf, r0, r1);
                            }
                        }};
        };
        const auto adm_dwt = [&](int s, bool distorted) {
            return pass{adm_rows(adm, s), [&, s, distorted](int r0, int r1, int, unsigned char* buf) {
                            if (s == 0) {
                                adm_dwt0_rows(adm, distorted ? d : r, distorted, bit_depth, buf, r0, r1);
                            } else {
                                adm_dwt_rows(adm, s, distorted, buf, r0, r1);
                            }
                        }};
        };
        const auto adm_decouple = [&](int s) {
            return pass{adm_rows(adm, s), [&, s](int r0, int r1, int band, unsigned char*) {
                            dec_parts[s][static_cast<std::size_t>(band)] = adm_decouple_rows(adm, s, adm_gain, r0, r1);
                        }};
        };
        const auto adm_mask = [&](int s) {
            return pass{adm_rows(adm, s), [&, s](int r0, int r1, int band, unsigned char*) {
                            mask_parts[s][static_cast<std::size_t>(band)] = adm_mask_rows(adm, s, r0, r1);
                        }};
        };
        // Both planes are references; the distorted clip takes no part in motion. Slot set 0 is
        // the motion into this frame, set 1 the motion from the last frame into next_ref.
        const auto motion_pass = [&](int which, const T* a, const T* b) {
            return pass{height, [&, which, a, b](int r0, int r1, int band, unsigned char* buf) {
                            sad_parts[which][static_cast<std::size_t>(band)].value = motion_sad_rows(
                                a, b, width, height, bit_depth, reinterpret_cast<std::int32_t*>(buf), r0, r1);
                        }};
        };

        // Each stage needs only what earlier stages finished.
        std::vector<pass> stage1 = {vif_pass(0), vif_down(0, false), vif_down(0, true), adm_dwt(0, false),
                                    adm_dwt(0, true)};
        if (before != nullptr) stage1.push_back(motion_pass(0, before, r));
        // Just the last frame looks ahead: for the others the same comparison is made when the
        // next frame has its turn.
        if (last && next_ref != nullptr) stage1.push_back(motion_pass(1, r, next_ref));
        // Decoupling a scale may run beside the wavelet of the next one, which reads the
        // approximation a while decoupling rewrites h, v and d. Masking waits one stage more, as
        // it needs all rows decoupled. Scale 0 thus takes stages one to three, and scale 3, whose
        // wavelet is in the fourth, ends in the sixth.
        const std::vector<pass> stages[6] = {
            stage1,
            {vif_pass(1), vif_down(1, false), vif_down(1, true), adm_decouple(0), adm_dwt(1, false), adm_dwt(1, true)},
            {vif_pass(2), vif_down(2, false), vif_down(2, true), adm_mask(0), adm_decouple(1), adm_dwt(2, false),
             adm_dwt(2, true)},
            {vif_pass(3), adm_mask(1), adm_decouple(2), adm_dwt(3, false), adm_dwt(3, true)},
            {adm_mask(2), adm_decouple(3)},
            {adm_mask(3)},
        };
        for (const std::vector<pass>& stage : stages) {
            // The return of run_stage is what orders the passes; within a stage their bands run in
            // no fixed order.
            if (!run_stage(stage, buffers)) return false;
        }

        double* o = out + static_cast<std::size_t>(f) * IQ_VMAF_FEATURE_COUNT;
        adm_scale_value values[4];
        for (int s = 0; s < 4; ++s) {
            adm_sums total;
            fold(dec_parts[s], total);
            adm_sums masked;
            fold(mask_parts[s], masked);
            // The three numerators come from masking and the denominators from decoupling, so num
            // is replaced here, not added to.
            for (int b = 0; b < 3; ++b) total.num[b] = masked.num[b];
            values[s] = adm_scale_value_of(adm, s, total);
            fold(vif_parts[s], vif_total[s]);
            o[IQ_VMAF_VIF_SCALE0 + s] = vif_score(vif_total[s]);
        }
        double adm_out[5];
        adm_finish(adm, values, adm_out);
        o[IQ_VMAF_ADM2] = adm_out[0];
        for (int s = 0; s < 4; ++s) o[IQ_VMAF_ADM_SCALE0 + s] = adm_out[1 + s];
        sad_sum sad;
        fold(sad_parts[0], sad);
        motion[static_cast<std::size_t>(f)] = before != nullptr ? motion_score(sad.value, width, height) : 0.0;
        if (last && next_ref != nullptr) {
            sad_sum next;
            fold(sad_parts[1], next);
            motion[static_cast<std::size_t>(f) + 1] = motion_score(next.value, width, height);
        }
    }

    // motion2 of a frame: the smaller of its motion and the next frame's; the clip's first frame
    // has none, its last keeps its own.
    for (int f = 0; f < frames; ++f) {
        double* o = out + static_cast<std::size_t>(f) * IQ_VMAF_FEATURE_COUNT;
        const double m = motion[static_cast<std::size_t>(f)];
        o[IQ_VMAF_MOTION] = m;
        const bool has_before = f > 0 || prev_ref != nullptr;
        const bool has_after = f < frames - 1 || next_ref != nullptr;
        // Tested first, so a lone frame without neighbours gets 0. Three frames with motions 0, 5
        // and 2 and none around them get motion2 0, min(5, 2) = 2 and 2.
        if (!has_before) {
            o[IQ_VMAF_MOTION2] = 0.0;
        } else if (!has_after) {
            o[IQ_VMAF_MOTION2] = m;
        } else {
            o[IQ_VMAF_MOTION2] = std::min(m, motion[static_cast<std::size_t>(f) + 1]);
        }
    }
    return true;
}

}  // namespace

// The first check that fails decides the status: shape, then gain limits, then bit depth. A failed
// task gives IQ_ERR_INTERNAL, while std::bad_alloc from the scratch passes through to the caller.
iq_status vmaf_features_engine(const void* ref, const void* dis, int bit_depth, int frames,
                               int height, int width, const void* prev_ref, const void* next_ref,
                               double adm_gain_limit, double vif_gain_limit, double* features) {
    if (frames < 1 || height < VMAF_MIN_SIDE || width < VMAF_MIN_SIDE || height > VMAF_MAX_SIDE ||
        width > VMAF_MAX_SIDE) {
        return IQ_ERR_SHAPE;
    }
    // libvmaf's range for both limits; NaN fails the comparisons too.
    if (!(adm_gain_limit >= 1.0 && adm_gain_limit <= 100.0) ||
        !(vif_gain_limit >= 1.0 && vif_gain_limit <= 100.0)) {
        return IQ_ERR_ARGUMENT;
    }
    static_cast<void>(pool_size());
    if (bit_depth < 8 || bit_depth > 16) return IQ_ERR_DTYPE;

    // Features go to a local array first, so that a failure leaves the caller's untouched.
    std::vector<double> out(static_cast<std::size_t>(frames) * IQ_VMAF_FEATURE_COUNT, 0.0);
    bool done;
    // Just 8 bits uses byte samples; depths 9 to 16 are read as 16-bit ones.
    if (bit_depth == 8) {
        using T = std::uint8_t;
        done = features_of(static_cast<const T*>(ref), static_cast<const T*>(dis), bit_depth, frames,
                           height, width, static_cast<const T*>(prev_ref), static_cast<const T*>(next_ref),
                           adm_gain_limit, vif_gain_limit, out.data());
    } else {
        using T = std::uint16_t;
        done = features_of(static_cast<const T*>(ref), static_cast<const T*>(dis), bit_depth, frames,
                           height, width, static_cast<const T*>(prev_ref), static_cast<const T*>(next_ref),
                           adm_gain_limit, vif_gain_limit, out.data());
    }
    if (!done) return IQ_ERR_INTERNAL;
    std::copy(out.begin(), out.end(), features);
    return IQ_OK;
}

}  // namespace iq
