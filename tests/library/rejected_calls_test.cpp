// Rejected calls cost nothing: whatever the sizes, a call that returns a status other than 0
// allocates no memory, returns the status of its first failing check, and leaves every output
// untouched. The element type is the last check, after the worker pool has been obtained.
// This program replaces the global allocation functions, which the loaded libraries then use, and
// counts the bytes they ask for.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "iq.h"
#include "loaded_library.h"
#include "test_support.h"

namespace {
// Running total of bytes asked for, and it never goes down, so a test reads it before and after a
// call and compares the difference. It is atomic because pool workers may allocate at the same
// time as the calling thread.
std::atomic<std::int64_t> bytes_requested{0};

// Both replaced forms of operator new end here. The size is added before malloc runs, so a request
// that fails still counts.
void* counted_allocation(std::size_t n) {
    // Relaxed order is enough: the counter is only a sum, and no other data is published through
    // it.
    bytes_requested.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure here, while operator new must
    // return a usable pointer. An empty request therefore takes one byte from malloc but adds 0 to
    // the counter.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
}  // namespace

// Default visibility lets the dynamic loader bind the libraries' allocation calls to these
// operators. If they were hidden, the libraries would use the C++ runtime's own, and the zero-byte
// checks would pass without measuring anything.
#define IQ_TEST_EXPORT __attribute__((visibility("default")))
IQ_TEST_EXPORT void* operator new(std::size_t n) { return counted_allocation(n); }
IQ_TEST_EXPORT void* operator new[](std::size_t n) { return counted_allocation(n); }
// The deletes have to be replaced together with the news, since the memory comes from malloc and
// must go back through free. They leave the counter alone: it measures requests, not memory in
// use.
IQ_TEST_EXPORT void operator delete(void* p) noexcept { std::free(p); }
IQ_TEST_EXPORT void operator delete[](void* p) noexcept { std::free(p); }
IQ_TEST_EXPORT void operator delete(void* p, std::size_t) noexcept { std::free(p); }
IQ_TEST_EXPORT void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using iq_test::guarded_buffer;
using iq_test::loaded_library;

const char* const BUILDS[] = {IQ_CPU_LIBRARY, IQ_CPU_AVX2_LIBRARY};
// Fits an int as one side of an image, but 2^24 x 2^24 is 2^48 pixels, so any allocation that
// grows with the image would be impossible to miss.
constexpr std::int64_t TWO_POW_24 = std::int64_t{1} << 24;

// Inputs are never read by a rejected call; they only have to be non-null.
const unsigned char dummy_input[64] = {};
// Eleven entries, because the accepted call in TheCounterSeesTheLibrariesAllocations passes it
// with window size 11. Shortening it would make that call's window longer than the array.
const float box_window[11] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// One row of the table: a label for the failure trace, the status the call must return, and the
// call itself. The lambdas capture nothing, so they convert to a plain function pointer and
// building a row needs no allocation.
struct rejected_call {
    const char* name;
    int expected;
    // Runs the call on the library with the given outputs (each used as the operation needs).
    int (*run)(const loaded_library&, double*, double*, float*);
};

// batch and elements are 64-bit here, unlike the int sizes of the image operations, which is what
// lets rows ask for 2^40 images.
int pixel(const loaded_library& lib, int dtype, std::int64_t batch, std::int64_t elements, int op, double* out) {
    return lib.symbol<decltype(iq_cpu_pixel_reduce)>("iq_cpu_pixel_reduce")(dummy_input, dummy_input, dtype, batch,
                                                                            elements, op, 0.0, IQ_NO_DB, 1, out);
}
// Takes out before map, while the library takes map before out; keep the swap when editing the
// argument list. map may be null, as in the pool test below.
int ssim(const loaded_library& lib, int dtype, int batch, int channels, int height, int width, int window_size,
         double* out, float* map) {
    return lib.symbol<decltype(iq_cpu_ssim)>("iq_cpu_ssim")(dummy_input, dummy_input, dtype, batch, channels, height,
                                                            width, box_window, window_size, 0, 1, 1, map, out);
}
// The window size is fixed at 11, the length of box_window, so a row can only go wrong through its
// type or its shape.
int ssim_cs(const loaded_library& lib, int dtype, int batch, int channels, int height, int width, double* out,
            double* cs) {
    return lib.symbol<decltype(iq_cpu_ssim_cs)>("iq_cpu_ssim_cs")(dummy_input, dummy_input, dtype, batch, channels,
                                                                  height, width, box_window, 11, 0, 1, 1, out, cs);
}
// Needs no window. The 3x3 row expects the element type status, so that size has to pass the shape
// check, whereas the pool test relies on 16x2 being refused.
int gmsd(const loaded_library& lib, int dtype, int batch, int channels, int height, int width, double* mean,
         double* dev) {
    return lib.symbol<decltype(iq_cpu_gmsd)>("iq_cpu_gmsd")(dummy_input, dummy_input, dtype, batch, channels, height,
                                                            width, 170, 1, 0, mean, dev);
}

// The gradients write grad_x only; box_window doubles as the upstream map and the per-plane values.
int ssim_backward(const loaded_library& lib, int batch, int channels, int height, int width, int window_size,
                  float* grad_x) {
    const float* in = box_window;
    return lib.symbol<decltype(iq_cpu_ssim_backward)>("iq_cpu_ssim_backward")(
        in, in, in, nullptr, box_window, window_size, batch, channels, height, width, 0, 1, 1, grad_x, nullptr);
}
// The last argument is null, so when grad_x is null too the call has nowhere to write. The "no
// output" row depends on that.
int ssim_cs_backward(const loaded_library& lib, int batch, int channels, int height, int width, int window_size,
                     float* grad_x) {
    const float* in = box_window;
    return lib.symbol<decltype(iq_cpu_ssim_cs_backward)>("iq_cpu_ssim_cs_backward")(
        in, in, in, in, box_window, window_size, batch, channels, height, width, 0, 1, 1, grad_x, nullptr);
}

int ms_ssim_backward(const loaded_library& lib, int batch, int channels, int height, int width, int window_size,
                     int scales, float* grad_x) {
    const float* in = box_window;
    // Serves two arguments of the same call. It has 16 entries, so the row with 17 scales must be
    // refused before the array is read to that length.
    const double weights[16] = {};
    return lib.symbol<decltype(iq_cpu_ms_ssim_backward)>("iq_cpu_ms_ssim_backward")(
        in, in, batch, channels, height, width, box_window, window_size, 0, 1, 1, weights, scales, weights, grad_x,
        nullptr);
}

// One side is used for both height and width, and one gain for both gain arguments, so a row with
// gain 0 makes both of them invalid at once.
int vmaf_features(const loaded_library& lib, int bit_depth, int side, double gain, double* out) {
    return lib.symbol<decltype(iq_cpu_vmaf_features)>("iq_cpu_vmaf_features")(
        dummy_input, dummy_input, bit_depth, 1, side, side, nullptr, nullptr, gain, gain, out);
}

int ssimulacra2(const loaded_library& lib, int dtype, int batch, int height, int width, double* scores,
                double* terms) {
    return lib.symbol<decltype(iq_cpu_ssimulacra2)>("iq_cpu_ssimulacra2")(dummy_input, dummy_input, dtype, batch,
                                                                          height, width, scores, terms);
}

int ssimulacra2_maps(const loaded_library& lib, int dtype, int batch, int height, int width, float* maps) {
    return lib.symbol<decltype(iq_cpu_ssimulacra2_maps)>("iq_cpu_ssimulacra2_maps")(dummy_input, dummy_input, dtype,
                                                                                    batch, height, width, maps);
}

// Sizes are huge so that an allocation made ahead of a check shows up in the counter. Rows with
// two faults pin the order of the checks: a bad op together with a bad dtype must report the op.
// Plane counts are products, such as 2^13 * 2^13 = 2^26, and 2^16 * 2^15 = 2^31, which is one more
// than an int can hold.
const rejected_call REJECTED[] = {
    {"pixel 2^28 images, bad op", IQ_ERR_PIXEL_OP,
     [](const loaded_library& l, double* a, double*, float*) { return pixel(l, 0, 1 << 28, 1, 7, a); }},
    {"pixel 2^28 images, bad op and dtype", IQ_ERR_PIXEL_OP,
     [](const loaded_library& l, double* a, double*, float*) { return pixel(l, 9, 1 << 28, 1, 7, a); }},
    {"pixel 2^28 images, bad dtype", IQ_ERR_DTYPE,
     [](const loaded_library& l, double* a, double*, float*) { return pixel(l, 9, 1 << 28, 1, 0, a); }},
    {"pixel 2^31-1 images, bad op", IQ_ERR_PIXEL_OP,
     [](const loaded_library& l, double* a, double*, float*) { return pixel(l, 0, INT32_MAX, 1, -1, a); }},
    {"pixel 2^40 images, bad op", IQ_ERR_PIXEL_OP,
     [](const loaded_library& l, double* a, double*, float*) { return pixel(l, 0, std::int64_t{1} << 40, 1, 4, a); }},
    {"pixel 2^40 images of 2^40 elements", IQ_ERR_SHAPE,
     [](const loaded_library& l, double* a, double*, float*) {
         // Each factor fits in 64 bits but the product is 2^80. Multiplied in 64 bits it would
         // wrap to 0 and look like an empty call, so the size has to be refused without relying on
         // that product.
         return pixel(l, 0, std::int64_t{1} << 40, std::int64_t{1} << 40, 0, a);
     }},
    {"ssim 2^26 planes of 1x1, bad dtype", IQ_ERR_DTYPE,
     [](const loaded_library& l, double* a, double*, float* m) { return ssim(l, 9, 1 << 13, 1 << 13, 1, 1, 1, a, m); }},
    {"ssim 2^24 x 2^24, bad dtype", IQ_ERR_DTYPE,
     [](const loaded_library& l, double* a, double*, float* m) {
         // Expecting the dtype status means 2^24 x 2^24 itself passes the shape check, so this
         // call gets as far as the last check.
         return ssim(l, 5, 1, 1, TWO_POW_24, TWO_POW_24, 11, a, m);
     }},
    {"ssim 2^31 planes, bad window", IQ_ERR_WINDOW,
     [](const loaded_library& l, double* a, double*, float* m) { return ssim(l, 0, 1 << 16, 1 << 15, 8, 8, 12, a, m); }},
    {"ssim_cs 2^24 x 2^24, bad dtype", IQ_ERR_DTYPE,
     [](const loaded_library& l, double* a, double* b, float*) {
         // A negative type, where the other rows use values that are too large.
         return ssim_cs(l, -1, 1, 1, TWO_POW_24, TWO_POW_24, a, b);
     }},
    {"gmsd 2^24 x 2^24, bad dtype", IQ_ERR_DTYPE,
     [](const loaded_library& l, double* a, double* b, float*) {
         return gmsd(l, 9, 1, 1, TWO_POW_24, TWO_POW_24, a, b);
     }},
    {"gmsd 2^26 planes of 3x3, bad dtype", IQ_ERR_DTYPE,
     [](const loaded_library& l, double* a, double* b, float*) { return gmsd(l, 9, 1 << 13, 1 << 13, 3, 3, a, b); }},
    {"ssim_backward 2^24 x 2^24, window 12", IQ_ERR_WINDOW,
     [](const loaded_library& l, double*, double*, float* g) { return ssim_backward(l, 1, 1, TWO_POW_24, TWO_POW_24, 12, g); }},
    {"ssim_backward 2^31 planes of 8x8", IQ_ERR_SHAPE,
     [](const loaded_library& l, double*, double*, float* g) { return ssim_backward(l, 1 << 16, 1 << 15, 8, 8, 3, g); }},
    {"ssim_backward 2^26 planes, window wider than the image", IQ_ERR_SHAPE,
     [](const loaded_library& l, double*, double*, float* g) { return ssim_backward(l, 1 << 13, 1 << 13, 64, 4, 5, g); }},
    {"ssim_cs_backward 2^24 x 2^24, window 0", IQ_ERR_WINDOW,
     [](const loaded_library& l, double*, double*, float* g) {
         // Zero covers the low end of the window sizes; the rows with 12 cover another refused
         // size.
         return ssim_cs_backward(l, 1, 1, TWO_POW_24, TWO_POW_24, 0, g);
     }},
    {"ms_ssim_backward 2^24 x 2^24, window 12", IQ_ERR_WINDOW,
     [](const loaded_library& l, double*, double*, float* g) {
         return ms_ssim_backward(l, 1, 1, TWO_POW_24, TWO_POW_24, 12, 5, g);
     }},
    {"ms_ssim_backward 2^24 x 2^24, 17 scales", IQ_ERR_ARGUMENT,
     [](const loaded_library& l, double*, double*, float* g) {
         // One scale more than the weights array holds, with a valid window. In the two rows
         // below, 176 halved four times is 11, just wide enough for the window at the fifth scale,
         // so the first of them fails on its plane count; 175 falls short.
         return ms_ssim_backward(l, 1, 1, TWO_POW_24, TWO_POW_24, 11, 17, g);
     }},
    {"ms_ssim_backward 2^31 planes of 176 x 176", IQ_ERR_SHAPE,
     [](const loaded_library& l, double*, double*, float* g) { return ms_ssim_backward(l, 1 << 16, 1 << 15, 176, 176, 11, 5, g); }},
    {"ms_ssim_backward 2^26 planes of 175 x 176, five scales of window 11", IQ_ERR_SHAPE,
     [](const loaded_library& l, double*, double*, float* g) { return ms_ssim_backward(l, 1 << 13, 1 << 13, 175, 176, 11, 5, g); }},
    {"vmaf features 2^15 x 2^15, bit depth 7", IQ_ERR_DTYPE,
     [](const loaded_library& l, double* a, double*, float*) { return vmaf_features(l, 7, 1 << 15, 100, a); }},
    {"vmaf features 2^15 x 2^15, gain limit 0", IQ_ERR_ARGUMENT,
     [](const loaded_library& l, double* a, double*, float*) { return vmaf_features(l, 10, 1 << 15, 0, a); }},
    {"vmaf features 32 x 32", IQ_ERR_SHAPE,
     [](const loaded_library& l, double* a, double*, float*) { return vmaf_features(l, 10, 32, 100, a); }},
    {"vmaf predict, model 3", IQ_ERR_ARGUMENT,
     [](const loaded_library& l, double* a, double* b, float*) {
         // The second output buffer is the input here, so the untouched check on it also shows
         // that the call leaves its input alone.
         return l.symbol<decltype(iq_cpu_vmaf_predict)>("iq_cpu_vmaf_predict")(b, 1, 3, a);
     }},
    {"ssimulacra2 2^24 x 2^24, bad dtype", IQ_ERR_DTYPE,
     [](const loaded_library& l, double* a, double* b, float*) {
         return ssimulacra2(l, 9, 1, TWO_POW_24, TWO_POW_24, a, b);
     }},
    {"ssimulacra2 2^30 images of 2^14 x 2^14", IQ_ERR_SHAPE,
     [](const loaded_library& l, double* a, double* b, float*) { return ssimulacra2(l, 0, 1 << 30, 1 << 14, 1 << 14, a, b); }},
    {"ssimulacra2 2^24 x 7", IQ_ERR_SHAPE,
     [](const loaded_library& l, double* a, double* b, float*) { return ssimulacra2(l, 0, 1, TWO_POW_24, 7, a, b); }},
    {"ssimulacra2_maps 2^24 x 2^24, bad dtype", IQ_ERR_DTYPE,
     [](const loaded_library& l, double*, double*, float* m) { return ssimulacra2_maps(l, 9, 1, TWO_POW_24, TWO_POW_24, m); }},
    {"ssimulacra2_maps 2^30 images of 2^14 x 2^14", IQ_ERR_SHAPE,
     [](const loaded_library& l, double*, double*, float* m) { return ssimulacra2_maps(l, 0, 1 << 30, 1 << 14, 1 << 14, m); }},
    {"ssimulacra2_maps 2^24 x 7", IQ_ERR_SHAPE,
     [](const loaded_library& l, double*, double*, float* m) { return ssimulacra2_maps(l, 0, 1, TWO_POW_24, 7, m); }},
    {"ssim_cs_backward 2^24 x 2^24, no output", IQ_ERR_ARGUMENT,
     [](const loaded_library& l, double*, double*, float*) {
         // Window and sizes are acceptable, which leaves the missing output as the only reason to
         // refuse.
         return ssim_cs_backward(l, 1, 1, TWO_POW_24, TWO_POW_24, 11, nullptr);
     }},
};

TEST(RejectedCalls, AllocateNothingAndWriteNothing) {
    for (const char* path : BUILDS) {
        loaded_library lib(path);
        // Builds the pool before anything is counted. The element type is checked after the pool
        // is obtained, so otherwise the first bad-dtype row would be charged for creating it.
        lib.symbol<int(int)>("iq_cpu_set_num_threads")(2);
        for (const rejected_call& c : REJECTED) {
            // The trace text and the guarded buffers may allocate, so they have to be set up
            // before the counter is read.
            SCOPED_TRACE(std::string(path) + ": " + c.name);
            guarded_buffer<double> first(8), second(8);
            guarded_buffer<float> map(8);
            const std::int64_t bytes_before = bytes_requested.load();
            // The symbol lookup inside run falls within the measured span, so it must not allocate
            // either. If the status is wrong, building the failure message allocates as well, and
            // the byte check below can then fail along with it.
            EXPECT_EQ(c.expected, c.run(lib, first.data(), second.data(), map.data()));
            EXPECT_EQ(0, bytes_requested.load() - bytes_before);
            // All three buffers are checked in every row, including those the call was never
            // given.
            EXPECT_TRUE(first.untouched());
            EXPECT_TRUE(second.untouched());
            EXPECT_TRUE(map.untouched());
        }
    }
}

// The counter sees the libraries' allocations: an accepted call allocates its work list.
TEST(RejectedCalls, TheCounterSeesTheLibrariesAllocations) {
    loaded_library lib(IQ_CPU_LIBRARY);
    // As above, the pool exists before the counter is read, so the bytes seen belong to the call
    // and not to starting workers.
    lib.symbol<int(int)>("iq_cpu_set_num_threads")(2);
    std::vector<float> x(600 * 600, 1.0f);
    double out = 0;
    const std::int64_t bytes_before = bytes_requested.load();
    ASSERT_EQ(IQ_OK, lib.symbol<decltype(iq_cpu_ssim)>("iq_cpu_ssim")(x.data(), x.data(), IQ_DTYPE_F32, 1, 1, 600,
                                                                      600, box_window, 11, 0, 1, 1, nullptr, &out));
    // Any amount will do. Without this check, a library that bypassed the replaced operators would
    // pass every zero-byte check above.
    EXPECT_GT(bytes_requested.load() - bytes_before, 0);
}

// A call whose only fault is its element type has obtained the worker pool (the first such call
// creates it); a call rejected by an earlier check has not.
TEST(RejectedCalls, ElementTypeIsCheckedOnceThePoolExists) {
    // The default pool size this test expects when no size has been set.
    const int processors = static_cast<int>(std::thread::hardware_concurrency());
    using call = int (*)(const loaded_library&, int dtype, int op, double* a, double* b);
    // op selects the kind of call: 0 gives one whose only fault can be its element type, any other
    // value adds a fault that is found earlier. For pixel it is the op itself; the others turn it
    // into an image width of 16 or 2.
    const struct {
        const char* name;
        call run;
    } operations[] = {
        {"pixel", [](const loaded_library& l, int dtype, int op, double* a, double*) { return pixel(l, dtype, 1, 16, op, a); }},
        {"ssim",
         [](const loaded_library& l, int dtype, int op, double* a, double*) {
             // Width 2 is narrower than the window of 3, while 16 is wide enough.
             return ssim(l, dtype, 1, 1, 16, op == 0 ? 16 : 2, 3, a, nullptr);
         }},
        {"ssim_cs",
         [](const loaded_library& l, int dtype, int op, double* a, double* b) {
             // Here the window is 11, so 16 still fits and 2 does not.
             return ssim_cs(l, dtype, 1, 1, 16, op == 0 ? 16 : 2, a, b);
         }},
        {"gmsd",
         [](const loaded_library& l, int dtype, int op, double* a, double* b) {
             return gmsd(l, dtype, 1, 1, 16, op == 0 ? 16 : 2, a, b);
         }},
    };
    for (const auto& o : operations) {
        SCOPED_TRACE(o.name);
        {
            // Rejected before the element type (bad op, or an image too small): no pool yet.
            loaded_library lib(IQ_CPU_LIBRARY);
            // Read after loading, so only threads started by the call count. Each block loads the
            // library afresh, because a pool left from one block would spoil the other's count.
            const int before = iq_test::process_thread_count();
            double a = 0, b = 0;
            // Both faults are present, and the status differs between operations, so only success
            // is ruled out. The unchanged thread count shows that the earlier check ended the
            // call.
            EXPECT_NE(IQ_OK, o.run(lib, 9, 7, &a, &b));
            EXPECT_EQ(before, iq_test::process_thread_count());
        }
        {
            loaded_library lib(IQ_CPU_LIBRARY);
            const int before = iq_test::process_thread_count();
            double a = 0, b = 0;
            EXPECT_EQ(IQ_ERR_DTYPE, o.run(lib, 9, 0, &a, &b));
            // The calling thread is a member of the pool, so 8 processors mean 7 new threads, and
            // a single processor means none.
            EXPECT_EQ(before + processors - 1, iq_test::process_thread_count());
        }
    }
}

}  // namespace
