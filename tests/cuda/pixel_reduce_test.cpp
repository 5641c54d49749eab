// iq_cuda_pixel_reduce on the host execution layer: a double reference, a bit-exact model of the
// per-block partial sums, the CPU library, the decibel switch, both 8-bit paths and the checks.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "block_sum_model.h"
#include "iq.h"
#include "loaded_library.h"
#include "sim_control.h"
#include "sim_test_support.h"
#include "test_support.h"

namespace {

namespace sim = iq::sim;
using iq_test::guarded_buffer;
using iq_test::typed_images;

constexpr int THREADS = 256;

// ---- references ---------------------------------------------------------------------------

// Exact per-element value of op for the difference d of the decoded inputs; the parameter is the
// float the library rounds it to.
double reference_value(int op, double d, double p) {
    const double a = std::fabs(d);
    switch (op) {
        case IQ_PIXEL_SQUARED: return d * d;
        case IQ_PIXEL_ABSOLUTE: return a;
        case IQ_PIXEL_CHARBONNIER: return std::sqrt(d * d + p);
        default: return a < p ? a * a / 2 : p * a - p * p / 2;
    }
}

std::vector<double> reference_sums(const typed_images& x, const typed_images& y, std::int64_t batch,
                                   std::int64_t elements, int op, float param) {
    std::vector<double> sums(batch, 0.0);
    for (std::int64_t b = 0; b < batch; ++b) {
        for (std::int64_t i = 0; i < elements; ++i) {
            const std::size_t j = static_cast<std::size_t>(b * elements + i);
            sums[b] += reference_value(op, x.values[j] - y.values[j], param);
        }
    }
    return sums;
}

// The op as the device evaluates it (fused where the device fuses), in float or double.
template <class R>
R device_value(int op, R d, R p) {
    const R a = std::fabs(d);
    const R q = a < p ? a : p;
    switch (op) {
        case IQ_PIXEL_SQUARED: return d * d;
        case IQ_PIXEL_ABSOLUTE: return a;
        case IQ_PIXEL_CHARBONNIER: return std::sqrt(std::fma(d, d, p));
        default: return std::fma(q, q * R(0.5), (a - q) * p);
    }
}

// Partial sums of the general kernel: thread t of block (k, b) walks elements k*256 + t with the
// grid's stride; squares of float differences are widened into a double, other float ops sum in
// float, double input sums in double (squares by fused multiply-add).
std::vector<double> model_general(const typed_images& x, const typed_images& y, std::int64_t batch,
                                  std::int64_t elements, int op, float param, int blocks) {
    std::vector<double> partials;
    for (std::int64_t b = 0; b < batch; ++b) {
        for (int k = 0; k < blocks; ++k) {
            std::vector<double> per_thread(THREADS);
            for (int t = 0; t < THREADS; ++t) {
                double dacc = 0.0;
                float facc = 0.0f;
                for (std::int64_t i = std::int64_t(k) * THREADS + t; i < elements;
                     i += std::int64_t(THREADS) * blocks) {
                    const std::size_t j = static_cast<std::size_t>(b * elements + i);
                    if (x.dtype == IQ_DTYPE_F64) {
                        const double d = x.values[j] - y.values[j];
                        dacc = op == 0 ? std::fma(d, d, dacc) : dacc + device_value<double>(op, d, param);
                    } else {
                        const float d = static_cast<float>(x.values[j]) - static_cast<float>(y.values[j]);
                        if (op == 0)
                            dacc += static_cast<double>(d * d);
                        else
                            facc += device_value<float>(op, d, param);
                    }
                }
                per_thread[t] = (x.dtype == IQ_DTYPE_F64 || op == 0) ? dacc : static_cast<double>(facc);
            }
            partials.push_back(iq_test::model_block_sum(per_thread));
        }
    }
    return partials;
}

// Partial sums of the 8-bit vector kernel: quads of image b start at quad b * (elements / 4);
// integer sums for ops 0 and 1, float sums of ((f0 + f1) + f2) + f3 otherwise; then the byte tail.
std::vector<double> model_vector_u8(const typed_images& x, const typed_images& y, std::int64_t batch,
                                    std::int64_t elements, int op, float param, int blocks) {
    const std::int64_t quads = elements / 4, stride = std::int64_t(THREADS) * blocks;
    auto diff = [&](std::int64_t j) { return static_cast<int>(x.values[j]) - static_cast<int>(y.values[j]); };
    std::vector<double> partials;
    for (std::int64_t b = 0; b < batch; ++b) {
        for (int k = 0; k < blocks; ++k) {
            std::vector<double> per_thread(THREADS);
            for (int t = 0; t < THREADS; ++t) {
                long long iacc = 0;
                float facc = 0.0f;
                const std::int64_t first = std::int64_t(k) * THREADS + t;
                for (std::int64_t q = first; q < quads; q += stride) {
                    const std::int64_t base = 4 * (b * quads + q);
                    if (op < 2) {
                        for (int l = 0; l < 4; ++l)
                            iacc += op == 0 ? diff(base + l) * diff(base + l) : std::abs(diff(base + l));
                    } else {
                        float f[4];
                        for (int l = 0; l < 4; ++l)
                            f[l] = device_value<float>(op, static_cast<float>(diff(base + l)), param);
                        facc += ((f[0] + f[1]) + f[2]) + f[3];
                    }
                }
                for (std::int64_t e = 4 * quads + first; e < elements; e += stride) {
                    const int d = diff(b * elements + e);
                    if (op < 2)
                        iacc += op == 0 ? d * d : std::abs(d);
                    else
                        facc += device_value<float>(op, static_cast<float>(d), param);
                }
                per_thread[t] = op < 2 ? static_cast<double>(iacc) : static_cast<double>(facc);
            }
            partials.push_back(iq_test::model_block_sum(per_thread));
        }
    }
    return partials;
}

// ---- fixtures and helpers -----------------------------------------------------------------

// A pair of inputs with correlated values 0..255 (the second a noisy copy of the first).
struct input_pair {
    typed_images x, y;
};
input_pair make_inputs(int dtype, std::int64_t batch, std::int64_t elements, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 255.0);
    const std::size_t n = static_cast<std::size_t>(batch * elements);
    std::vector<double> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
        a[i] = u(rng);
        b[i] = std::fmin(255.0, std::fmax(0.0, a[i] + 40.0 * (u(rng) / 255.0 - 0.5)));
    }
    return {iq_test::encode(dtype, a), iq_test::encode(dtype, b)};
}

