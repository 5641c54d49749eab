/* iq.h - public interface of the image-quality libraries iq_cpu, iq_cpu_avx2, iq_cpu_avx512 and
 * iq_cuda.
 *
 * Full-reference metrics for batches of image pairs: SSIM (with optional per-position map),
 * SSIM with the contrast-structure term CS, gradients of both, GMSD, and per-pixel error
 * reductions (MSE/PSNR, MAE, Charbonnier, Huber).
 *
 * Conventions shared by every library:
 *  - Every operation returns an iq_status: 0 success, 1..5 argument rejections, negative values
 *    (iq_cuda only) the negated CUDA runtime error. A rejected call writes no output.
 *  - The caller owns every buffer. Inputs are read only. Nothing is printed, nothing is kept
 *    between calls apart from the CPU worker pool and a GPU multiprocessor-count cache.
 *  - Image metrics take dense [batch][channels][height][width] planes; plane p = n * channels + c
 *    starts at element p * height * width. Pixel reduction takes [batch][elements].
 *    Sizes are element counts, never bytes. There are no strides.
 *  - 8-bit samples enter as 0..255 (never scaled); half is decoded exactly; bfloat16 is the upper
 *    half of a binary32; double is rounded to float where a metric computes in float.
 *  - Doubles (constants, thresholds, offsets) and window weights are used as given; NaN and
 *    infinity propagate.
 */
#ifndef IQ_H
#define IQ_H

#include <stddef.h>
#include <stdint.h>

#if defined(IQ_BUILDING_LIBRARY)
#define IQ_API __attribute__((visibility("default")))
#else
#define IQ_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Interface revision; iq_cpu_abi_version() and iq_cuda_abi_version() return it. It changes when
 * an existing export changes; a revision that only adds exports (1.1: the AVX-512 query and the
 * CPU SSIM gradients) keeps it, and a host detects the additions by looking their symbols up. */
#define IQ_ABI_VERSION 1

/* Result of every operation. */
typedef int iq_status;

enum {
    IQ_OK = 0,
    IQ_ERR_DTYPE = 1,     /* element-type code not one of 0..4 */
    IQ_ERR_SHAPE = 2,     /* a size is < 1, too small for the window or operator, or too large to index */
    IQ_ERR_WINDOW = 3,    /* SSIM window size not accepted */
    IQ_ERR_PIXEL_OP = 4,  /* pixel-op code not one of 0..3 */
    IQ_ERR_ARGUMENT = 5,  /* a required pointer is null, or another argument value is unusable */
    IQ_ERR_INTERNAL = 6,  /* memory or another resource was exhausted; outputs are untouched */
    IQ_ERR_NO_DEVICE = 7  /* message only; no operation returns it */
};

/* Element types of both inputs of an image operation. */
enum {
    IQ_DTYPE_U8 = 0,   /* unsigned 8-bit, 0..255 */
    IQ_DTYPE_F16 = 1,  /* IEEE binary16, little-endian */
    IQ_DTYPE_BF16 = 2, /* bfloat16, little-endian */
    IQ_DTYPE_F32 = 3,  /* IEEE binary32 */
    IQ_DTYPE_F64 = 4   /* IEEE binary64 */
};

/* Per-element error of pixel reduction, with d = x - y. */
enum {
    IQ_PIXEL_SQUARED = 0,     /* d^2 */
    IQ_PIXEL_ABSOLUTE = 1,    /* |d| */
    IQ_PIXEL_CHARBONNIER = 2, /* sqrt(d^2 + param), param used as given (not squared) */
    IQ_PIXEL_HUBER = 3        /* a = |d|, t = param: a^2/2 below t, t*a - t^2/2 from t on */
};

/* Decibel offset that switches decibel output off. */
#define IQ_NO_DB (-1e300)

/* Stream handle of iq_cuda; the same type as cudaStream_t. Null is the default stream. */
typedef struct CUstream_st* iq_stream_t;

/* ------------------------------------------------------------------------------------------
 * iq_cpu, iq_cpu_avx2 and iq_cpu_avx512: the same exports, the eight of the first version and,
 * added in interface revision 1.1, iq_cpu_has_avx512, iq_cpu_ssim_backward and
 * iq_cpu_ssim_cs_backward. Host pointers. Each call runs to completion on the library's worker
 * pool (the calling thread takes part). Concurrent calls from several host threads are serialised
 * inside the library and give the same results as serial calls.
 * ------------------------------------------------------------------------------------------ */

/* Returns IQ_ABI_VERSION. Creates no worker pool. */
IQ_API int iq_cpu_abi_version(void);

/* Returns 1 when the processor supports AVX2 and FMA and the operating system saves the 256-bit
 * register state, else 0. A host loads iq_cpu, asks this, and loads iq_cpu_avx2 instead when it
 * answers 1. Built without architecture flags in every CPU library; creates no worker pool. */
IQ_API int iq_cpu_has_avx2(void);

