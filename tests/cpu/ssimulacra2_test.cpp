// SSIMULACRA2 in each CPU build: the reference tool's scores on the committed corpus pairs, every
// stage against a plain double-precision version, the element types against each other.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "iq.h"
#include "ssimulacra2_blur.h"
#include "ssimulacra2_color.h"
#include "ssimulacra2_engine.h"
#include "ssimulacra2_fused.h"
#include "ssimulacra2_maps.h"
#include "ssimulacra2_reference.h"
#include "test_support.h"

namespace {

namespace ref = iq_test::ssimu2;

// ---- corpus files ----

struct rgb_image {
    int w = 0, h = 0, bits = 8;
    std::vector<std::uint16_t> v;  // interleaved R, G, B
};

bool read_png(const std::string& path, rgb_image& img) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    img.w = static_cast<int>(png_get_image_width(png, info));
    img.h = static_cast<int>(png_get_image_height(png, info));
    img.bits = png_get_bit_depth(png, info);
    const bool rgb = png_get_color_type(png, info) == PNG_COLOR_TYPE_RGB;
    std::vector<png_byte> row(png_get_rowbytes(png, info));
    img.v.resize(static_cast<std::size_t>(img.w) * img.h * 3);
    for (int y = 0; y < img.h && rgb; ++y) {
        png_read_row(png, row.data(), nullptr);
        for (int i = 0; i < img.w * 3; ++i) {
            img.v[static_cast<std::size_t>(y) * img.w * 3 + i] =
                img.bits == 16 ? static_cast<std::uint16_t>(row[2 * i] << 8 | row[2 * i + 1]) : row[i];
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return rgb && (img.bits == 8 || img.bits == 16);
}

struct corpus_row {
    std::string id, original;
    int w, h, bits, committed;
    double score;
};

std::vector<corpus_row> corpus_rows() {
    std::ifstream in(std::string(IQ_SSIMULACRA2_DATA_DIR) + "/reference_scores.tsv");
    std::vector<corpus_row> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        corpus_row r;
        std::string digest;
        s >> r.id >> r.w >> r.h >> r.bits >> r.committed >> r.original >> digest >> r.score;
        rows.push_back(r);
    }
    return rows;
}

// Planar samples of one image in the element type the caller would pass: 8-bit as is, 16-bit as
// float v * (1.0f / 65535).
template <class T>
std::vector<T> planar(const rgb_image& img) {
    const std::size_t n = static_cast<std::size_t>(img.w) * img.h;
    std::vector<T> out(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) {
            const std::uint16_t v = img.v[3 * i + c];
            out[c * n + i] = img.bits == 16 ? static_cast<T>(static_cast<float>(v) * (1.0f / 65535)) : static_cast<T>(v);
        }
    }
    return out;
}

// The committed pairs, every build: the printed reference scores have 8 decimals, and the library
// rounds as the reference does, so the agreement is far inside the 1e-3 it is held to.
TEST(Ssimulacra2, MatchesTheReferenceToolOnTheCommittedCorpus) {
    const std::vector<corpus_row> rows = corpus_rows();
    ASSERT_GE(rows.size(), 200u);
    int checked = 0;
    double worst = 0;
    std::string worst_id;
    for (const corpus_row& r : rows) {
        if (!r.committed) continue;
        SCOPED_TRACE(r.id);
        rgb_image a, b;
        const std::string dir = std::string(IQ_SSIMULACRA2_DATA_DIR) + "/pairs/";
        ASSERT_TRUE(read_png(dir + "orig_" + r.original + ".png", a) && read_png(dir + r.id + ".png", b));
        ASSERT_EQ(r.w, a.w);
        ASSERT_EQ(r.h, a.h);
        double score = 0;
        if (r.bits == 16) {
            const auto x = planar<float>(a), y = planar<float>(b);
            ASSERT_EQ(IQ_OK, iq::ssimulacra2_engine(x.data(), y.data(), IQ_DTYPE_F32, 1, r.h, r.w, &score, nullptr));
        } else {
            const auto x = planar<std::uint8_t>(a), y = planar<std::uint8_t>(b);
            ASSERT_EQ(IQ_OK, iq::ssimulacra2_engine(x.data(), y.data(), IQ_DTYPE_U8, 1, r.h, r.w, &score, nullptr));
        }
        EXPECT_NEAR(r.score, score, 1e-6);
        if (std::fabs(r.score - score) > worst) {
            worst = std::fabs(r.score - score);
            worst_id = r.id;
        }
        ++checked;
    }
    EXPECT_GE(checked, 150);
    std::printf("[ corpus   ] %d pairs, largest difference %.3g (%s)\n", checked, worst, worst_id.c_str());
}

