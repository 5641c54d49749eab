// SSIMULACRA2 export of iq_cuda and its workspace query: per scale the XYB planes, the row pass,
// the column pass with the maps, the norms; then the scores, all on the caller's stream.
#include <cstdint>

#include "device_guard.h"
#include "iq.h"
#include "ssimulacra2_launch.h"
#include "ssimulacra2_passes.h"
#include "status.h"

namespace {

using iq::s2h::float_slots;

// Offsets into the workspace, in doubles.
struct s2_layout {
    iq::s2h::scales_info scales;
    std::int64_t terms, colsums, xyb, rows, lin[2], total;
};

iq_status s2_layout_of(int batch, int height, int width, s2_layout* l) {
    if (const iq_status s = iq::s2h::shape_of(batch, height, width, &l->scales)) return s;
    const iq::s2h::scales_info& sc = l->scales;
    const std::int64_t b = batch, p0 = sc.plane(0);
    const std::int64_t p1 = sc.plane(1), p2 = sc.count > 2 ? sc.plane(2) : 0;
    l->terms = 0;
    l->colsums = b * iq::s2h::TERMS;
    l->xyb = l->colsums + b * 3 * 6 * width;
    l->rows = l->xyb + float_slots(b * 6 * p0);
    // Linear planes of scale s (s >= 1) are kept while scale s + 1 is made from them: scales 1,
    // 3, 5 in the first region, 2 and 4 in the second.
    l->lin[0] = l->rows + float_slots(b * 15 * p0);
    l->lin[1] = l->lin[0] + (sc.count > 2 ? float_slots(b * 6 * p1) : 0);
    l->total = l->lin[1] + (sc.count > 3 ? float_slots(b * 6 * p2) : 0);
    return IQ_OK;
}

}  // namespace

extern "C" {

IQ_API iq_status iq_cuda_ssimulacra2_workspace(int batch, int height, int width, int64_t* doubles) {
    if (doubles == nullptr) return IQ_ERR_ARGUMENT;
    s2_layout l;
    if (const iq_status s = s2_layout_of(batch, height, width, &l)) return s;
    *doubles = l.total;
    return IQ_OK;
}

IQ_API iq_status iq_cuda_ssimulacra2(const void* x, const void* y, int dtype, int batch, int height, int width,
                                     double* workspace, int64_t workspace_doubles, double* scores, double* terms,
                                     int device, iq_stream_t stream) {
    if (x == nullptr || y == nullptr || workspace == nullptr || scores == nullptr) return IQ_ERR_ARGUMENT;
    s2_layout l;
    if (const iq_status s = s2_layout_of(batch, height, width, &l)) return s;

    iq::device_guard guard(device);
    if (guard.status != 0) return -guard.status;
    if (workspace_doubles < l.total) return IQ_ERR_ARGUMENT;
    if (dtype < IQ_DTYPE_U8 || dtype > IQ_DTYPE_F64) return IQ_ERR_DTYPE;

    const int count = l.scales.count;
    double* norms = workspace + l.terms;
    float* ping[2] = {reinterpret_cast<float*>(workspace + l.lin[0]), reinterpret_cast<float*>(workspace + l.lin[1])};
    // Scale s's linear planes, kept when a further scale is made from them.
    float* lin[iq::s2h::SCALES] = {};
    for (int s = 1; s + 1 < count; ++s) lin[s] = ping[(s - 1) % 2];
    float* xyb[iq::s2h::SCALES];
    float* const no_signals[iq::s2h::SCALES] = {};
    for (float*& p : xyb) p = reinterpret_cast<float*>(workspace + l.xyb);  // one buffer, scale after scale
    cudaError_t e = iq::s2h::forward_norms(x, y, dtype, batch, l.scales, lin, xyb, no_signals,
                                           reinterpret_cast<float*>(workspace + l.rows), workspace + l.colsums, norms,
                                           stream);
    if (e == cudaSuccess) e = iq::launch_s2_score(norms, batch, count, scores, terms, stream);
    return e == cudaSuccess ? IQ_OK : iq::cuda_status(e);
}

}  // extern "C"