/* Added in interface revision 1.1 (IQ_ABI_VERSION unchanged: nothing existing changed). Returns
 * 1 when the processor supports AVX-512 F, DQ, BW and VL beside AVX2 and FMA and the operating
 * system saves the opmask and full 512-bit register state, else 0. A host that
 * gets 1 may load iq_cpu_avx512, the fastest CPU build; otherwise it goes on with
 * iq_cpu_has_avx2. Exported by all three CPU libraries, built without architecture flags in each;
 * creates no worker pool. */
IQ_API int iq_cpu_has_avx512(void);

/* Pool size counting the calling thread. Creates the pool on first use. */
IQ_API int iq_cpu_num_threads(void);

/* Requests a pool size (counting the calling thread) for when the pool is created; values below 1
 * leave the request as it was. Only a request made before the pool exists shapes it: the pool is
 * never rebuilt. The pool never exceeds 4 times the logical processors and never 1024 threads; a
 * larger request gets that maximum. Returns the size actually in force (this call creates the
 * pool). If fewer threads could be started than requested, the pool runs with the ones that did
 * start. In the child of a fork the pool is built afresh on first use, with the same request. */
IQ_API int iq_cpu_set_num_threads(int num_threads);

/* Mean per-element error of each image (per_image != 0: out[0..batch-1]) or of the whole batch
 * (per_image == 0: out[0]). x, y: batch * elements values of type dtype each.
 * psnr_offset: IQ_NO_DB or NaN gives plain means; any other value gives psnr_offset - 10*log10(mean)
 * (PSNR for op IQ_PIXEL_SQUARED with psnr_offset = 20*log10(MAX)). A mean of 0 gives +infinity dB.
 * 8-bit squared and absolute sums are exact. Results repeat bit for bit for a given pool size.
 * Checks in order: x, y or out null -> 5; batch < 1 or elements < 1, or batch * elements not
 * addressable -> 2; op outside 0..3 -> 4; dtype outside 0..4 -> 1. */
IQ_API iq_status iq_cpu_pixel_reduce(const void* x, const void* y, int dtype, int64_t batch,
                                     int64_t elements, int op, double param, double psnr_offset,
                                     int per_image, double* out);

/* Per-image mean gradient magnitude similarity (gms_mean[batch]) and GMSD (gmsd[batch]), all
 * channels of an image pooled. downsample != 0 applies a 2x2 average first. c and e2 are rounded
 * to float. Results are bit-identical for every pool size.
 * Checks in order: x, y, gms_mean or gmsd null -> 5; a size < 1, (halved) height - 2 < 1 or
 * width - 2 < 1, or a size too large to index -> 2; dtype outside 0..4 -> 1. */
IQ_API iq_status iq_cpu_gmsd(const void* x, const void* y, int dtype, int batch, int channels,
                             int height, int width, double c, double e2, int downsample,
                             double* gms_mean, double* gmsd);

/* Mean SSIM of every plane: out_ssim[batch * channels]. window: window_size float weights, applied
 * along rows and columns as given (not normalised). shift, c1, c2 are rounded to float. The valid
 * region is (height - window_size + 1) x (width - window_size + 1); map (may be null) receives the
 * per-position SSIM there, plane after plane, row after row. Results are bit-identical for every
 * pool size. Identical inputs give exactly 1 at every position and in every mean, of this call
 * and of iq_cpu_ssim_cs, in every build (positive c1 and c2).
 * Checks in order: x, y, window or out_ssim null -> 5; a size < 1 -> 2; window_size outside 1..11
 * -> 3; window larger than the plane, or sizes too large to index -> 2; dtype outside 0..4 -> 1.
 * A rejected call allocates nothing. */
IQ_API iq_status iq_cpu_ssim(const void* x, const void* y, int dtype, int batch, int channels,
                             int height, int width, const float* window, int window_size,
                             double shift, double c1, double c2, float* map, double* out_ssim);

/* Mean SSIM and mean contrast-structure term CS of every plane (out_ssim, out_cs: batch * channels
 * each), the two quantities multi-scale SSIM is built from. Arguments and checks as iq_cpu_ssim,
 * with out_cs also required. */
IQ_API iq_status iq_cpu_ssim_cs(const void* x, const void* y, int dtype, int batch, int channels,
                                int height, int width, const float* window, int window_size,
                                double shift, double c1, double c2, double* out_ssim,
                                double* out_cs);

/* Multi-scale SSIM of every plane: out[batch * channels]. Scale 0 is x and y; scale s + 1 holds the
 * 2 x 2 block averages of scale s, ((a00 + a01) + (a10 + a11)) * 0.25 in double rounded to float (an
 * odd last row or column is dropped). Each plane's value is the product over the scales of
 * max(CS_s, 0)^weights[s], with max(SSIM, 0)^weights[scales - 1] at the last scale, CS and SSIM the
 * plane means of iq_cpu_ssim_cs with the same window, shift, c1 and c2 at every scale (pow from the
 * C library). scales = 5 with weights 0.0448, 0.2856, 0.3001, 0.2363, 0.1333 is the usual setting.
 * The pyramid's scratch (the float32 planes of scales 1 and 2, reused for the smaller ones) is that
 * of a group of planes of about 2^18 samples, or of one larger plane: 2.5 bytes per sample of it.
 * It is allocated before any work; a rejected call allocates nothing.
 * Checks in order: x, y, window, weights or out null -> 5; a size < 1 -> 2; window_size outside 1..11
 * -> 3; scales outside 1..16 -> 5; height >> (scales - 1) or width >> (scales - 1) below window_size,
 * or sizes too large to index -> 2; dtype outside 0..4 -> 1. Exhausted memory -> 6, nothing written. */
