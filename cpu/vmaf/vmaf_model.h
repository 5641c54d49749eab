// VMAF's nu-SVR models: the built-in three and the prediction of a frame's score from its
// features, as libvmaf computes it.
#pragma once

#include "iq.h"

namespace iq {

// A libvmaf model: RBF nu-SVR over linearly rescaled features, then the output rescaled back,
// optionally transformed by a polynomial with rectification, and clipped.
struct vmaf_model {
    const char* name;
    int feature_count;
    int features[8];          // the IQ_VMAF_ feature index of each model input
    int sv_count;
    const double* sv;         // sv_count x feature_count, dense (absent values are 0)
    const double* coef;       // sv_count
    double gamma;
    double rho;
    double slopes[9];         // [0]: output, [1..]: the inputs
    double intercepts[9];
    bool transform;           // libvmaf applies the score transform only when it is enabled
    double poly[3];           // p0 + p1 y + p2 y^2, each term when present
    bool poly_present[3];
    bool out_gte_in;
    bool out_lte_in;
    bool clip;
    double clip_min;
    double clip_max;
    double adm_gain_limit;    // the feature options the model was trained with
    double vif_gain_limit;
};

// The built-in model with an IQ_VMAF_MODEL_ code, or null.
const vmaf_model* built_in_vmaf_model(int code);

// The score of one frame from its IQ_VMAF_FEATURE_COUNT features.
double vmaf_predict(const vmaf_model& m, const double* features);

}  // namespace iq