int workspace_blocks(std::int64_t batch, std::int64_t elements) {
    int blocks = 0;
    EXPECT_EQ(IQ_OK, iq_cuda_pixel_workspace(batch, elements, 0, &blocks));
    return blocks;
}

// Every output of one call, guard-banded.
struct pixel_outputs {
    guarded_buffer<double> partials, per_image, mean, db_per_image, db_mean;
    pixel_outputs(std::int64_t batch, int blocks)
        : partials(static_cast<std::size_t>(batch * blocks)),
          per_image(batch),
          mean(1),
          db_per_image(batch),
          db_mean(1) {}
    bool intact() const {
        return partials.intact() && per_image.intact() && mean.intact() && db_per_image.intact() && db_mean.intact();
    }
    bool untouched() const {
        return partials.untouched() && per_image.untouched() && mean.untouched() && db_per_image.untouched() &&
               db_mean.untouched();
    }
};

iq_status reduce(const void* x, const void* y, int dtype, std::int64_t batch, std::int64_t elements, int op,
                 double param, double offset, int blocks, pixel_outputs& o, int device = -1) {
    return iq_cuda_pixel_reduce(x, y, dtype, batch, elements, op, param, offset, o.partials.data(), blocks,
                                o.per_image.data(), o.mean.data(), o.db_per_image.data(), o.db_mean.data(), device,
                                nullptr);
}

bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Tests start from the execution layer's default machine; the CPU library is loaded once.
class CudaPixelReduce : public iq_test::SimTest {
protected:
    static iq_test::loaded_library& cpu() {
        static iq_test::loaded_library lib(IQ_CPU_LIBRARY);
        return lib;
    }
    static iq_status cpu_reduce(const input_pair& in, std::int64_t batch, std::int64_t elements, int op, double param,
                                double offset, int per_image, double* out) {
        auto fn = cpu().symbol<decltype(iq_cpu_pixel_reduce)>("iq_cpu_pixel_reduce");
        return fn(in.x.data(), in.y.data(), in.x.dtype, batch, elements, op, param, offset, per_image, out);
    }
};