IQ_API iq_status iq_cpu_ms_ssim(const void* x, const void* y, int dtype, int batch, int channels, int height,
                                int width, const float* window, int window_size, double shift, double c1,
                                double c2, const double* weights, int scales, double* out);

/* Static text of a status code, the same words as iq_cuda_error_string for 0..7 ("ok", "unsupported
 * dtype", "unsupported shape", "unsupported window size", "unknown pixel op", "invalid argument",
 * "internal error", "no CUDA device"); "internal error" for any other code. Never null. */
IQ_API const char* iq_cpu_status_text(int status);

/* Gradient of a loss through SSIM with respect to float32 x and/or y (grad_x, grad_y: batch *
 * channels * height * width floats each, the layout of the images; either may be null, not both).
 * Every element of a requested output is overwritten; the other is never touched.
 * The loss sees SSIM through grad_map (one value per position of the SSIM map of iq_cpu_ssim, the
 * loss's derivative there) or, when grad_map is null, through grad_scalar[0], the derivative with
 * respect to the mean SSIM over all positions of all planes of the batch. window, shift, c1 and c2
 * must be those of the forward call; weights are used as given, and the gradient is exact (the
 * adjoint of the window, not of its mirror image) for asymmetric windows too. The library
 * allocates its scratch before any work starts; nothing to pass. Results are bit-identical for
 * every pool size and between calls.
 * Checks in order: x, y or window null, grad_x and grad_y both null, or grad_map and grad_scalar
 * both null -> 5; a size < 1, or sizes too large to index -> 2; window_size outside 1..11 -> 3;
 * window larger than the plane -> 2. Exhausted memory -> 6, with no output written.
 * Same mathematics and check order as iq_cuda_ssim_backward, without the device step; unlike it,
 * every window size 1..11 is accepted and the batch may exceed 2^31 samples.
 * Added in interface revision 1.1, which only adds exports: IQ_ABI_VERSION stays 1, and a host
 * that finds the symbol missing has a revision 1.0 build. */
IQ_API iq_status iq_cpu_ssim_backward(const float* x, const float* y, const float* grad_map,
                                      const float* grad_scalar, const float* window, int window_size,
                                      int batch, int channels, int height, int width, double shift,
                                      double c1, double c2, float* grad_x, float* grad_y);

/* Gradient through the per-plane means of SSIM and CS, as iq_cpu_ssim_cs reports them: grad_ssim
 * and grad_cs hold one upstream value per plane (batch * channels each, both required), what a
 * multi-scale SSIM loss needs at each scale. Other arguments, outputs and guarantees as
 * iq_cpu_ssim_backward. Checks in order: x, y or window null, grad_x and grad_y both null, or
 * grad_ssim or grad_cs null -> 5; then as iq_cpu_ssim_backward. Added in interface revision 1.1. */
IQ_API iq_status iq_cpu_ssim_cs_backward(const float* x, const float* y, const float* grad_ssim,
                                         const float* grad_cs, const float* window, int window_size,
                                         int batch, int channels, int height, int width, double shift,
                                         double c1, double c2, float* grad_x, float* grad_y);

/* Gradient of a loss through per-plane multi-scale SSIM (iq_cpu_ms_ssim's out) with respect to
 * float32 x and/or y, the whole pyramid in one call: grad[batch * channels] holds the loss's
 * derivative with respect to each plane's MS-SSIM; grad_x, grad_y (batch * channels * height *
 * width floats each, the images' layout; either may be null, not both) receive the gradient through
 * every scale's SSIM and CS and through the 2 x 2 averaging between scales (a quarter of a coarser
 * sample's gradient to each sample it averaged; nothing from a dropped last row or column). A term
 * at or below 0 (where max(term, 0) clips) passes no gradient, nor does any other term of its plane.
 * The upstream value of each scale's plane means is formed in double and rounded to float, every
 * gradient is accumulated in float32. window, shift, c1, c2, weights and scales as for the forward
 * call (which this call repeats internally on the float32 samples; the gradient does not need its
 * output). Every element of a requested output is overwritten; the other is never touched. Results
 * are bit-identical for every pool size and between calls. The scratch (the float32 pyramid and
 * gradients of a group of planes, about 5 bytes per sample of the group) is allocated before any
 * work; a rejected call allocates nothing.
 * Checks in order: x, y, window, weights or grad null, or grad_x and grad_y both null -> 5; then as
 * iq_cpu_ms_ssim (without dtype). Exhausted memory -> 6, with no output written. */
