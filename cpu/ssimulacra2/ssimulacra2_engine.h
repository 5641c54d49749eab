// SSIMULACRA2 over a batch of R'G'B' image pairs: checks, the pyramid, the pooled stages, scores.
#pragma once

#include "iq.h"

namespace iq {

constexpr int SSIMULACRA2_MIN_SIZE = 8;
constexpr int SSIMULACRA2_SCALES = 6;
constexpr int SSIMULACRA2_TERMS = 108;

// Checks shape and element type (pointers are checked by the export), then writes one score per
// image and, when terms is not null, its 108 norms.
iq_status ssimulacra2_engine(const void* x, const void* y, int dtype, int batch, int height,
                             int width, double* scores, double* terms);

namespace s2 {

// The score from 108 norms laid out [channel][scale][norm][map] (zero for the scales that do not
// exist): the weighted sum over the `scales` existing scales, taking the weights in the order the
// norms come, then the reference's polynomial and power mapping.
double score_from_terms(const double* terms, int scales);

// Number of scales of a width x height image: the first, and each further one whose previous
// scale is at least 8 x 8.
int scale_count(int width, int height);

// The score's 108 weights, in the order score_from_terms takes them.
const double* score_weight_table();

}  // namespace s2
}  // namespace iq
