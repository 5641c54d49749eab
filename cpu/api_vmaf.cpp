// Exports of VMAF: pointer checks, then the feature engine or the models, behind the C boundary.
#include <vector>

#include "api_guard.h"
#include "iq.h"
#include "vmaf/vmaf_engine.h"
#include "vmaf/vmaf_model.h"
#include "vmaf/vmaf_model_json.h"

extern "C" {

// Covers the two stages of VMAF: extracting a row of features per frame, then scoring those rows
// with a built-in model or one parsed from JSON. The feature rows are the only link between the
// stages, so they can be computed once and scored by several models.
IQ_API iq_status iq_cpu_vmaf_features(const void* ref, const void* dis, int bit_depth, int frames,
                                      int height, int width, const void* prev_ref,
                                      const void* next_ref, double adm_gain_limit,
                                      double vif_gain_limit, double* features) {
    if (ref == nullptr || dis == nullptr || features == nullptr) return IQ_ERR_ARGUMENT;
    return iq::guarded([&] {
        return iq::vmaf_features_engine(ref, dis, bit_depth, frames, height, width, prev_ref, next_ref,
                                        adm_gain_limit, vif_gain_limit, features);
    });
}

IQ_API iq_status iq_cpu_vmaf_predict(const double* features, int frames, int model, double* scores) {
    if (features == nullptr || scores == nullptr) return IQ_ERR_ARGUMENT;
    if (frames < 1) return IQ_ERR_SHAPE;
    // A null result marks a model number with no built-in model, reported as a bad argument.
    const iq::vmaf_model* m = iq::built_in_vmaf_model(model);
    if (m == nullptr) return IQ_ERR_ARGUMENT;
    for (int f = 0; f < frames; ++f) {
        // The frame index is widened before the multiplication, so the row offset is not computed
        // in int.
        scores[f] = iq::vmaf_predict(*m, features + static_cast<std::ptrdiff_t>(f) * IQ_VMAF_FEATURE_COUNT);
    }
    return IQ_OK;
}

IQ_API iq_status iq_cpu_vmaf_predict_json(const char* json, size_t length, const double* features,
                                          int frames, double* scores, double* adm_gain_limit,
                                          double* vif_gain_limit) {
    if (json == nullptr) return IQ_ERR_ARGUMENT;
    // Zero frames is valid here, unlike in the built-in variant: the model is parsed and only its
    // gain limits are returned, with features and scores allowed to be null.
    if (frames < 0) return IQ_ERR_SHAPE;
    if (frames > 0 && (features == nullptr || scores == nullptr)) return IQ_ERR_ARGUMENT;
    return iq::guarded([&] {
        iq::parsed_vmaf_model parsed;
        // Parsing comes before any write, so a rejected model leaves every output untouched.
        if (!iq::parse_vmaf_model_json(json, length, parsed)) return IQ_ERR_ARGUMENT;
        for (int f = 0; f < frames; ++f) {
            scores[f] = iq::vmaf_predict(parsed.model, features + static_cast<std::ptrdiff_t>(f) * IQ_VMAF_FEATURE_COUNT);
        }
        if (adm_gain_limit != nullptr) *adm_gain_limit = parsed.model.adm_gain_limit;
        if (vif_gain_limit != nullptr) *vif_gain_limit = parsed.model.vif_gain_limit;
        return IQ_OK;
    });
}

}  // extern "C"
