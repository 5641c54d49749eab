/* A stand-in for the CPU library whose answers are fixed when it is built (FAKE_ABI,
 * FAKE_HAS_AVX2, FAKE_HAS_AVX512, FAKE_ID), so that tests can steer and observe iqm's choice of build on any
 * processor. Every metric writes FAKE_ID, which tells the tests which file computed it. */
#include "iq.h"

/* Exports the C interface of the CPU library with answers that never depend on the pixels. Each
   metric function discards its inputs, works out from batch, channels or frames how many results
   the caller expects, has fill write that many, and returns IQ_OK. Macros shape the build further:
   leaving FAKE_HAS_AVX512 undefined or defining FAKE_WITHOUT_SSIM_CS removes a symbol, and
   FAKE_COUNT_SSIM makes iq_cpu_ssim report its call count, the one piece of state kept between
   calls. */
IQ_API int iq_cpu_abi_version(void) { return FAKE_ABI; }
IQ_API int iq_cpu_has_avx2(void) { return FAKE_HAS_AVX2; }
/* A library of the first interface revision has no iq_cpu_has_avx512. */
#ifdef FAKE_HAS_AVX512
IQ_API int iq_cpu_has_avx512(void) { return FAKE_HAS_AVX512; }
#endif
/* The count stays 1 even after iq_cpu_set_num_threads, which returns its argument and stores
   nothing. */
IQ_API int iq_cpu_num_threads(void) { return 1; }
IQ_API int iq_cpu_set_num_threads(int n) { return n; }

/* The caller's array must have room for n doubles; with n of zero or less nothing is written. */
static void fill(double* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = FAKE_ID;
}

IQ_API iq_status iq_cpu_pixel_reduce(const void* x, const void* y, int dtype, int64_t batch, int64_t elements,
                                     int op, double param, double psnr_offset, int per_image, double* out) {
    (void)x, (void)y, (void)dtype, (void)elements, (void)op, (void)param, (void)psnr_offset;
    /* With per_image zero the whole batch shares one value: a batch of 3 writes only out[0], while
       a nonzero per_image writes out[0] to out[2]. */
    fill(out, per_image ? batch : 1);
    return IQ_OK;
}

IQ_API iq_status iq_cpu_gmsd(const void* x, const void* y, int dtype, int batch, int channels, int height,
                             int width, double c, double e2, int downsample, double* gms_mean, double* gmsd) {
    (void)x, (void)y, (void)dtype, (void)channels, (void)height, (void)width, (void)c, (void)e2, (void)downsample;
    /* Both arrays get one value per batch entry, whatever the channel count, and neither may be
       null. */
    fill(gms_mean, batch);
    fill(gmsd, batch);
    return IQ_OK;
}

IQ_API iq_status iq_cpu_ssim(const void* x, const void* y, int dtype, int batch, int channels, int height,
                             int width, const float* window, int window_size, double shift, double c1, double c2,
                             float* map, double* out_ssim) {
    (void)x, (void)y, (void)dtype, (void)height, (void)width, (void)window, (void)window_size, (void)shift;
    (void)c1, (void)c2, (void)map;
    /* Widening batch first makes the product 64-bit, so large counts do not overflow int. */
    fill(out_ssim, (int64_t)batch * channels);
#ifdef FAKE_COUNT_SSIM
    /* Every value is the number of calls so far, and a map (when asked for) is all 1.0: a tool
     * that computes its maps with a second call shows it in its means. */
    static int calls = 0;
    /* Counted before it is written, so the first call yields 1 and the second 2. */
    ++calls;
    /* Replaces the FAKE_ID values that fill has just written. */
    for (int64_t i = 0; i < (int64_t)batch * channels; ++i) out_ssim[i] = calls;
    if (map != 0) {
        /* A map covers only the positions where the window fits: an 11-tap window on a 40x30 plane
           gives 30 * 20 = 600 entries per plane. */
        for (int64_t i = 0; i < (int64_t)batch * channels * (height - window_size + 1) * (width - window_size + 1); ++i)
            map[i] = 1.0f;
    }
#endif
    return IQ_OK;
}

#ifndef FAKE_WITHOUT_SSIM_CS
/* A build with FAKE_WITHOUT_SSIM_CS lacks this symbol, so looking it up by name finds nothing. */
IQ_API iq_status iq_cpu_ssim_cs(const void* x, const void* y, int dtype, int batch, int channels, int height,
                                int width, const float* window, int window_size, double shift, double c1,
                                double c2, double* out_ssim, double* out_cs) {
    (void)x, (void)y, (void)dtype, (void)height, (void)width, (void)window, (void)window_size, (void)shift;
    (void)c1, (void)c2;
    fill(out_ssim, (int64_t)batch * channels);
    fill(out_cs, (int64_t)batch * channels);
    return IQ_OK;
}
#endif

IQ_API iq_status iq_cpu_vmaf_features(const void* ref, const void* dis, int bit_depth, int frames, int height,
                                      int width, const void* prev_ref, const void* next_ref,
                                      double adm_gain_limit, double vif_gain_limit, double* features) {
    (void)ref, (void)dis, (void)bit_depth, (void)height, (void)width, (void)prev_ref, (void)next_ref;
    (void)adm_gain_limit, (void)vif_gain_limit;
    /* Each frame takes IQ_VMAF_FEATURE_COUNT consecutive doubles. */
    fill(features, (int64_t)frames * IQ_VMAF_FEATURE_COUNT);
    return IQ_OK;
}

IQ_API iq_status iq_cpu_vmaf_predict(const double* features, int frames, int model, double* scores) {
    (void)features, (void)model;
    fill(scores, frames);
    return IQ_OK;
}

IQ_API iq_status iq_cpu_ms_ssim(const void* x, const void* y, int dtype, int batch, int channels, int height,
                                int width, const float* window, int window_size, double shift, double c1,
                                double c2, const double* weights, int scales, double* out) {
    (void)x, (void)y, (void)dtype, (void)height, (void)width, (void)window, (void)window_size, (void)shift;
    (void)c1, (void)c2, (void)weights, (void)scales;
    /* One value per image and channel; the number of scales does not enlarge the output. */
    fill(out, (int64_t)batch * channels);
    return IQ_OK;
}

IQ_API const char* iq_cpu_status_text(int status) { return status == 0 ? "ok" : "fake failure"; }

IQ_API iq_status iq_cpu_vmaf_predict_json(const char* json, size_t length, const double* features, int frames,
                                          double* scores, double* adm_gain_limit, double* vif_gain_limit) {
    (void)json, (void)length, (void)features;
    /* With no frames the scores are left alone, yet the limits below are still set, so a call can
       ask for the limits only. */
    if (frames > 0) fill(scores, frames);
    /* Either limit pointer may be null. The value is 100 whatever the JSON says, since the model
       text is never parsed. */
    if (adm_gain_limit) *adm_gain_limit = 100;
    if (vif_gain_limit) *vif_gain_limit = 100;
    return IQ_OK;
}