IQ_API iq_status iq_cpu_ms_ssim_backward(const float* x, const float* y, int batch, int channels, int height,
                                         int width, const float* window, int window_size, double shift, double c1,
                                         double c2, const double* weights, int scales, const double* grad,
                                         float* grad_x, float* grad_y);

/* ---- VMAF (libvmaf 0.6.1 models and their integer features) -------------------------------
 * Added in interface revision 1.1 (IQ_ABI_VERSION unchanged). The features are those of
 * libvmaf's default (integer) feature extractors, bit for bit: all integer arithmetic, so they
 * are identical in the three CPU builds and for every pool size. */

/* Per-frame features of iq_cpu_vmaf_features, in this order (IQ_VMAF_FEATURE_COUNT doubles a
 * frame). IQ_VMAF_MOTION is libvmaf's motion_sad score (motion from the previous reference frame),
 * IQ_VMAF_MOTION2 the smaller of it and the next frame's (libvmaf's motion2). */
enum {
    IQ_VMAF_ADM2 = 0,
    IQ_VMAF_ADM_SCALE0 = 1,
    IQ_VMAF_ADM_SCALE1 = 2,
    IQ_VMAF_ADM_SCALE2 = 3,
    IQ_VMAF_ADM_SCALE3 = 4,
    IQ_VMAF_MOTION = 5,
    IQ_VMAF_MOTION2 = 6,
    IQ_VMAF_VIF_SCALE0 = 7,
    IQ_VMAF_VIF_SCALE1 = 8,
    IQ_VMAF_VIF_SCALE2 = 9,
    IQ_VMAF_VIF_SCALE3 = 10,
    IQ_VMAF_FEATURE_COUNT = 11
};

/* Built-in models (libvmaf's model files of the same names, BSD-2-Clause-Patent, Netflix). The
 * NEG model expects features computed with both enhancement-gain limits 1. */
enum {
    IQ_VMAF_MODEL_V061 = 0,     /* vmaf_v0.6.1, the default; gain limits 100 */
    IQ_VMAF_MODEL_V061_NEG = 1, /* vmaf_v0.6.1neg: no credit for enhancement; gain limits 1 */
    IQ_VMAF_MODEL_4K_V061 = 2   /* vmaf_4k_v0.6.1; gain limits 100 */
};

/* VMAF features of frames consecutive luma frames: features[frames * IQ_VMAF_FEATURE_COUNT].
 * ref, dis: frames planes of height x width samples each, uint8_t when bit_depth is 8 and
 * uint16_t (values below 2^bit_depth) for 9..16, packed without padding. Motion needs the reference
 * frames around the batch, so a clip can be measured in batches with nothing kept between calls:
 * prev_ref is the reference frame before ref's first (null when the batch starts the clip) and
 * next_ref the one after its last (null when the batch ends the clip). adm_gain_limit and
 * vif_gain_limit cap the enhancement gains (libvmaf's adm_enhn_gain_limit, vif_enhn_gain_limit:
 * 100 by default, 1 for the NEG model). Scratch (about 10 bytes per frame pixel) is taken before
 * any work starts from a few blocks the library keeps between calls (one per call running at once,
 * grown to the largest frame seen, freed when the library is unloaded), so a clip measured frame by
 * frame allocates once.
 * Checks in order: ref, dis or features null -> 5; frames < 1, or height or width outside
 * 33..32768 -> 2; a gain limit outside 1..100 or NaN -> 5; bit_depth outside 8..16 -> 1.
 * Exhausted memory -> 6. A rejected call allocates nothing and writes nothing. */
IQ_API iq_status iq_cpu_vmaf_features(const void* ref, const void* dis, int bit_depth, int frames,
                                      int height, int width, const void* prev_ref,
                                      const void* next_ref, double adm_gain_limit,
                                      double vif_gain_limit, double* features);

/* VMAF score of each frame (scores[frames]) from its features (the layout of
 * iq_cpu_vmaf_features) with a built-in model: the features rescaled as the model says, its RBF
 * nu-SVR, the output rescaled back and clipped to 0..100, exactly as libvmaf computes it. Pools
 * (mean, harmonic mean 1 / mean(1 / (score + 1)) - 1, min, max) are the host's.
 * Checks in order: features or scores null -> 5; frames < 1 -> 2; model not an IQ_VMAF_MODEL_
 * code -> 5. */
IQ_API iq_status iq_cpu_vmaf_predict(const double* features, int frames, int model, double* scores);

/* VMAF scores with a model given as the text of a libvmaf JSON model file (json[0..length-1]),
 * as iq_cpu_vmaf_predict with a built-in one: an RBF nu-SVR over the features ADM2, motion2 and VIF
 * scales 0..3 (libvmaf's integer feature names), linear or no rescaling, an optional polynomial
 * score transform with rectification (applied only where the model enables it, as libvmaf does by
 * default), an optional clip. adm_gain_limit and vif_gain_limit (either may be null) receive the
 * enhancement-gain limits the model's features are to be computed with (100 unless its feature
 * options say otherwise). frames may be 0 (features and scores then unused) to read the limits
 * before computing the features. Checks in order: json null -> 5; frames < 0 -> 2; frames > 0 with
 * features or scores null -> 5; a malformed model, or one needing what the library does not
 * compute (other features or feature options, piecewise-linear transforms, other model types)
 * -> 5. Parsing allocates; a rejected call writes nothing. */