// ---- values -------------------------------------------------------------------------------

struct shape {
    std::int64_t batch, elements;
    int blocks;  // 0: the workspace query's count
};

// Every op x element type over shapes with a partial last block, several blocks per image and a
// single element: the means against the double reference and the CPU library, the partials bit
// for bit against the model of the kernel that the host should have chosen, the decibel outputs.
TEST_F(CudaPixelReduce, EveryOpAndTypeMatchesReferenceModelAndCpu) {
    const shape shapes[] = {{1, 1, 0}, {3, 777, 0}, {2, 2600, 3}, {1, 1030, 0}};
    const double offset = 20.0 * std::log10(255.0);
    for (int dtype = 0; dtype < 5; ++dtype) {
        for (int op = 0; op < 4; ++op) {
            for (const shape& s : shapes) {
                const std::uint64_t seed = iq_test::test_seed() + 1000 * dtype + 100 * op + s.elements;
                SCOPED_TRACE("seed " + std::to_string(seed) + " " + iq_test::dtype_name(dtype) + " op " +
                             std::to_string(op) + " batch " + std::to_string(s.batch) + " elements " +
                             std::to_string(s.elements));
                const input_pair in = make_inputs(dtype, s.batch, s.elements, seed);
                const double param = op == IQ_PIXEL_HUBER ? 4.1 : 0.1;  // neither exact in float
                const float pf = static_cast<float>(param);
                const int blocks = s.blocks ? s.blocks : workspace_blocks(s.batch, s.elements);

                pixel_outputs o(s.batch, blocks);
                ASSERT_EQ(IQ_OK,
                          reduce(in.x.data(), in.y.data(), dtype, s.batch, s.elements, op, param, offset, blocks, o));
                ASSERT_TRUE(o.intact());

                // std::vector storage is at least 8-byte aligned, so 8-bit input takes the vector
                // path whenever elements % 4 == 0 or batch == 1.
                const bool vector_path = dtype == IQ_DTYPE_U8 && (s.elements % 4 == 0 || s.batch == 1);
                const std::vector<double> model = vector_path
                                                      ? model_vector_u8(in.x, in.y, s.batch, s.elements, op, pf, blocks)
                                                      : model_general(in.x, in.y, s.batch, s.elements, op, pf, blocks);
                for (std::size_t i = 0; i < model.size(); ++i) {
                    ASSERT_TRUE(same_bits(model[i], o.partials[i]))
                        << "slot " << i << ": " << o.partials[i] << " model " << model[i];
                }

                // Float sums of m terms per thread carry at most about m + a few float roundings.
                const std::int64_t terms =
                    (s.elements + THREADS * std::int64_t(blocks) - 1) / (THREADS * std::int64_t(blocks));
                const bool exact = dtype == IQ_DTYPE_U8 && op < 2;
                const double rel = dtype == IQ_DTYPE_F64 ? 1e-13 : (exact ? 0.0 : (terms + 8) * 0x1p-24);
                const std::vector<double> sums = reference_sums(in.x, in.y, s.batch, s.elements, op, pf);
                double total = 0.0;
                // The CPU library keeps the parameter in double for double input; this library
                // rounds it to float for every type, so the CPU gets that float.
                const double cpu_param = static_cast<double>(pf);
                std::vector<double> cpu_per_image(s.batch), cpu_db(s.batch);
                ASSERT_EQ(IQ_OK, cpu_reduce(in, s.batch, s.elements, op, cpu_param, IQ_NO_DB, 1, cpu_per_image.data()));
                ASSERT_EQ(IQ_OK, cpu_reduce(in, s.batch, s.elements, op, cpu_param, offset, 1, cpu_db.data()));
                for (std::int64_t b = 0; b < s.batch; ++b) {
                    const double mean = sums[b] / static_cast<double>(s.elements);
                    total += sums[b];
                    EXPECT_NEAR(mean, o.per_image[b], rel * mean) << "image " << b;
                    EXPECT_NEAR(cpu_per_image[b], o.per_image[b], 2 * rel * mean + 1e-15 * mean) << "image " << b;
                    EXPECT_NEAR(offset - 10.0 * std::log10(o.per_image[b]), o.db_per_image[b], 1e-12) << "image " << b;
                    EXPECT_NEAR(cpu_db[b], o.db_per_image[b], 10.0 * (2 * rel + 1e-14)) << "image " << b;
                }
                const double batch_mean = total / static_cast<double>(s.batch * s.elements);
                double cpu_mean = 0.0, cpu_db_mean = 0.0;
                ASSERT_EQ(IQ_OK, cpu_reduce(in, s.batch, s.elements, op, cpu_param, IQ_NO_DB, 0, &cpu_mean));
                ASSERT_EQ(IQ_OK, cpu_reduce(in, s.batch, s.elements, op, cpu_param, offset, 0, &cpu_db_mean));
                EXPECT_NEAR(batch_mean, o.mean[0], rel * batch_mean);
                EXPECT_NEAR(cpu_mean, o.mean[0], 2 * rel * batch_mean + 1e-15 * batch_mean);
                EXPECT_NEAR(offset - 10.0 * std::log10(o.mean[0]), o.db_mean[0], 1e-12);
                EXPECT_NEAR(cpu_db_mean, o.db_mean[0], 10.0 * (2 * rel + 1e-14));
                if (exact) {  // 8-bit squared and absolute sums are exact on both paths
                    for (std::int64_t b = 0; b < s.batch; ++b)
                        EXPECT_EQ(sums[b] / static_cast<double>(s.elements), o.per_image[b]);
                    EXPECT_EQ(batch_mean, o.mean[0]);
                }
            }
        }
    }
}

