// Stored digests of every SSIM output over a table of shapes, windows, element types and input
// alignments: forward (map, means, SSIM and CS per plane) and backward (three kinds of upstream
// gradient, with and without grad_y). Kernel changes that are meant to keep every bit (cheaper
// indexing, vector loads, launch bounds) must leave each digest as recorded.
//
// To record the table after a change that is meant to change results, run the test with
// IQ_PRINT_SSIM_DIGESTS=1 and paste what it prints into ssim_digests.h.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sim_test_support.h"
#include "ssim_digests.h"
#include "ssim_gpu_support.h"
#include "test_support.h"

namespace {

using namespace iq_test;

// FNV-1a over the bytes of each output in turn.
struct digest {
    std::uint64_t h = 1469598103934665603ull;
    template <class T>
    void add(const std::vector<T>& v) {
        const auto* p = reinterpret_cast<const unsigned char*>(v.data());
        for (std::size_t i = 0; i < v.size() * sizeof(T); ++i) h = (h ^ p[i]) * 1099511628211ull;
    }
    void add(double v) { add(std::vector<double>{v}); }
    void add(int v) { add(std::vector<int>{v}); }
};

// Shapes with widths that are not multiples of 4 or 8 and tiles crossed both ways, and widths
// that are multiples of 8 (width_multiple 8: the width is rounded up to one), where 8- and 16-bit
// images are loaded 8 samples at a time and float images 4; offset 1 moves both inputs one element off their
// allocation's alignment, which rules that out.
struct digest_shape {
    int batch, channels, extra_h, extra_w, offset, width_multiple;
    ssim_case at(int win) const {
        const int w = (win + extra_w + width_multiple - 1) / width_multiple * width_multiple;
        return {batch, channels, win + extra_h, w, win};
    }
};
// The last row has one output row of 2757 columns in each of three channels: 87 blocks a plane,
// 261 an image, so that threads of the per-image finalize add two partials. (Block
// sums of float SSIM values add exactly in double, so the order of those additions shows only in
// CudaPixelReduce.ManyBlocksPerImageFinalizeInItsFixedOrder; here the slots' layout is pinned.)
constexpr digest_shape SHAPES[] = {{1, 1, 22, 40, 0, 1},  {2, 3, 69, 44, 0, 1}, {1, 2, 130, 96, 1, 1},
                                   {1, 1, 9, 130, 1, 1},  {2, 1, 69, 60, 0, 8}, {1, 2, 20, 90, 0, 8},
                                   {1, 1, 33, 60, 1, 8},  {1, 3, 0, 2756, 0, 1}};

// An image batch of dtype starting `offset` elements into its buffer.
struct placed_images {
    std::vector<unsigned char> bytes;
    const void* at;
};
placed_images place(const typed_images& t, int offset) {
    const std::size_t shift = static_cast<std::size_t>(offset) * dtype_size(t.dtype);
    placed_images p{std::vector<unsigned char>(t.bytes.size() + 16), nullptr};
    std::memcpy(p.bytes.data() + shift, t.bytes.data(), t.bytes.size());
    p.at = p.bytes.data() + shift;
    return p;
}

std::uint64_t forward_digest(const digest_shape& s, int win, int dtype) {
    const ssim_case c = s.at(win);
    std::mt19937_64 rng(1000u * static_cast<unsigned>(win) + static_cast<unsigned>(s.extra_w));
    const std::vector<double> a = random_image(rng, c.shape().planes, c.height, c.width);
    const typed_images xt = encode(dtype, a), yt = encode(dtype, distort(rng, a, 0.1));
    // The vectors keep their bytes where they are while the placed copies are in use.
    const placed_images x = place(xt, s.offset), y = place(yt, s.offset);
    const std::vector<float> window = ramp_window(win);
    digest d;
    const ssim_outputs with_map = run_ssim(c, x.at, y.at, dtype, window, SHIFT, C1, C2, true);
    const ssim_outputs plain = run_ssim(c, x.at, y.at, dtype, window, SHIFT, C1, C2, false);
    const ssim_cs_outputs cs = run_ssim_cs(c, x.at, y.at, dtype, window, SHIFT, C1, C2);
    d.add(with_map.status);
    d.add(with_map.map);
    d.add(with_map.per_image);
    d.add(with_map.mean);
    d.add(plain.status);
    d.add(plain.per_image);
    d.add(plain.mean);
    d.add(cs.status);
    d.add(cs.ssim);
    d.add(cs.cs);
    return d.h;
}

std::uint64_t backward_digest(const digest_shape& s, int win) {
    const ssim_case c = s.at(win);
    const ssim_shape_ref r = c.shape();
    std::mt19937_64 rng(7000u * static_cast<unsigned>(win) + static_cast<unsigned>(s.extra_w));
    const std::vector<double> a = random_image(rng, r.planes, c.height, c.width);
    const std::vector<float> x = to_floats(a), y = to_floats(distort(rng, a, 0.1));
    const std::vector<float> window = ramp_window(win);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    upstream map{upstream_kind::map, {}, 0.0f, {}, {}}, scalar{upstream_kind::scalar, {}, 0.7f, {}, {}},
        planes{upstream_kind::planes, {}, 0.0f, {}, {}};
    map.grad_map.resize(r.positions());
    for (float& v : map.grad_map) v = u(rng);
    for (int p = 0; p < r.planes; ++p) {
        planes.grad_ssim.push_back(u(rng));
        planes.grad_cs.push_back(u(rng));
    }
    digest d;
    for (const upstream* g : {&map, &scalar, &planes}) {
        const backward_outputs both = run_backward(c, x, y, *g, window, SHIFT, C1, C2, true, true);
        const backward_outputs only_x = run_backward(c, x, y, *g, window, SHIFT, C1, C2, true, false);
        d.add(both.status);
        d.add(both.grad_x);
        d.add(both.grad_y);
        d.add(only_x.status);
        d.add(only_x.grad_x);
    }
    return d.h;
}

class GpuSsimDigests : public SimTest {};

TEST_F(GpuSsimDigests, EveryOutputKeepsItsRecordedBits) {
    const bool print = std::getenv("IQ_PRINT_SSIM_DIGESTS") != nullptr;
    std::string table = "// shape row, window size, element type (-1: backward, float32): digest\n";
    std::size_t row = 0;
    for (std::size_t si = 0; si < std::size(SHAPES); ++si) {
        for (const int win : WINDOWS) {
            for (int dtype = -1; dtype <= IQ_DTYPE_F64; ++dtype) {
                SCOPED_TRACE(::testing::Message() << "shape " << si << ", win " << win << ", "
                                                  << (dtype < 0 ? "backward" : dtype_name(dtype)));
                const std::uint64_t h = dtype < 0 ? backward_digest(SHAPES[si], win) : forward_digest(SHAPES[si], win, dtype);
                char line[96];
                std::snprintf(line, sizeof line, "    {%zu, %d, %d, 0x%016llxull},\n", si, win, dtype,
                              static_cast<unsigned long long>(h));
                table += line;
                if (print) continue;
                ASSERT_LT(row, std::size(SSIM_DIGESTS));
                const ssim_digest& want = SSIM_DIGESTS[row++];
                ASSERT_EQ(want.shape, static_cast<int>(si));
                ASSERT_EQ(want.win, win);
                ASSERT_EQ(want.dtype, dtype);
                EXPECT_EQ(want.digest, h);
            }
        }
    }
    if (print) {
        std::printf("%s", table.c_str());
    } else {
        EXPECT_EQ(row, std::size(SSIM_DIGESTS));
    }
}

// The same images through the vector loads (8 samples of 8- and 16-bit types, 4 floats; aligned
// rows and pointers) and through the sample-by-sample loads (the same images one element off
// alignment): identical bits.
TEST_F(GpuSsimDigests, VectorAndScalarLoadsGiveTheSameBits) {
    for (int dtype : {IQ_DTYPE_U8, IQ_DTYPE_F16, IQ_DTYPE_BF16, IQ_DTYPE_F32}) {
        for (const int win : {3, 11}) {
            const ssim_case c{2, 1, win + 50, 96, win};
            SCOPED_TRACE(::testing::Message() << dtype_name(dtype) << ", " << c.name());
            std::mt19937_64 rng(static_cast<unsigned>(win + 10 * dtype));
            const std::vector<double> a = random_image(rng, c.shape().planes, c.height, c.width);
            const typed_images xt = encode(dtype, a), yt = encode(dtype, distort(rng, a, 0.1));
            const placed_images xa = place(xt, 0), ya = place(yt, 0), xm = place(xt, 1), ym = place(yt, 1);
            const std::vector<float> window = ramp_window(win);
            const ssim_outputs aligned = run_ssim(c, xa.at, ya.at, dtype, window, SHIFT, C1, C2, true);
            const ssim_outputs shifted = run_ssim(c, xm.at, ym.at, dtype, window, SHIFT, C1, C2, true);
            ASSERT_EQ(IQ_OK, aligned.status);
            ASSERT_EQ(IQ_OK, shifted.status);
            digest da, ds;
            da.add(aligned.map);
            ds.add(shifted.map);
            da.add(aligned.per_image);
            ds.add(shifted.per_image);
            EXPECT_EQ(da.h, ds.h);
        }
    }
}

}  // namespace