IQ_API iq_status iq_cpu_vmaf_predict_json(const char* json, size_t length, const double* features,
                                          int frames, double* scores, double* adm_gain_limit,
                                          double* vif_gain_limit);

/* ---- SSIMULACRA2 --------------------------------------------------------------------------
 * SSIMULACRA2 (version 2.1) of each image pair: scores[batch], 100 for identical images, about 90
 * visually lossless, falling (below 0 too) as the distortion grows. x is the original, y the
 * distorted image (the metric is not symmetric). Both are batch images of 3 planes (R', G', B',
 * sRGB-encoded) of height x width; 8-bit samples are 0..255 (the library scales them by the float
 * nearest 1/255), the other types 0..1 (values outside are decoded by the odd extension of the
 * curve). 16-bit data: pass float32 samples v * (1.0f / 65535) (the float reciprocal, the product
 * rounded to float), as the reference tool reads 16-bit PNGs; near-lossless scores follow the last
 * bit of the samples. Alpha is the host's: the reference tool blends images with alpha on
 * backgrounds 0.1 and 0.9 (in sR'G'B') and reports the lower score.
 * terms (may be null) receives 108 doubles per image, [channel X, Y, B][scale 0..5][norm: mean,
 * 4-norm][map: SSIM, ringing, blurring], zero for the scales an image is too small for: the
 * scale-0 image and each half-size image whose predecessor is at least 8 x 8 (odd sizes keep their
 * last row or column). The score takes the weights in the order the existing norms come, as the
 * reference tool does. Every value rounds as the reference tool's does (float arithmetic, fused
 * where it fuses); scores agree with it to its printed 8 decimals and between the builds, and are
 * bit-identical for every pool size. Scratch: a few hundred rows of floats per channel pipeline
 * (about 10 MB for a 1080p pair; no image-sized buffer; images of a batch run side by side within
 * 32 MB), allocated before any work. The baseline
 * build emulates the fused multiply-adds exactly and is about 30 times slower than iq_cpu_avx2.
 * Checks in order: x, y or scores null -> 5; batch < 1, height or width < 8, or sizes too large to
 * index -> 2; dtype outside 0..4 -> 1. A rejected call allocates nothing; exhausted memory -> 6.
 * Added in interface revision 1.1, which only adds exports. */
IQ_API iq_status iq_cpu_ssimulacra2(const void* x, const void* y, int dtype, int batch, int height,
                                    int width, double* scores, double* terms);

/* Gradient of iq_cpu_ssimulacra2: grad_x and grad_y (either may be null, not both) receive, per
 * image n, grad_scores[n] times d score / d sample of x and of y, 3 * height * width floats in the
 * inputs' layout (8-bit samples: per step of 1 in 0..255; the other types: per unit of the value
 * as decoded to float). The derivative is that of the mathematics the forward rounds: the
 * sRGB curve's rational approximation, XYB, the 2 x 2 pyramid (odd sizes as the forward), the
 * recursive blur (its exact transpose), the SSIM and edge maps, the norms and the score's mapping,
 * formed in float with double norms. Where the score is not differentiable: a norm of an all-zero
 * map passes on the mean's share only (the 4-norm's slope is taken as 0); each map clamped at zero
 * (and the opsin mix clamped at zero) has slope 0 where the clamp holds, |v| has slope 0 at v = 0;
 * the score's mapping held at 100 (identical images, or a weighted sum whose cubic is <= 0) gives
 * an all-zero gradient. Bit-identical for every pool size. Scratch: about 11 floats per pixel of
 * the first scale (about 90 MB for a 1080p pair; kept for the next call, as the forward's), allocated
 * before any work; images of a batch run one after another, each stage on the whole
 * pool. Time: about 3 times the forward's (1080p, one thread). Checks in order: x, y or grad_scores null, or
 * grad_x and grad_y both null -> 5; then as iq_cpu_ssimulacra2. Exhausted memory -> 6, with no
 * output written. Added in interface revision 1.1. */
IQ_API iq_status iq_cpu_ssimulacra2_backward(const void* x, const void* y, int dtype, int batch, int height,
                                             int width, const double* grad_scores, float* grad_x,
                                             float* grad_y);

/* Where iq_cpu_ssimulacra2's score is lost: the first scale's (full-resolution) error maps of
 * each pair, maps[batch][channel X, Y, B][map SSIM, ringing, blurring][height][width] (9 planes
 * of floats per image): at each position the value whose mean and 4-norm over the plane are the
 * scale-0 norms of iq_cpu_ssimulacra2's terms (the same values, rounded to float; the score
 * weighs the six norms of each channel by its own weights). All zero for identical images. The
 * coarser scales' maps are not returned. Deterministic and bit-identical for every pool size.
 * Scratch: about 7 floats per pixel (about 60 MB for a 1080p pair), allocated before any work.
 * Checks in order: x, y or maps null -> 5; then as iq_cpu_ssimulacra2. A rejected call writes
 * nothing; exhausted memory -> 6, with nothing written. Added in interface revision 1.1. */