// Host model of the per-image and batch finalize: thread t of a block adds the slots t, t + 256,
// ... of its range in order, then the block reduces the 256 thread sums in its fixed order.
double model_finalize(const std::vector<double>& partials, std::size_t begin, std::size_t end) {
    std::vector<double> per_thread(THREADS, 0.0);
    for (int t = 0; t < THREADS; ++t) {
        for (std::size_t i = begin + t; i < end; i += THREADS) per_thread[t] += partials[i];
    }
    return iq_test::model_block_sum(per_thread);
}

// End to end with far more blocks than the finalize has threads: 700 a image, so each thread
// adds two or three partials (six for the batch mean). Block 0's partial is 2^53 in image 0 and
// 2^52 in image 1, blocks 256 and 512 give 1, the others 0: thread 0 of image 0's finalize adds
// 2^53 + 1 + 1 = 2^53 in its order, where 1 + 1 + 2^53 would give 2^53 + 2, and the batch mean
// sees the same; the means and decibels keep the difference.
TEST_F(CudaPixelReduce, ManyBlocksPerImageFinalizeInItsFixedOrder) {
    const std::int64_t batch = 2, elements = 400000;
    const int blocks = 700;
    const double offset = 20.0 * std::log10(255.0);
    std::vector<double> zeros(static_cast<std::size_t>(batch * elements), 0.0), errors = zeros;
    for (std::int64_t b = 0; b < batch; ++b) {
        double* e = errors.data() + b * elements;
        e[0] = 0x1p26;              // thread 0 of block 0: 2^52
        if (b == 0) e[1] = 0x1p26;  // and thread 1 in image 0
        e[256 * THREADS] = e[512 * THREADS] = 1.0;  // thread 0 of blocks 256 and 512
    }
    const input_pair in{iq_test::encode(IQ_DTYPE_F64, zeros), iq_test::encode(IQ_DTYPE_F64, errors)};
    pixel_outputs o(batch, blocks);
    ASSERT_EQ(IQ_OK, reduce(in.x.data(), in.y.data(), IQ_DTYPE_F64, batch, elements, IQ_PIXEL_SQUARED, 0.0, offset,
                            blocks, o));
    const std::vector<double> model = model_general(in.x, in.y, batch, elements, IQ_PIXEL_SQUARED, 0.0f, blocks);
    for (std::size_t i = 0; i < model.size(); ++i) ASSERT_TRUE(same_bits(model[i], o.partials[i])) << "slot " << i;
    for (std::int64_t b = 0; b < batch; ++b) {
        const std::size_t first = static_cast<std::size_t>(b * blocks);
        const double mean = model_finalize(model, first, first + blocks) / static_cast<double>(elements);
        EXPECT_TRUE(same_bits(mean, o.per_image[b])) << "image " << b << ": " << o.per_image[b] << " model " << mean;
        EXPECT_TRUE(same_bits(std::fma(std::log10(mean), -10.0, offset), o.db_per_image[b])) << "image " << b;
    }
    const double mean = model_finalize(model, 0, model.size()) / (static_cast<double>(batch) * elements);
    EXPECT_TRUE(same_bits(mean, o.mean[0])) << o.mean[0] << " model " << mean;
    EXPECT_TRUE(same_bits(std::fma(std::log10(mean), -10.0, offset), o.db_mean[0]));
}

