// VMAF feature export of iq_cuda and its workspace query: the integer sums of VIF, ADM and motion
// of each frame computed on the caller's stream, then turned into the features on the host by the
// CPU build's own finishing code, so that every feature has the CPU builds' bits.
#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "device_guard.h"
#include "iq.h"
#include "status.h"
#include "vmaf/vmaf_adm.h"
#include "vmaf/vmaf_engine.h"
#include "vmaf/vmaf_launch.h"
#include "vmaf/vmaf_motion.h"
#include "vmaf/vmaf_vif.h"

namespace {

// Entries 32768..65535 of the logarithms' table (the only ones VIF reads).
constexpr int LOG2_ENTRIES = 32768;

// Rounds a size up to whole blocks of 128 bytes and returns it in words of 8 bytes. 130 bytes
// become 2 blocks or 32 words, and 0 bytes take none. Every region therefore starts a multiple of
// 128 bytes from the start of the workspace.
std::int64_t words_of(std::int64_t bytes) { return (bytes + 127) / 128 * 16; }

// The workspace in 64-bit words: the logarithms' table, VIF's pyramid (scales 1..3, both planes),
// ADM's planes of every scale (11 each: ref a v h d, dis a v h d, flt h v d), one frame's partial
// sums, and every frame's totals. Frames run one after another through the same planes.
struct vmaf_layout {
    int vif_w[4], vif_h[4];
    int band_w[4], band_h[4];
    std::int64_t table;
    // Indexed by scale and by plane, 0 for the reference and 1 for the distorted frame. Scale 0
    // has no region, because it is read from the caller's frames.
    std::int64_t vif[4][2];
    std::int64_t adm[4][11];
    std::int64_t partials;
    std::int64_t totals;
    std::int64_t total;
    // For each of a frame's totals, where its partial sums start and how many there are, counted
    // in 8-byte slots from partials.
    iq::vmaf_sum_plan plan;
};

// Has to pass before layout_of, which does no checks of its own.
iq_status check_shape(int frames, int height, int width) {
    if (frames < 1 || height < iq::VMAF_MIN_SIDE || width < iq::VMAF_MIN_SIDE || height > iq::VMAF_MAX_SIDE ||
        width > iq::VMAF_MAX_SIDE) {
        return IQ_ERR_SHAPE;
    }
    return IQ_OK;
}

// Used by both the query and the export, so the two agree on every offset. Only the totals grow
// with the number of frames, since the planes and partials are reused by each frame.
vmaf_layout layout_of(int frames, int height, int width) {
    vmaf_layout l{};
    std::int64_t at = 0;
    const auto take = [&](std::int64_t words) {
        const std::int64_t start = at;
        at += words;
        return start;
    };
    l.table = take(words_of(LOG2_ENTRIES * 2));
    l.vif_w[0] = width;
    l.vif_h[0] = height;
    for (int s = 1; s < 4; ++s) {
        // VIF halves rounding down, the ADM bands below round up, so the two pyramids differ. A
        // height of 1080 gives VIF 1080, 540, 270, 135 and ADM bands of 540, 270, 135, 68.
        l.vif_w[s] = l.vif_w[s - 1] / 2;
        l.vif_h[s] = l.vif_h[s - 1] / 2;
        for (int p = 0; p < 2; ++p) l.vif[s][p] = take(words_of(std::int64_t{l.vif_w[s]} * l.vif_h[s] * 2));
    }
    int w = width, h = height;
    for (int s = 0; s < 4; ++s) {
        // The first ADM scale is already half the frame, so band_w[s] is the size of what scale s
        // produces, and its input is one step larger.
        w = (w + 1) / 2;
        h = (h + 1) / 2;
        l.band_w[s] = w;
        l.band_h[s] = h;
        // Samples take 2 bytes at the first scale and 4 at the others. A 960 by 540 band at scale
        // 0 needs 1036800 bytes per plane.
        const std::int64_t bytes = std::int64_t{w} * h * (s == 0 ? 2 : 4);
        for (int p = 0; p < 11; ++p) l.adm[s][p] = take(words_of(bytes));
    }
    // Partials: each quantity's slots one after another.
    int offset = 0;
    for (int s = 0; s < 4; ++s) {
        const int tiles = iq::vmaf_tiles(l.vif_w[s], l.vif_h[s]);
        for (int k = 0; k < 4; ++k) {
            // Four quantities per scale, each with one slot per tile. finish reads them in the
            // order num_log, den_log, num_non_log, den_non_log.
            l.plan.offset[iq::VMAF_VIF_TOTALS + 4 * s + k] = offset;
            l.plan.count[iq::VMAF_VIF_TOTALS + 4 * s + k] = tiles;
            offset += tiles;
        }
    }
    for (int s = 0; s < 4; ++s) {
        for (int k = 0; k < 6; ++k) {
            l.plan.offset[iq::VMAF_ADM_TOTALS + 6 * s + k] = offset;
            // ADM keeps one slot per band row instead of per tile. At a frame height of 1080 the
            // four scales have 540 + 270 + 135 + 68 = 1013 rows, so the six quantities take 6078
            // slots.
            l.plan.count[iq::VMAF_ADM_TOTALS + 6 * s + k] = l.band_h[s];
            offset += l.band_h[s];
        }
    }
    const int tiles = iq::vmaf_tiles(width, height);
    // Slot 0 is the motion from the frame before, slot 1 the motion to the frame after. Both have
    // room here, and frame_sums decides which are used.
    for (int k = 0; k < 2; ++k) {
        l.plan.offset[iq::VMAF_MOTION_TOTALS + k] = offset;
        l.plan.count[iq::VMAF_MOTION_TOTALS + k] = tiles;
        offset += tiles;
    }
    l.partials = take(words_of(std::int64_t{offset} * 8));
    l.totals = take(words_of(std::int64_t{frames} * iq::VMAF_TOTALS * 8));
    l.total = at;
    return l;
}

iq::vmaf_adm_params params_of(int w, int h, int scale) {
    return iq::adm_constants_of(w, h, scale);
}

// Every launch of one frame; before (the previous reference frame) and after (the next, for the
// batch's last frame) may be null.
cudaError_t frame_sums(const vmaf_layout& l, std::int64_t* ws, const void* ref, const void* dis, const void* before,
                       const void* after, int bit_depth, double adm_gain, double vif_gain,
                       unsigned long long* totals, cudaStream_t stream) {
    auto* words = reinterpret_cast<unsigned char*>(ws);
    // Offsets are in words, so they are scaled to bytes before being added.
    const auto at = [&](std::int64_t word) { return static_cast<void*>(words + word * 8); };
    auto* partials = static_cast<unsigned long long*>(at(l.partials));
    const auto part = [&](int q) { return partials + l.plan.offset[q]; };
    const auto* table = static_cast<const std::uint16_t*>(at(l.table));
    const auto u16 = [&](int s, int p) { return static_cast<std::uint16_t*>(at(l.vif[s][p])); };
    iq::vmaf_adm_planes planes[4];
    for (int s = 0; s < 4; ++s) {
        const auto plane = [&](int p) { return at(l.adm[s][p]); };
        planes[s].ref = {plane(0), plane(1), plane(2), plane(3)};
        // The plane order within a scale is fixed: 0 to 3 for the reference, 4 to 7 for the
        // distorted frame, 8 to 10 for the filtered bands.
        planes[s].dis = {plane(4), plane(5), plane(6), plane(7)};
        for (int b = 0; b < 3; ++b) planes[s].flt[b] = plane(8 + b);
    }
    // A copy for this frame, so that the motion counts can be set to zero below without changing
    // the layout the other frames use.
    iq::vmaf_sum_plan plan = l.plan;
    cudaError_t e = cudaSuccess;
    // Keeps the first error. The launch is the argument, so it has already been made when this is
    // entered; the conditions of the two scale loops are what end the work on further scales.
    const auto run = [&](cudaError_t launched) {
        if (e == cudaSuccess) e = launched;
    };

    // VIF: each scale's sums, then the next scale from it.
    for (int s = 0; s < 4 && e == cudaSuccess; ++s) {
        const void* r = s == 0 ? ref : u16(s, 0);
        const void* d = s == 0 ? dis : u16(s, 1);
        // The caller's bit depth applies only to the original frames. The planes made by
        // downsampling are always handled as 16-bit.
        const int depth = s == 0 ? bit_depth : 16;
        run(iq::launch_vmaf_vif(s, r, d, depth, l.vif_w[s], l.vif_h[s], vif_gain, table, part(4 * s), stream));
        // The last scale has no successor, so nothing is downsampled from it and no region exists
        // for a fifth one.
        if (s < 3) {
            run(iq::launch_vmaf_vif_downsample(s, r, d, depth, l.vif_w[s], l.vif_h[s], u16(s + 1, 0), u16(s + 1, 1),
                                               stream));
        }
    }
    // ADM: each scale's wavelet from the approximation above, then energy with decoupling, then masking.
    for (int s = 0; s < 4 && e == cudaSuccess; ++s) {
        // From the second scale on, the input is the approximation plane the previous scale wrote,
        // and its size is the previous band's. Scales therefore cannot be reordered.
        const void* r = s == 0 ? ref : planes[s - 1].ref.a;
        const void* d = s == 0 ? dis : planes[s - 1].dis.a;
        const int w = s == 0 ? l.vif_w[0] : l.band_w[s - 1];
        const int h = s == 0 ? l.vif_h[0] : l.band_h[s - 1];
        run(iq::launch_vmaf_adm_dwt(s, r, d, bit_depth, w, h, planes[s].ref, planes[s].dis, stream));
        const iq::vmaf_adm_params c = params_of(l.band_w[s], l.band_h[s], s);
        run(iq::launch_vmaf_adm_decouple(s, planes[s], l.band_w[s], l.band_h[s], c, adm_gain,
                                         part(iq::VMAF_ADM_TOTALS + 6 * s), stream));
        // Masking fills the last three of a scale's six totals and decoupling the first three.
        // finish takes them as numerators and denominators respectively.
        run(iq::launch_vmaf_adm_mask(s, planes[s], l.band_w[s], l.band_h[s], c, part(iq::VMAF_ADM_TOTALS + 6 * s + 3),
                                     stream));
    }
    // Motion: from the frame before, and for the batch's last frame to the frame after.
    const void* pairs[2][2] = {{before, ref}, {ref, after}};
    // Within a batch, the step from one frame to the next is computed when the later frame is
    // processed. Only the last frame can have an after pointer, so no pair is computed twice.
    for (int k = 0; k < 2; ++k) {
        if (pairs[k][0] == nullptr || pairs[k][1] == nullptr) {
            // With no partial slots written for this pair, those left by an earlier frame must
            // stay out of the sum. finish does not read the total of a missing pair.
            plan.count[iq::VMAF_MOTION_TOTALS + k] = 0;
            continue;
        }
        run(iq::launch_vmaf_motion(pairs[k][0], pairs[k][1], bit_depth, l.vif_w[0], l.vif_h[0],
                                   part(iq::VMAF_MOTION_TOTALS + k), stream));
    }
    // Must come last in the frame, because the next frame overwrites the same partials. The
    // stream's order guarantees that the sums are taken first.
    run(iq::launch_vmaf_sums(partials, plan, totals, stream));
    return e;
}

// The features of every frame from its totals, as iq_cpu_vmaf_features finishes them.
void finish(const unsigned long long* totals, int frames, int height, int width, bool has_prev, bool has_next,
            double* out) {
    iq::adm_frame frame{};
    frame.frame_width = width;
    frame.frame_height = height;
    frame.fine.width = (width + 1) / 2;
    frame.fine.height = (height + 1) / 2;
    frame.fine.scale = 0;
    for (int s = 1; s < 4; ++s) {
        // Repeats the upward rounding of layout_of, so these sizes match band_w and band_h. A
        // frame width of 1920 gives 960 for the fine scale and 480, 240, 120 for the coarse ones.
        frame.coarse[s].width = ((s == 1 ? frame.fine.width : frame.coarse[s - 1].width) + 1) / 2;
        frame.coarse[s].height = ((s == 1 ? frame.fine.height : frame.coarse[s - 1].height) + 1) / 2;
        frame.coarse[s].scale = s;
    }
    // Entry f is the motion from frame f - 1 to frame f. The extra entry is for the step from the
    // last frame to the one after the batch.
    std::vector<double> motion(static_cast<std::size_t>(frames) + 1, 0.0);
    for (int f = 0; f < frames; ++f) {
        const unsigned long long* t = totals + static_cast<std::size_t>(f) * iq::VMAF_TOTALS;
        double* o = out + static_cast<std::size_t>(f) * IQ_VMAF_FEATURE_COUNT;
        iq::adm_scale_value values[4];
        for (int s = 0; s < 4; ++s) {
            iq::vif_sums v;
            const unsigned long long* vt = t + iq::VMAF_VIF_TOTALS + 4 * s;
            // Sums are added as unsigned 64-bit values, which wrap. Partial sums of -5 and 3 add
            // up to 2^64 - 2, and the cast gives back -2.
            v.num_log = static_cast<std::int64_t>(vt[0]);
            v.den_log = static_cast<std::int64_t>(vt[1]);
            v.num_non_log = static_cast<std::int64_t>(vt[2]);
            v.den_non_log = static_cast<std::int64_t>(vt[3]);
            o[IQ_VMAF_VIF_SCALE0 + s] = iq::vif_score(v);
            iq::adm_sums a;
            const unsigned long long* at = t + iq::VMAF_ADM_TOTALS + 6 * s;
            for (int b = 0; b < 3; ++b) {
                a.den[b] = at[b];
                a.num[b] = static_cast<std::int64_t>(at[3 + b]);
            }
            values[s] = iq::adm_scale_value_of(frame, s, a);
        }
        double adm[5];
        iq::adm_finish(frame, values, adm);
        o[IQ_VMAF_ADM2] = adm[0];
        for (int s = 0; s < 4; ++s) o[IQ_VMAF_ADM_SCALE0 + s] = adm[1 + s];
        // The first frame has a predecessor only if the caller supplied one. Otherwise its total
        // is ignored and its motion is 0.
        const bool before = f > 0 || has_prev;
        motion[static_cast<std::size_t>(f)] =
            before ? iq::motion_score(t[iq::VMAF_MOTION_TOTALS], width, height) : 0.0;
        if (f == frames - 1 && has_next) {
            motion[static_cast<std::size_t>(f) + 1] = iq::motion_score(t[iq::VMAF_MOTION_TOTALS + 1], width, height);
        }
    }
    // motion2: the smaller of a frame's motion and the next frame's; the clip's first frame has
    // none, its last keeps its own.
    for (int f = 0; f < frames; ++f) {
        double* o = out + static_cast<std::size_t>(f) * IQ_VMAF_FEATURE_COUNT;
        const double m = motion[static_cast<std::size_t>(f)];
        o[IQ_VMAF_MOTION] = m;
        const bool has_before = f > 0 || has_prev;
        const bool has_after = f < frames - 1 || has_next;
        if (!has_before) {
            o[IQ_VMAF_MOTION2] = 0.0;
        } else if (!has_after) {
            o[IQ_VMAF_MOTION2] = m;
        } else {
            // The index f + 1 is valid even for the last frame, as the vector has one entry more
            // than there are frames, and that entry was filled because has_next is true here.
            o[IQ_VMAF_MOTION2] = std::min(m, motion[static_cast<std::size_t>(f) + 1]);
        }
    }
}

}  // namespace