IQ_API iq_status iq_cpu_ssimulacra2_maps(const void* x, const void* y, int dtype, int batch, int height, int width,
                                         float* maps);

/* ------------------------------------------------------------------------------------------
 * iq_cuda: device pointers. Every kernel-launching operation ends with (device, stream): device
 * < 0 runs on the calling thread's current device; otherwise the device is selected for the call
 * and the caller's device restored before returning. Operations only enqueue work on stream and
 * return; results are valid once the stream has reached them. The library allocates nothing:
 * partial-sum buffers are sized with the workspace queries.
 * ------------------------------------------------------------------------------------------ */

/* Returns IQ_ABI_VERSION. */
IQ_API int iq_cuda_abi_version(void);

/* Number of CUDA devices. On failure stores 0 and returns the negated runtime code. count may
 * be null. */
IQ_API iq_status iq_cuda_device_count(int* count);

/* Static message for any status: the texts of the status table, "internal error" for 6 and for
 * codes above 7, and the CUDA runtime's own text for negative codes. Never null. */
IQ_API const char* iq_cuda_error_string(int status);

/* Partial-sum slots per image for iq_cuda_pixel_reduce (allocate batch * that many doubles). */
IQ_API iq_status iq_cuda_pixel_workspace(int64_t batch, int64_t elements, int device,
                                         int* blocks_per_image);

/* Tiles per plane for iq_cuda_gmsd (allocate batch * channels * that many doubles, twice). */
IQ_API iq_status iq_cuda_gmsd_workspace(int height, int width, int downsample,
                                        int* tiles_per_plane);

/* Per-image and batch means of a per-element error, optionally in decibels (PSNR).
 * partials: batch * blocks_per_image doubles; any positive blocks_per_image works, the workspace
 * query's is the intended one. Every output may be null. Only psnr_offset == IQ_NO_DB exactly
 * leaves both decibel outputs unwritten (NaN switches them on). param is rounded to float.
 * Checks in order: x, y or partials null -> 5; op outside 0..3 -> 4; batch, elements or
 * blocks_per_image < 1, or batch * elements or batch * blocks_per_image >= 2^31 -> 2; device
 * selection (negated runtime code); dtype outside 0..4 -> 1. batch above 65535 is refused by the
 * launch (-9). */
IQ_API iq_status iq_cuda_pixel_reduce(const void* x, const void* y, int dtype, int64_t batch,
                                      int64_t elements, int op, double param, double psnr_offset,
                                      double* partials, int blocks_per_image,
                                      double* out_per_image, double* out_mean,
                                      double* out_db_per_image, double* out_db_mean, int device,
                                      iq_stream_t stream);

/* Per-image mean GMS and GMSD. partial_sum, partial_sumsq: batch * channels * tiles_per_plane
 * doubles each; tiles_per_plane must equal iq_cuda_gmsd_workspace's answer. c and e2 are rounded
 * to float. Checks in order: x, y, a partial buffer, gms_mean or gmsd null -> 5; a size < 1, the
 * whole batch >= 2^31 elements, or (halved) height - 2 < 1 or width - 2 < 1 -> 2; device selection
 * (negated runtime code); tiles_per_plane not the workspace answer -> 5; dtype outside 0..4 -> 1.
 * batch * channels above 65535 is refused by the launch (-9). */
IQ_API iq_status iq_cuda_gmsd(const void* x, const void* y, int dtype, int batch, int channels,
                              int height, int width, double c, double e2, int downsample,
                              double* partial_sum, double* partial_sumsq, int tiles_per_plane,
                              double* gms_mean, double* gmsd, int device, iq_stream_t stream);

/* Partial-sum slots per plane for the SSIM operations (window_size 3..11). */
IQ_API iq_status iq_cuda_ssim_workspace(int height, int width, int window_size,
                                        int* blocks_per_plane);

/* Mean SSIM per image (channels pooled) and over the batch, optional map. window_size 3, 5, 7, 9
 * or 11. partials: batch * channels * blocks_per_plane doubles. map, out_per_image and out_mean
 * may be null. batch * channels above 65535 is refused by the launch (-9), as in every SSIM
 * operation below. Identical inputs give exactly 1 everywhere, here and in iq_cuda_ssim_cs. */
IQ_API iq_status iq_cuda_ssim(const void* x, const void* y, int dtype, int batch, int channels,
                              int height, int width, const float* window, int window_size,
                              double shift, double c1, double c2, float* map, double* partials,
                              int blocks_per_plane, double* out_per_image, double* out_mean,
                              int device, iq_stream_t stream);

/* Mean SSIM and CS per plane (batch * channels values each). batch * channels above 65535 is
 * refused by the launch (-9). */
IQ_API iq_status iq_cuda_ssim_cs(const void* x, const void* y, int dtype, int batch, int channels,
                                 int height, int width, const float* window, int window_size,
                                 double shift, double c1, double c2, double* ssim_partials,
                                 double* cs_partials, int blocks_per_plane, double* out_ssim,
                                 double* out_cs, int device, iq_stream_t stream);