// The worked values of the ops: Huber with threshold 1 gives 0.125 at d = 0.5 and 2.5 at d = +-3;
// Charbonnier with epsilon 0 is the absolute error; identical images give a mean of 0 and
// +infinity decibels.
TEST_F(CudaPixelReduce, WorkedValues) {
    const float x[3] = {0.5f, 3.0f, 0.0f}, y[3] = {0.0f, 0.0f, 3.0f};
    pixel_outputs o(1, 1);
    ASSERT_EQ(IQ_OK, reduce(x, y, IQ_DTYPE_F32, 1, 3, IQ_PIXEL_HUBER, 1.0, IQ_NO_DB, 1, o));
    EXPECT_EQ((0.125 + 2.5 + 2.5) / 3.0, o.mean[0]);

    const input_pair in = make_inputs(IQ_DTYPE_F32, 2, 300, iq_test::test_seed());
    pixel_outputs abs_out(2, 2), charb_out(2, 2);
    ASSERT_EQ(IQ_OK,
              reduce(in.x.data(), in.y.data(), IQ_DTYPE_F32, 2, 300, IQ_PIXEL_ABSOLUTE, 0.0, IQ_NO_DB, 2, abs_out));
    ASSERT_EQ(IQ_OK, reduce(in.x.data(), in.y.data(), IQ_DTYPE_F32, 2, 300, IQ_PIXEL_CHARBONNIER, 0.0, IQ_NO_DB, 2,
                            charb_out));
    for (int b = 0; b < 2; ++b) EXPECT_NEAR(abs_out.per_image[b], charb_out.per_image[b], 1e-6 * abs_out.per_image[b]);

    pixel_outputs same(2, 2);
    ASSERT_EQ(IQ_OK, reduce(in.x.data(), in.x.data(), IQ_DTYPE_F32, 2, 300, IQ_PIXEL_SQUARED, 0.0, 48.13, 2, same));
    EXPECT_EQ(0.0, same.mean[0]);
    EXPECT_EQ(std::numeric_limits<double>::infinity(), same.db_mean[0]);
    EXPECT_EQ(std::numeric_limits<double>::infinity(), same.db_per_image[1]);
}

