// Gradient of SSIMULACRA2: d score / d samples of either or both images of each pair.
#pragma once

#include "iq.h"

namespace iq {

// Checks shape and element type (pointers are checked by the export), then writes d score / d
// sample, times grad_scores[n], for image n of x into grad_x and of y into grad_y (either may be
// null). 3 * height * width floats per image in the inputs' layout.
iq_status ssimulacra2_backward_engine(const void* x, const void* y, int dtype, int batch, int height, int width,
                                      const double* grad_scores, float* grad_x, float* grad_y);

// Checks as the engine above, then writes the first scale's error maps of each pair: 9 planes of
// height x width floats per image, [channel X, Y, B][map SSIM, ringing, blurring].
iq_status ssimulacra2_maps_engine(const void* x, const void* y, int dtype, int batch, int height, int width,
                                  float* maps);

namespace s2 {

// One image pair: the gradient of sum_t term_weights[t] * terms[t] over the 108 norms (layout of
// the forward's terms), written to grad_x / grad_y (either may be null), and the norms to terms.
// The score's gradient is this with the score's weights times d score / d weighted sum; the tests
// call it with one weight at a time to check every map and norm alone. Shape and type as the
// engine accepts them; returns IQ_ERR_INTERNAL when scratch cannot be had.
iq_status ssimulacra2_terms_backward(const void* x, const void* y, int dtype, int height, int width,
                                     const double* term_weights, double* terms, float* grad_x, float* grad_y);

// d score / d (the weighted sum of the norms, before its scaling), from the 108 norms of an
// image with `scales` scales; zero where the score is clamped at 100 (identical images).
double score_slope(const double* terms, int scales);

// The weight of each of the 108 norms in the score of an image with `scales` scales.
void score_weights(int scales, double out[108]);

}  // namespace s2
}  // namespace iq