/* Workspace of iq_cuda_ms_ssim in doubles (stores it in *doubles): SSIM and CS partial sums of the
 * first scale, per-plane SSIM and CS, and the float32 planes of scales 1 and 2 of both inputs.
 * Checks as iq_cuda_ms_ssim's before device selection. */
IQ_API iq_status iq_cuda_ms_ssim_workspace(int batch, int channels, int height, int width, int window_size,
                                           int scales, int64_t* doubles);

/* Multi-scale SSIM per plane into out (device, batch * channels doubles): what iq_cpu_ms_ssim
 * computes, from iq_cuda_ssim_cs at each scale (2 x 2 averages in double rounded to float between
 * scales, max(CS, 0)^w and max(SSIM, 0)^w at the last, pow of the device); it agrees with the CPU
 * to the rounding of iq_cuda_ssim_cs. weights: `scales` host doubles. workspace: device doubles,
 * at least iq_cuda_ms_ssim_workspace's count. Checks in order: x, y, window, weights, workspace or
 * out null -> 5; a size < 1 or the batch >= 2^31 elements -> 2; window_size outside 3..11 -> 3;
 * the first scale's valid region empty -> 2; scales outside 1..16 -> 5; height >> (scales - 1) or
 * width >> (scales - 1) below window_size -> 2; device selection (negated runtime code);
 * workspace_doubles too small -> 5; dtype outside 0..4 -> 1; even window_size -> 3. */
IQ_API iq_status iq_cuda_ms_ssim(const void* x, const void* y, int dtype, int batch, int channels, int height,
                                 int width, const float* window, int window_size, double shift, double c1,
                                 double c2, const double* weights, int scales, double* workspace,
                                 int64_t workspace_doubles, double* out, int device, iq_stream_t stream);

/* Workspace of iq_cuda_ssimulacra2 in doubles (stores it in *doubles): per pair the XYB planes of
 * both images and the blur's row pass over five signals of three channels at the first scale
 * (21 floats per pixel), the linear planes of two lower scales, per-column sums and the norms;
 * about 90 bytes per pixel of a pair (190 MB for a 1080p pair). Checks as iq_cuda_ssimulacra2's
 * shape checks, after doubles null -> 5. */
IQ_API iq_status iq_cuda_ssimulacra2_workspace(int batch, int height, int width, int64_t* doubles);

/* SSIMULACRA2 per image pair on the device: what iq_cpu_ssimulacra2 computes from the same
 * inputs (x original, y distorted; batch images of 3 planes R', G', B' of height x width, the
 * five element types as there), scores[batch] and, when terms is not null, 108 norms per image
 * (device doubles, laid out as there). Every per-pixel value rounds as the CPU builds round it;
 * the norms' sums are reduced in a fixed order (per column down the rows, then the columns by a
 * fixed tree), so results are deterministic and agree with the CPU builds to the order of those
 * double sums. workspace: device doubles, at least iq_cuda_ssimulacra2_workspace's count. Checks
 * in order: x, y, workspace or scores null -> 5; batch < 1, height or width < 8, or
 * batch * 15 * height * width >= 2^31 -> 2; device selection (negated runtime code);
 * workspace_doubles too small -> 5; dtype outside 0..4 -> 1. Added in interface revision 1.1. */
IQ_API iq_status iq_cuda_ssimulacra2(const void* x, const void* y, int dtype, int batch, int height, int width,
                                     double* workspace, int64_t workspace_doubles, double* scores, double* terms,
                                     int device, iq_stream_t stream);

/* Workspace of iq_cuda_ms_ssim_backward in doubles (stores it in *doubles): the first scale's SSIM
 * and CS partial sums, every scale's per-plane SSIM and CS and their upstream values, the float32
 * pyramid of both inputs, two scales of float32 gradients of each, and 4 floats per position of
 * the first scale. Checks as iq_cuda_ms_ssim_workspace's. */
IQ_API iq_status iq_cuda_ms_ssim_backward_workspace(int batch, int channels, int height, int width, int window_size,
                                                    int scales, int64_t* doubles);

/* Gradient of a loss through per-plane MS-SSIM with respect to float32 x and/or y (device; either
 * output may be null, not both), the whole pyramid in one call: what iq_cpu_ms_ssim_backward
 * computes, from iq_cuda_ssim_cs and iq_cuda_ssim_cs_backward at each scale (the device's pow for
 * the upstream values; it agrees with the CPU to their rounding). grad: batch * channels device
 * doubles, the loss's derivative with respect to each plane's MS-SSIM; weights: `scales` host
 * doubles; workspace: device doubles, at least iq_cuda_ms_ssim_backward_workspace's count. Every
 * element of a requested output is overwritten. Checks in order: x, y, window, weights, grad or
 * workspace null, or grad_x and grad_y both null -> 5; then as iq_cuda_ms_ssim (without dtype). */