// ---- stages against double precision ----

// The baseline's exact emulation against the C library's fmaf (correctly rounded): random
// operands, and products that nearly cancel the addend, where a rounded product differs most.
TEST(Ssimulacra2, FusedMultiplyAddRoundsOnce) {
    std::mt19937_64 rng(iq_test::test_seed());
    std::uniform_real_distribution<float> u(-4.0f, 4.0f);
    for (int i = 0; i < 200000; ++i) {
        const float a = u(rng), b = u(rng);
        const float c = i % 2 ? u(rng) : -(a * b) * (1.0f + static_cast<float>(i % 7 - 3) * 1e-7f);
        ASSERT_EQ(std::fmaf(a, b, c), iq::s2::fused(a, b, c)) << a << " " << b << " " << c;
    }
}

TEST(Ssimulacra2, SrgbDecodingFollowsTheCurve) {
    for (int v = 0; v < 256; ++v) {
        const float s = static_cast<float>(v) * iq::s2::INV_255;
        const double want = ref::srgb_to_linear(v / 255.0);
        EXPECT_NEAR(want, iq::s2::srgb_to_linear(s), 2e-7 + 2e-6 * want) << v;
        EXPECT_EQ(-iq::s2::srgb_to_linear(s), iq::s2::srgb_to_linear(-s)) << v;  // odd
    }
    EXPECT_EQ(1.0f, iq::s2::INV_255 * 255.0f);
}

TEST(Ssimulacra2, CubeRootIsWithinItsUlps) {
    std::mt19937_64 rng(iq_test::test_seed());
    std::uniform_real_distribution<double> e(-12, 1);
    EXPECT_EQ(0.25f, iq::s2::cube_root_add(0.0f, 0.25f));
    for (int i = 0; i < 100000; ++i) {
        const float x = static_cast<float>(std::pow(10.0, e(rng)));
        const double want = std::cbrt(static_cast<double>(x));
        ASSERT_NEAR(want, iq::s2::cube_root_add(x, 0.0f), 8 * 6e-8 * want) << x;
    }
}

TEST(Ssimulacra2, XybFollowsTheOpsinTransform) {
    std::mt19937_64 rng(iq_test::test_seed());
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int i = 0; i < 20000; ++i) {
        const float r = u(rng), g = u(rng), b = u(rng);
        const auto want = ref::linear_to_xyb(r, g, b);
        const iq::s2::xyb_value got = iq::s2::linear_to_positive_xyb(r, g, b);
        ASSERT_NEAR(want[0], got.x, 1e-5);  // X is scaled by 14
        ASSERT_NEAR(want[1], got.y, 1e-6);
        ASSERT_NEAR(want[2], got.b, 1e-6);
    }
    // Grey stays at X = 0.42 (before the shift, X is zero where the first two rows mix alike).
    const iq::s2::xyb_value grey = iq::s2::linear_to_positive_xyb(0.5f, 0.5f, 0.5f);
    EXPECT_NEAR(0.42, grey.x, 1e-6);
}

// The unrolled weights are four steps of the recursion expanded; the section weights solve the
// filter's 3x3 system. Both derived again here in double.
TEST(Ssimulacra2, BlurCoefficientsAreTheDerivedOnes) {
    const ref::blur_coefficients d = ref::make_blur(1.5);
    const iq::s2::blur_coefficients& c = iq::s2::blur_constants();
    ASSERT_EQ(iq::s2::BLUR_RADIUS, d.radius);
    auto near_float = [](double want, float got) {
        return std::fabs(want - got) <= 1.5 * std::fabs(want) * 0x1p-24 + 1e-30;
    };
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(near_float(d.n2[k], c.n2[k]));
        EXPECT_TRUE(near_float(d.d1[k], c.d1[k]) || std::fabs(d.d1[k]) < 1e-15);
        const double n = d.n2[k], dd = d.d1[k], d2 = dd * dd;
        const double mul_in[4] = {n, -dd * n, d2 * n - n, -d2 * dd * n + 2.0 * dd * n};
        const double mul_prev[4] = {-dd, d2 - 1.0, -d2 * dd + 2.0 * dd, d2 * d2 - 3.0 * d2 + 1.0};
        const double mul_prev2[4] = {-1.0, dd, -d2 + 1.0, d2 * dd - 2.0 * dd};
        for (int j = 0; j < 4; ++j) {
            const bool tiny = k == 2 && (j % 2 == 1 || j == 0);  // terms of cos(pi / 2), zero but for rounding
            EXPECT_TRUE(near_float(mul_in[j], c.mul_in[k][j]) || (tiny && std::fabs(mul_in[j]) < 1e-15)) << j;
            EXPECT_TRUE(near_float(mul_prev[j], c.mul_prev[k][j]) || (tiny && std::fabs(mul_prev[j]) < 1e-15)) << j;
            EXPECT_TRUE(near_float(mul_prev2[j], c.mul_prev2[k][j]) || (tiny && std::fabs(mul_prev2[j]) < 1e-15)) << j;
        }
    }
}