// Only the exact value -1e300 switches decibels off; its neighbour and NaN switch them on (the
// CPU library also treats NaN as off). Null outputs are skipped.
TEST_F(CudaPixelReduce, DecibelSwitchIsExact) {
    const input_pair in = make_inputs(IQ_DTYPE_F32, 2, 100, iq_test::test_seed());
    auto run = [&](double offset, pixel_outputs& o) {
        return reduce(in.x.data(), in.y.data(), IQ_DTYPE_F32, 2, 100, IQ_PIXEL_SQUARED, 0.0, offset, 1, o);
    };
    pixel_outputs off(2, 1);
    ASSERT_EQ(IQ_OK, run(IQ_NO_DB, off));
    EXPECT_TRUE(off.db_per_image.untouched());
    EXPECT_TRUE(off.db_mean.untouched());
    EXPECT_GT(off.mean[0], 0.0);

    const double neighbour = std::nextafter(IQ_NO_DB, 0.0);
    pixel_outputs on(2, 1);
    ASSERT_EQ(IQ_OK, run(neighbour, on));
    EXPECT_EQ(std::fma(std::log10(on.mean[0]), -10.0, neighbour), on.db_mean[0]);
    EXPECT_EQ(std::fma(std::log10(on.per_image[1]), -10.0, neighbour), on.db_per_image[1]);

    pixel_outputs nan_on(2, 1);
    ASSERT_EQ(IQ_OK, run(std::nan(""), nan_on));
    EXPECT_TRUE(std::isnan(nan_on.db_mean[0]));
    EXPECT_TRUE(std::isnan(nan_on.db_per_image[0]) && std::isnan(nan_on.db_per_image[1]));

    guarded_buffer<double> partials(2);
    EXPECT_EQ(IQ_OK, iq_cuda_pixel_reduce(in.x.data(), in.y.data(), IQ_DTYPE_F32, 2, 100, IQ_PIXEL_SQUARED, 0.0, 30.0,
                                          partials.data(), 1, nullptr, nullptr, nullptr, nullptr, -1, nullptr));
    EXPECT_TRUE(partials.intact());
}

// ---- 8-bit paths --------------------------------------------------------------------------

// The host sends 8-bit input to the vector kernel only when both pointers are 4-byte aligned and
// the quads line up with the images (elements % 4 == 0, or one image with a byte tail); the
// partials tell which kernel ran, since the two split the elements between blocks differently.
TEST_F(CudaPixelReduce, EightBitPathChoice) {
    struct path_case {
        std::int64_t batch, elements;
        int x_offset, y_offset;
        bool vector;
    } cases[] = {
        {1, 7, 0, 0, true},      // one quad and a three-byte tail
        {1, 2051, 0, 0, true},   // tail after many quads, several blocks
        {2, 7, 0, 0, false},     // aligned, but image 1 starts inside a quad
        {2, 2048, 0, 0, true},   // quads line up with both images
        {2, 2048, 1, 0, false},  // x off a 4-byte boundary
        {2, 2048, 0, 2, false},  // y off a 4-byte boundary
        {1, 2051, 3, 3, false},
    };
    for (const path_case& c : cases) {
        for (int op = 0; op < 4; ++op) {
            const std::uint64_t seed = iq_test::test_seed() + c.elements + op;
            SCOPED_TRACE("seed " + std::to_string(seed) + " batch " + std::to_string(c.batch) + " elements " +
                         std::to_string(c.elements) + " offsets " + std::to_string(c.x_offset) + "," +
                         std::to_string(c.y_offset) + " op " + std::to_string(op));
            const input_pair in = make_inputs(IQ_DTYPE_U8, c.batch, c.elements, seed);
            const std::size_t n = in.x.bytes.size();
            std::vector<std::uint32_t> xs(n / 4 + 2), ys(n / 4 + 2);  // 4-byte aligned storage
            unsigned char* xp = reinterpret_cast<unsigned char*>(xs.data()) + c.x_offset;
            unsigned char* yp = reinterpret_cast<unsigned char*>(ys.data()) + c.y_offset;
            std::memcpy(xp, in.x.bytes.data(), n);
            std::memcpy(yp, in.y.bytes.data(), n);

            const int blocks = 3;
            pixel_outputs o(c.batch, blocks);
            ASSERT_EQ(IQ_OK, reduce(xp, yp, IQ_DTYPE_U8, c.batch, c.elements, op, 2.0, IQ_NO_DB, blocks, o));
            const std::vector<double> model = c.vector
                                                  ? model_vector_u8(in.x, in.y, c.batch, c.elements, op, 2.0f, blocks)
                                                  : model_general(in.x, in.y, c.batch, c.elements, op, 2.0f, blocks);
            for (std::size_t i = 0; i < model.size(); ++i)
                ASSERT_TRUE(same_bits(model[i], o.partials[i])) << "slot " << i;
            if (op < 2) {  // exact on either path
                const std::vector<double> sums = reference_sums(in.x, in.y, c.batch, c.elements, op, 2.0f);
                for (std::int64_t b = 0; b < c.batch; ++b)
                    EXPECT_EQ(sums[b] / static_cast<double>(c.elements), o.per_image[b]);
            }
        }
    }
}