IQ_API iq_status iq_cuda_ms_ssim_backward(const float* x, const float* y, int batch, int channels, int height,
                                          int width, const float* window, int window_size, double shift, double c1,
                                          double c2, const double* weights, int scales, const double* grad,
                                          double* workspace, int64_t workspace_doubles, float* grad_x,
                                          float* grad_y, int device, iq_stream_t stream);

/* Workspace of iq_cuda_ssimulacra2_backward in doubles (stores it in *doubles): every scale's
 * linear planes, XYB values and blurred signals kept from the forward passes, the adjoint
 * recursions' sums and two scales of gradients; about 190 bytes per pixel of a pair (390 MB for a
 * 1080p pair). Checks as iq_cuda_ssimulacra2_backward's shape checks, after doubles null -> 5. */
IQ_API iq_status iq_cuda_ssimulacra2_backward_workspace(int batch, int height, int width, int64_t* doubles);

/* Gradient of iq_cuda_ssimulacra2 on the device: what iq_cpu_ssimulacra2_backward computes from the
 * same inputs, grad_x and grad_y (device floats, either may be null, not both) receiving per pair
 * n grad_scores[n] (device doubles) times d score / d sample, in the inputs' layout, with the same
 * conventions where the score is not differentiable; every value formed as there, so the two agree
 * to float rounding (the norms' sums run in another order). Deterministic. workspace: device
 * doubles, at least iq_cuda_ssimulacra2_backward_workspace's count. Checks in order: x, y,
 * grad_scores or workspace null, or grad_x and grad_y both null -> 5; then as
 * iq_cuda_ssimulacra2. Added in interface revision 1.1. */
IQ_API iq_status iq_cuda_ssimulacra2_backward(const void* x, const void* y, int dtype, int batch, int height,
                                              int width, const double* grad_scores, double* workspace,
                                              int64_t workspace_doubles, float* grad_x, float* grad_y, int device,
                                              iq_stream_t stream);

/* Gradient of a loss through SSIM with respect to float32 x (and y). The upstream gradient is
 * per map position (grad_map) or one value for the batch mean SSIM (grad_scalar, used when
 * grad_map is null). workspace: 3 * n floats, 4 * n when grad_y is requested, with
 * n = batch * channels * out_height * out_width. grad_x or grad_y may be null, not both.
 * batch * channels above 65535 is refused by the launch (-9). */
IQ_API iq_status iq_cuda_ssim_backward(const float* x, const float* y, const float* grad_map,
                                       const float* grad_scalar, const float* window,
                                       int window_size, int batch, int channels, int height,
                                       int width, double shift, double c1, double c2,
                                       float* workspace, float* grad_x, float* grad_y, int device,
                                       iq_stream_t stream);

/* Gradient through the per-plane means of SSIM and CS (grad_ssim, grad_cs: one value per plane,
 * both required). Other arguments as iq_cuda_ssim_backward; batch * channels above 65535 is
 * refused by the launch (-9). */
IQ_API iq_status iq_cuda_ssim_cs_backward(const float* x, const float* y, const float* grad_ssim,
                                          const float* grad_cs, const float* window,
                                          int window_size, int batch, int channels, int height,
                                          int width, double shift, double c1, double c2,
                                          float* workspace, float* grad_x, float* grad_y,
                                          int device, iq_stream_t stream);

/* Workspace of iq_cuda_vmaf_features in 64-bit words (stores it in *words): about 11 bytes per
 * frame pixel (the scales' planes of one frame; frames reuse them) plus 42 words per frame.
 * Checks: words null -> 5; then the shape checks of iq_cuda_vmaf_features. */
IQ_API iq_status iq_cuda_vmaf_workspace(int frames, int height, int width, int64_t* words);

/* VMAF features of frames consecutive luma frames, the same bits as iq_cpu_vmaf_features gives
 * for the same arguments (same layout, gain limits, batches and prev_ref / next_ref rule; ref,
 * dis, prev_ref and next_ref here are device pointers). The integer sums are formed on the device;
 * their last floating-point steps are the CPU build's own and run on the host, so features is
 * HOST memory (frames * IQ_VMAF_FEATURE_COUNT doubles) and, unlike the other iq_cuda operations,
 * the call waits for stream to finish the work before it returns. workspace: device memory of at
 * least iq_cuda_vmaf_workspace's words. Checks in order: ref, dis, workspace or features null -> 5;
 * frames < 1, or height or width outside 33..32768 -> 2; a gain limit outside 1..100 or NaN -> 5;
 * bit_depth outside 8..16 -> 1; then device selection; workspace_words too small -> 5. A rejected
 * or failed call writes nothing to features. Added in interface revision 1.1. */
IQ_API iq_status iq_cuda_vmaf_features(const void* ref, const void* dis, int bit_depth, int frames,
                                       int height, int width, const void* prev_ref,
                                       const void* next_ref, double adm_gain_limit,
                                       double vif_gain_limit, int64_t* workspace,
                                       int64_t workspace_words, double* features, int device,
                                       iq_stream_t stream);

#ifdef __cplusplus
}
#endif

#endif /* IQ_H */