// Both passes on lines of every length from 1 to 40 (the row pass changes form at 8 and at
// width - 7): each lane, and each column, is the double recursion to float accuracy.
TEST(Ssimulacra2, BlurPassesFollowTheDoubleRecursion) {
    const ref::blur_coefficients d = ref::make_blur(1.5);
    std::mt19937_64 rng(iq_test::test_seed());
    std::uniform_real_distribution<double> u(0.0, 1.0);
    constexpr int L = iq::s2::ROW_LANES;
    for (int width = 1; width <= 40; ++width) {
        SCOPED_TRACE(width);
        std::vector<float> in(static_cast<std::size_t>(width) * L), out(in.size(), -1.0f);
        for (auto& v : in) v = static_cast<float>(u(rng));
        iq::s2::blur_rows_transposed(in.data(), width, out.data());
        for (int l = 0; l < L; ++l) {
            std::vector<double> line(width), want(width);
            for (int x = 0; x < width; ++x) line[x] = in[static_cast<std::size_t>(x) * L + l];
            ref::blur_line(d, line.data(), 1, width, want.data(), 1);
            for (int x = 0; x < width; ++x) ASSERT_NEAR(want[x], out[static_cast<std::size_t>(x) * L + l], 2e-6) << l << " " << x;
        }
        // Column pass: `width` rows of 3 columns.
        const int cols = 3;
        std::vector<float> y1(3 * cols, 0.0f), y2(3 * cols, 0.0f), row(cols);
        iq::s2::column_state st{};
        for (int k = 0; k < 3; ++k) {
            st.y1[k] = y1.data() + k * cols;
            st.y2[k] = y2.data() + k * cols;
        }
        std::vector<float> rows(static_cast<std::size_t>(width) * cols), got(rows.size());
        for (auto& v : rows) v = static_cast<float>(u(rng));
        const int n_rows = width;
        for (int n = 1 - iq::s2::BLUR_RADIUS; n < n_rows; ++n) {
            const int top = n - iq::s2::BLUR_RADIUS - 1, bottom = n + iq::s2::BLUR_RADIUS - 1;
            iq::s2::blur_column_step(st, top >= 0 ? rows.data() + top * cols : nullptr,
                                     bottom < n_rows ? rows.data() + bottom * cols : nullptr, cols,
                                     n >= 0 ? got.data() + n * cols : nullptr);
        }
        for (int x = 0; x < cols; ++x) {
            std::vector<double> line(n_rows), want(n_rows);
            for (int r = 0; r < n_rows; ++r) line[r] = rows[static_cast<std::size_t>(r) * cols + x];
            ref::blur_line(d, line.data(), 1, n_rows, want.data(), 1);
            for (int r = 0; r < n_rows; ++r) ASSERT_NEAR(want[r], got[static_cast<std::size_t>(r) * cols + x], 2e-6) << x << " " << r;
        }
    }
}