// A block count above the number of 256-element groups leaves the surplus slots at exactly 0
// and the means as they were.
TEST_F(CudaPixelReduce, SurplusBlocksWriteZeroSlots) {
    for (int dtype : {IQ_DTYPE_U8, IQ_DTYPE_F16, IQ_DTYPE_F64}) {
        const input_pair in = make_inputs(dtype, 3, 600, iq_test::test_seed() + dtype);
        const int needed = workspace_blocks(3, 600);
        ASSERT_EQ(3, needed);
        pixel_outputs fitted(3, needed), surplus(3, needed + 4);
        ASSERT_EQ(IQ_OK,
                  reduce(in.x.data(), in.y.data(), dtype, 3, 600, IQ_PIXEL_SQUARED, 0.0, IQ_NO_DB, needed, fitted));
        ASSERT_EQ(IQ_OK, reduce(in.x.data(), in.y.data(), dtype, 3, 600, IQ_PIXEL_SQUARED, 0.0, IQ_NO_DB, needed + 4,
                                surplus));
        ASSERT_TRUE(surplus.intact());
        for (int b = 0; b < 3; ++b) {
            for (int k = 0; k < needed + 4; ++k) {
                const double slot = surplus.partials[b * (needed + 4) + k];
                if (k < needed)
                    EXPECT_TRUE(same_bits(fitted.partials[b * needed + k], slot)) << b << "," << k;
                else
                    EXPECT_TRUE(same_bits(0.0, slot)) << b << "," << k;
            }
            EXPECT_EQ(fitted.per_image[b], surplus.per_image[b]);
        }
    }
}

// ---- checks -------------------------------------------------------------------------------

