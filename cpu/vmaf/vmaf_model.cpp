// VMAF prediction: each libvmaf step in its order and its floating-point association.
#include "vmaf_model.h"

#include <cmath>

namespace iq {
namespace {

#include "vmaf_model_table.inc"

}  // namespace

// Finds a built-in model by its code, which is its index in the included table, and scores a frame
// with a model: rescale the features, sum an RBF kernel over the support vectors, undo the output
// scaling, then transform and clip if the model asks for it.
const vmaf_model* built_in_vmaf_model(int code) {
    constexpr int count = static_cast<int>(sizeof(BUILT_IN_MODELS) / sizeof(BUILT_IN_MODELS[0]));
    if (code < 0 || code >= count) return nullptr;
    return &BUILT_IN_MODELS[code];
}

double vmaf_predict(const vmaf_model& m, const double* features) {
    // Eight matches the model's features array, so feature_count must not exceed it.
    double x[8];
    for (int k = 0; k < m.feature_count; ++k) {
        x[k] = m.slopes[k + 1] * features[m.features[k]] + m.intercepts[k + 1];
    }
    double sum = 0;
    for (int i = 0; i < m.sv_count; ++i) {
        const double* sv = m.sv + static_cast<std::ptrdiff_t>(i) * m.feature_count;
        double dist = 0;
        for (int k = 0; k < m.feature_count; ++k) {
            const double d = x[k] - sv[k];
            dist += d * d;
        }
        sum += m.coef[i] * std::exp(-m.gamma * dist);
    }
    sum -= m.rho;
    double y = (sum - m.intercepts[0]) / m.slopes[0];
    if (m.transform) {
        const double in = y;
        double out = in;
        if (m.poly_present[0] || m.poly_present[1] || m.poly_present[2]) {
            out = 0.;
            if (m.poly_present[0]) out += m.poly[0];
            if (m.poly_present[1]) out += m.poly[1] * in;
            if (m.poly_present[2]) out += m.poly[2] * in * in;
        }
        // Both limits compare with the score before the polynomial: for in = 50 and out = 47,
        // out_gte_in brings back 50.
        if (m.out_lte_in) out = out > in ? in : out;
        if (m.out_gte_in) out = out < in ? in : out;
        y = out;
    }
    if (m.clip) {
        y = y < m.clip_min ? m.clip_min : y;
        y = y > m.clip_max ? m.clip_max : y;
    }
    return y;
}

}  // namespace iq