// The column pass run strip by strip over runs of rows gives the bits of the row-by-row step, for
// full strips and a narrower last one, and whatever runs the rows are cut into.
TEST(Ssimulacra2, ColumnRunsMatchColumnSteps) {
    std::mt19937_64 rng(iq_test::test_seed());
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const int cols = 37, rows = 45, N = iq::s2::BLUR_RADIUS;
    std::vector<float> in(static_cast<std::size_t>(rows) * cols), zero(cols, 0.0f);
    for (auto& v : in) v = u(rng);
    auto make_state = [&](std::vector<float>& store) {
        store.assign(6 * cols, 0.0f);
        iq::s2::column_state st{};
        for (int k = 0; k < 3; ++k) {
            st.y1[k] = store.data() + k * cols;
            st.y2[k] = store.data() + (3 + k) * cols;
        }
        return st;
    };
    std::vector<float> s1, s2, want(in.size()), got(in.size(), -1.0f);
    iq::s2::column_state a = make_state(s1), b = make_state(s2);
    for (int n = 1 - N; n < rows; ++n) {
        const int top = n - N - 1, bottom = n + N - 1;
        iq::s2::blur_column_step(a, top >= 0 ? in.data() + top * cols : nullptr,
                                 bottom < rows ? in.data() + bottom * cols : nullptr, cols,
                                 n >= 0 ? want.data() + n * cols : nullptr);
    }
    int n = 1 - N, run = 1;
    while (n < rows) {
        const int count = std::min(run, rows - n);
        std::vector<const float*> tops(count), bottoms(count);
        std::vector<float*> outs(count);
        for (int r = 0; r < count; ++r) {
            const int m = n + r, top = m - N - 1, bottom = m + N - 1;
            tops[r] = top >= 0 ? in.data() + top * cols : zero.data();
            bottoms[r] = bottom < rows ? in.data() + bottom * cols : zero.data();
            outs[r] = m >= 0 ? got.data() + m * cols : nullptr;
        }
        iq::s2::blur_column_rows(b, tops.data(), bottoms.data(), count, cols, outs.data());
        n += count;
        run = run % 7 + 3;
    }
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(want[i], got[i]) << i;
}

// The strip-major column pass (several signals at once, two rows per turn) gives the bits of the
// row-by-row step for every signal, whatever runs (odd or even) the rows are cut into.
TEST(Ssimulacra2, ColumnStripsMatchColumnSteps) {
    std::mt19937_64 rng(iq_test::test_seed());
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    constexpr int XS = iq::s2::ROW_LANES, SIGNALS = 5;
    const int rows = 45, N = iq::s2::BLUR_RADIUS;
    // Signal q's rows, strip-major (row r at r * XS), with a zero row after the last.
    std::vector<std::vector<float>> in(SIGNALS, std::vector<float>(static_cast<std::size_t>(rows + 1) * XS, 0.0f));
    std::vector<std::vector<float>> want(SIGNALS, std::vector<float>(static_cast<std::size_t>(rows) * XS));
    for (int q = 0; q < SIGNALS; ++q) {
        for (int i = 0; i < rows * XS; ++i) in[q][i] = u(rng);
        std::vector<float> store(6 * XS, 0.0f);
        iq::s2::column_state st{};
        for (int k = 0; k < 3; ++k) {
            st.y1[k] = store.data() + k * XS;
            st.y2[k] = store.data() + (3 + k) * XS;
        }
        for (int n = 1 - N; n < rows; ++n) {
            const int top = n - N - 1, bottom = n + N - 1;
            iq::s2::blur_column_step(st, top >= 0 ? in[q].data() + top * XS : nullptr,
                                     bottom < rows ? in[q].data() + bottom * XS : nullptr, XS,
                                     n >= 0 ? want[q].data() + n * XS : nullptr);
        }
    }
    for (int signals : {1, 2, SIGNALS}) {
        SCOPED_TRACE(std::to_string(signals) + " signals at once");
        std::vector<std::vector<float>> state(SIGNALS, std::vector<float>(6 * XS, 0.0f));
        std::vector<std::vector<float>> got(SIGNALS, std::vector<float>(static_cast<std::size_t>(rows) * XS, -1.0f));
        std::vector<float> out(static_cast<std::size_t>(SIGNALS) * 12 * XS);
        int n = 1 - N, run = 1;
        while (n < rows) {
            const int count = std::min(run, rows - n);
            std::vector<int> tops(count), bottoms(count);
            for (int r = 0; r < count; ++r) {
                const int m = n + r, top = m - N - 1, bottom = m + N - 1;
                tops[r] = (top >= 0 ? top : rows) * XS;
                bottoms[r] = (bottom < rows ? bottom : rows) * XS;
            }
            for (int q0 = 0; q0 < SIGNALS; q0 += signals) {
                const int c = std::min(signals, SIGNALS - q0);
                std::vector<float*> states, outs;
                std::vector<const float*> bases;
                for (int q = q0; q < q0 + c; ++q) {
                    states.push_back(state[q].data());
                    bases.push_back(in[q].data());
                    outs.push_back(out.data() + static_cast<std::size_t>(q) * 12 * XS);
                }
                iq::s2::blur_column_strips(c, states.data(), bases.data(), tops.data(), bottoms.data(), count, outs.data());
            }
            for (int q = 0; q < SIGNALS; ++q) {
                for (int r = 0; r < count; ++r) {
                    if (n + r < 0) continue;
                    std::copy_n(out.data() + (static_cast<std::size_t>(q) * 12 + r) * XS, XS, got[q].data() + (n + r) * XS);
                }
            }
            n += count;
            run = run % 11 + 2;
        }
        for (int q = 0; q < SIGNALS; ++q) {
            for (std::size_t i = 0; i < want[q].size(); ++i) ASSERT_EQ(want[q][i], got[q][i]) << q << " " << i;
        }
    }
}