// Checks in order, each failure before anything is queued (no device query, no launch) except the
// element type, which is checked after device selection; no output is touched.
TEST_F(CudaPixelReduce, CheckOrderWritesNothing) {
    const float v[8] = {};
    struct row {
        const void* x;
        const void* y;
        bool partials;
        int dtype, op;
        std::int64_t batch, elements;
        int blocks;
        iq_status expected;
        bool selects_device;
    } rows[] = {
        {nullptr, v, true, 0, 0, 1, 4, 1, IQ_ERR_ARGUMENT, false},
        {v, nullptr, true, 0, 0, 1, 4, 1, IQ_ERR_ARGUMENT, false},
        {v, v, false, 0, 0, 1, 4, 1, IQ_ERR_ARGUMENT, false},
        {v, v, false, 9, 7, 0, 0, 0, IQ_ERR_ARGUMENT, false},  // null before every other check
        {v, v, true, 9, 4, 0, 4, 1, IQ_ERR_PIXEL_OP, false},   // op before shape and type
        {v, v, true, 9, -1, 1, 4, 1, IQ_ERR_PIXEL_OP, false},
        {v, v, true, 9, 0, 0, 4, 1, IQ_ERR_SHAPE, false},  // shape before type
        {v, v, true, 9, 0, 1, 0, 1, IQ_ERR_SHAPE, false},
        {v, v, true, 9, 0, 1, 4, 0, IQ_ERR_SHAPE, false},
        {v, v, true, 9, 0, 1, 4, -2, IQ_ERR_SHAPE, false},
        {v, v, true, 3, 0, 2, std::int64_t(1) << 30, 1, IQ_ERR_SHAPE, false},  // 2^31 elements
        {v, v, true, 3, 0, 1, std::int64_t(1) << 31, 1, IQ_ERR_SHAPE, false},
        {v, v, true, 3, 0, 1 << 16, 1 << 15, 1, IQ_ERR_SHAPE, false},
        {v, v, true, 3, 0, 1 << 16, 4, 1 << 15, IQ_ERR_SHAPE, false},  // 2^31 slots
        {v, v, true, 5, 0, 1, 4, 1, IQ_ERR_DTYPE, true},
        {v, v, true, -1, 0, 1, 4, 1, IQ_ERR_DTYPE, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE("expected " + std::to_string(r.expected) + " dtype " + std::to_string(r.dtype) + " op " +
                     std::to_string(r.op) + " batch " + std::to_string(r.batch) + " elements " +
                     std::to_string(r.elements) + " blocks " + std::to_string(r.blocks));
        pixel_outputs o(1, 1);
        sim::reset_call_counts();
        const iq_status s = iq_cuda_pixel_reduce(r.x, r.y, r.dtype, r.batch, r.elements, r.op, 1.0, 30.0,
                                                 r.partials ? o.partials.data() : nullptr, r.blocks, o.per_image.data(),
                                                 o.mean.data(), o.db_per_image.data(), o.db_mean.data(), -1, nullptr);
        EXPECT_EQ(r.expected, s);
        EXPECT_TRUE(o.untouched());
        EXPECT_EQ(0, sim::call_count(sim::call::launch));
        EXPECT_EQ(r.selects_device ? 1 : 0, sim::call_count(sim::call::get_device));
    }
}

// An element type rejected after the switch to another device hands the caller's device back.
TEST_F(CudaPixelReduce, RejectedTypeRestoresDevice) {
    const float v[4] = {};
    pixel_outputs o(1, 1);
    ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
    EXPECT_EQ(IQ_ERR_DTYPE, reduce(v, v, 9, 1, 4, 0, 0.0, IQ_NO_DB, 1, o, 1));
    int current = -1;
    ASSERT_EQ(cudaSuccess, cudaGetDevice(&current));
    EXPECT_EQ(0, current);
    EXPECT_TRUE(o.untouched());
}

// The grid's second dimension is the batch: 65536 images are refused by the launch checks with
// the negated runtime code, and the finalize is not launched. 65535 images run.
TEST_F(CudaPixelReduce, BatchAboveGridLimitIsRefusedByTheLaunch) {
    const std::vector<unsigned char> x(65536, 7), y(65536, 5);
    pixel_outputs refused(65536, 1);
    sim::reset_call_counts();
    EXPECT_EQ(-static_cast<int>(cudaErrorInvalidConfiguration),
              reduce(x.data(), y.data(), IQ_DTYPE_U8, 65536, 1, IQ_PIXEL_SQUARED, 0.0, 30.0, 1, refused));
    EXPECT_TRUE(refused.untouched());
    EXPECT_EQ(1, sim::call_count(sim::call::launch));
    EXPECT_EQ(cudaSuccess, cudaGetLastError());  // the call consumed the error
}

// ---- reproducibility ----------------------------------------------------------------------

// The same call gives the same bits whatever order the layer runs a block's threads in and
// however many host threads share the grid.
TEST_F(CudaPixelReduce, BitIdenticalAcrossRunsAndThreadOrders) {
    for (int dtype : {IQ_DTYPE_U8, IQ_DTYPE_BF16, IQ_DTYPE_F32}) {
        for (int op : {IQ_PIXEL_SQUARED, IQ_PIXEL_CHARBONNIER}) {
            const input_pair in = make_inputs(dtype, 2, 3001, iq_test::test_seed() + dtype);
            pixel_outputs first(2, 4);
            ASSERT_EQ(IQ_OK, reduce(in.x.data(), in.y.data(), dtype, 2, 3001, op, 0.3, 48.0, 4, first));
            for (std::uint64_t seed : {1u, 2u, 3u}) {
                for (int host_threads : {1, 2}) {
                    sim::set_thread_order(sim::order::shuffled, seed);
                    sim::set_host_threads(host_threads);
                    pixel_outputs again(2, 4);
                    ASSERT_EQ(IQ_OK, reduce(in.x.data(), in.y.data(), dtype, 2, 3001, op, 0.3, 48.0, 4, again));
                    for (std::size_t i = 0; i < 8; ++i) EXPECT_TRUE(same_bits(first.partials[i], again.partials[i]));
                    for (int b = 0; b < 2; ++b) {
                        EXPECT_TRUE(same_bits(first.per_image[b], again.per_image[b]));
                        EXPECT_TRUE(same_bits(first.db_per_image[b], again.db_per_image[b]));
                    }
                    EXPECT_TRUE(same_bits(first.mean[0], again.mean[0]));
                    EXPECT_TRUE(same_bits(first.db_mean[0], again.db_mean[0]));
                }
            }
        }
    }
}

}  // namespace