extern "C" {

IQ_API iq_status iq_cuda_vmaf_workspace(int frames, int height, int width, int64_t* words) {
    if (words == nullptr) return IQ_ERR_ARGUMENT;
    if (const iq_status s = check_shape(frames, height, width)) return s;
    *words = layout_of(frames, height, width).total;
    return IQ_OK;
}

// Queues every frame, waits for the stream, then finishes on the host. A clip can be split into
// batches: prev_ref and next_ref supply the neighbouring reference frames, so that motion
// continues across the border.
IQ_API iq_status iq_cuda_vmaf_features(const void* ref, const void* dis, int bit_depth, int frames, int height,
                                       int width, const void* prev_ref, const void* next_ref, double adm_gain_limit,
                                       double vif_gain_limit, int64_t* workspace, int64_t workspace_words,
                                       double* features, int device, iq_stream_t stream) {
    if (ref == nullptr || dis == nullptr || workspace == nullptr || features == nullptr) return IQ_ERR_ARGUMENT;
    if (const iq_status s = check_shape(frames, height, width)) return s;
    // libvmaf's range for both limits; NaN fails the comparisons too.
    if (!(adm_gain_limit >= 1.0 && adm_gain_limit <= 100.0) || !(vif_gain_limit >= 1.0 && vif_gain_limit <= 100.0)) {
        return IQ_ERR_ARGUMENT;
    }
    if (bit_depth < 8 || bit_depth > 16) return IQ_ERR_DTYPE;

    iq::device_guard guard(device);
    if (guard.status != 0) return -guard.status;
    const vmaf_layout l = layout_of(frames, height, width);
    if (workspace_words < l.total) return IQ_ERR_ARGUMENT;

    std::vector<unsigned long long> totals;
    // Host memory is reserved before any work is queued, so a failed allocation leaves nothing
    // running.
    std::vector<double> out;
    try {
        totals.resize(static_cast<std::size_t>(frames) * iq::VMAF_TOTALS);
        out.resize(static_cast<std::size_t>(frames) * IQ_VMAF_FEATURE_COUNT);
    } catch (const std::bad_alloc&) {
        return IQ_ERR_INTERNAL;
    }
    auto* bytes = reinterpret_cast<unsigned char*>(workspace);
    auto* device_totals = reinterpret_cast<unsigned long long*>(bytes + l.totals * 8);
    // Copies only the upper half of the table, 65536 bytes from entry 32768 on. It is queued ahead
    // of the frames on the same stream, so it has arrived before the first VIF launch reads it.
    cudaError_t e = cudaMemcpyAsync(bytes + l.table * 8, iq::vif_log2_table() + LOG2_ENTRIES, LOG2_ENTRIES * 2,
                                    cudaMemcpyHostToDevice, stream);
    // Bytes per frame: samples deeper than 8 bits take 2 bytes each, so 1920 by 1080 at 10 bits is
    // 4147200 bytes. Frames follow one another without gaps.
    const std::size_t plane = static_cast<std::size_t>(height) * static_cast<std::size_t>(width) * (bit_depth > 8 ? 2 : 1);
    const auto* r = static_cast<const unsigned char*>(ref);
    const auto* d = static_cast<const unsigned char*>(dis);
    for (int f = 0; f < frames && e == cudaSuccess; ++f) {
        // Only reference frames serve as neighbours, since motion does not look at the distorted
        // ones.
        const void* before = f > 0 ? r + (f - 1) * plane : prev_ref;
        const void* after = f == frames - 1 ? next_ref : nullptr;
        e = frame_sums(l, workspace, r + f * plane, d + f * plane, before, after, bit_depth, adm_gain_limit,
                       vif_gain_limit, device_totals + static_cast<std::size_t>(f) * iq::VMAF_TOTALS, stream);
    }
    if (e == cudaSuccess) {
        e = cudaMemcpyAsync(totals.data(), device_totals, totals.size() * sizeof(unsigned long long),
                            cudaMemcpyDeviceToHost, stream);
    }
    // The copy into totals is asynchronous, so the vector must not be read before this returns. It
    // also makes the call block until all earlier work on the stream is done.
    if (e == cudaSuccess) e = cudaStreamSynchronize(stream);
    if (e != cudaSuccess) {
        iq::drop_last_error();
        return iq::cuda_status(e);
    }
    finish(totals.data(), frames, height, width, prev_ref != nullptr, next_ref != nullptr, out.data());
    // The caller's array is written only here, after everything has succeeded, so a failed call
    // leaves features unchanged.
    std::copy(out.begin(), out.end(), features);
    return IQ_OK;
}

}  // extern "C"