// Smooth content filtered by the whole row pass is the Gaussian of sigma 1.5 it approximates:
// a unit impulse far from the ends gives weights summing to one, symmetric about it.
TEST(Ssimulacra2, RowPassIsASymmetricNormalisedGaussian) {
    constexpr int L = iq::s2::ROW_LANES, W = 41;
    std::vector<float> in(static_cast<std::size_t>(W) * L, 0.0f), out(in.size());
    for (int l = 0; l < L; ++l) in[20 * L + l] = 1.0f;
    iq::s2::blur_rows_transposed(in.data(), W, out.data());
    double sum = 0;
    for (int x = 0; x < W; ++x) sum += out[static_cast<std::size_t>(x) * L];
    EXPECT_NEAR(1.0, sum, 1e-5);
    for (int t = 1; t <= 8; ++t) EXPECT_NEAR(out[(20 - t) * L], out[(20 + t) * L], 1e-6) << t;
    EXPECT_NEAR(std::exp(-1.0 / (2 * 1.5 * 1.5)), out[21 * L] / out[20 * L], 0.02);
}

TEST(Ssimulacra2, MapsFollowTheirDefinitions) {
    std::mt19937_64 rng(iq_test::test_seed());
    std::uniform_real_distribution<float> u(0.2f, 0.8f), small(-0.01f, 0.01f);
    for (int i = 0; i < 20000; ++i) {
        const float mu1 = u(rng), mu2 = mu1 + small(rng);
        const float a = mu1 + 4 * small(rng), b = mu2 + 4 * small(rng);
        const float s11 = mu1 * mu1 + std::fabs(small(rng)) * 0.01f, s22 = mu2 * mu2 + std::fabs(small(rng)) * 0.01f;
        const float s12 = mu1 * mu2 + small(rng) * 0.001f;
        const iq::s2::map_values m = iq::s2::map_at(a, b, mu1, mu2, s11, s22, s12);
        const double C2 = ref::C2;
        const double num_m = 1.0 - (static_cast<double>(mu1) - mu2) * (static_cast<double>(mu1) - mu2);
        const double num_s = 2 * (static_cast<double>(s12) - static_cast<double>(mu1) * mu2) + C2;
        const double den_s = (static_cast<double>(s11) - static_cast<double>(mu1) * mu1) +
                             (static_cast<double>(s22) - static_cast<double>(mu2) * mu2) + C2;
        const double d = std::max(1.0 - num_m * num_s / den_s, 0.0);
        const double e = (1.0 + std::fabs(static_cast<double>(b) - mu2)) / (1.0 + std::fabs(static_cast<double>(a) - mu1)) - 1.0;
        // float variance terms lose about 1e-7 / C2 of d
        ASSERT_NEAR(d, m.ssim, 1e-3 * d + 4e-4);
        ASSERT_NEAR(std::max(e, 0.0), m.ringing, 1e-6);
        ASSERT_NEAR(std::max(-e, 0.0), m.blurring, 1e-6);
    }
}

TEST(Ssimulacra2, ScaleCountFollowsTheSizeOfThePreviousScale) {
    EXPECT_EQ(2, iq::s2::scale_count(8, 8));       // 8, 4
    EXPECT_EQ(3, iq::s2::scale_count(15, 100));    // 15, 8, 4 wide
    EXPECT_EQ(3, iq::s2::scale_count(16, 16));     // 16, 8, 4
    EXPECT_EQ(3, iq::s2::scale_count(17, 17));     // 17, 9, 5
    EXPECT_EQ(5, iq::s2::scale_count(64, 64));     // 64, 32, 16, 8, 4
    EXPECT_EQ(6, iq::s2::scale_count(128, 1000));  // 128 .. 8, then 4 wide
    EXPECT_EQ(6, iq::s2::scale_count(1920, 1080));
}

// The whole metric on small random scenes, with distortions large enough that float rounding
// plays no part: norms and score as the double version computes them.
TEST(Ssimulacra2, WholeMetricFollowsTheDoubleVersion) {
    std::mt19937_64 rng(iq_test::test_seed());
    const int sizes[][2] = {{8, 8}, {9, 13}, {16, 16}, {23, 17}, {40, 33}, {64, 64}, {100, 37}};
    for (const auto& sz : sizes) {
        const int w = sz[0], h = sz[1];
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const std::size_t n = static_cast<std::size_t>(3) * w * h;
        std::vector<std::uint8_t> a(n), b(n);
        std::uniform_int_distribution<int> px(0, 255), dv(-40, 40);
        for (std::size_t i = 0; i < n; ++i) {
            // smooth-ish content plus texture, so that every map has something to say
            const int x = static_cast<int>(i % w), y = static_cast<int>((i / w) % h);
            a[i] = static_cast<std::uint8_t>(std::clamp((x * 255) / w / 2 + (y * 255) / h / 2 + px(rng) / 4 - 32, 0, 255));
            b[i] = static_cast<std::uint8_t>(std::clamp(a[i] + dv(rng), 0, 255));
        }
        double score = 0;
        std::vector<double> terms(iq::SSIMULACRA2_TERMS, -1.0);
        ASSERT_EQ(IQ_OK, iq::ssimulacra2_engine(a.data(), b.data(), IQ_DTYPE_U8, 1, h, w, &score, terms.data()));
        std::vector<double> ad(n), bd(n);
        for (std::size_t i = 0; i < n; ++i) {
            ad[i] = a[i] / 255.0;
            bd[i] = b[i] / 255.0;
        }
        const ref::result want = ref::compute(ad, bd, w, h);
        const auto want_terms = want.terms();
        EXPECT_EQ(static_cast<int>(want.scales.size()), iq::s2::scale_count(w, h));
        for (int t = 0; t < iq::SSIMULACRA2_TERMS; ++t) {
            // float variances of the nearly flat B channel carry about 1e-4 of its SSIM norms
            ASSERT_NEAR(want_terms[t], terms[t], 1e-3 * std::fabs(want_terms[t]) + 2e-6) << t;
        }
        EXPECT_NEAR(want.score, score, 0.02);  // heavy weights on the float-rounded terms
        EXPECT_NEAR(iq::s2::score_from_terms(terms.data(), iq::s2::scale_count(w, h)), score, 0.0);
    }
}

// One image pair in all five element types: 8-bit v, float and double v * (float)(1/255) are
// the same samples and give the same bits; half and bfloat16 round the samples, so their scores
// move by what that rounding is worth.
TEST(Ssimulacra2, ElementTypesAgree) {
    std::mt19937_64 rng(iq_test::test_seed());
    const int w = 37, h = 29;
    const std::size_t n = static_cast<std::size_t>(3) * w * h;
    std::vector<double> va(n), vb(n);
    std::uniform_int_distribution<int> px(0, 255), dv(-20, 20);
    for (std::size_t i = 0; i < n; ++i) {
        va[i] = px(rng);
        vb[i] = std::clamp(va[i] + dv(rng), 0.0, 255.0);
    }
    const iq_test::typed_images a8 = iq_test::encode(IQ_DTYPE_U8, va), b8 = iq_test::encode(IQ_DTYPE_U8, vb);
    std::vector<double> sa(n), sb(n);
    for (std::size_t i = 0; i < n; ++i) {
        sa[i] = static_cast<float>(va[i]) * iq::s2::INV_255;
        sb[i] = static_cast<float>(vb[i]) * iq::s2::INV_255;
    }
    double s8 = 0;
    ASSERT_EQ(IQ_OK, iq::ssimulacra2_engine(a8.data(), b8.data(), IQ_DTYPE_U8, 1, h, w, &s8, nullptr));
    for (int dtype : {IQ_DTYPE_F16, IQ_DTYPE_BF16, IQ_DTYPE_F32, IQ_DTYPE_F64}) {
        SCOPED_TRACE(iq_test::dtype_name(dtype));
        const iq_test::typed_images a = iq_test::encode(dtype, sa), b = iq_test::encode(dtype, sb);
        double s = 0;
        ASSERT_EQ(IQ_OK, iq::ssimulacra2_engine(a.data(), b.data(), dtype, 1, h, w, &s, nullptr));
        if (dtype == IQ_DTYPE_F32 || dtype == IQ_DTYPE_F64) {
            EXPECT_EQ(s8, s);
        } else {
            EXPECT_NEAR(s8, s, dtype == IQ_DTYPE_F16 ? 0.5 : 3.0);
        }
    }
}

}  // namespace
