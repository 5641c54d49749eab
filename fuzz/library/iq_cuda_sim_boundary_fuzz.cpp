// libFuzzer target: the C boundary of the GPU library built on the host execution layer. Device
// pointers are host memory there, so every buffer is a real, exactly sized host buffer; partial
// and workspace counts come from the workspace queries or are perturbed by the input.
#include <cstdint>
#include <vector>

#include "boundary_fuzz.h"
#include "iq.h"

namespace {

using namespace iq_fuzz;

// IQ_ERR_INTERNAL (6) is the highest positive status an operation returns; IQ_ERR_NO_DEVICE (7)
// exists for its message only.
constexpr int MAX_STATUS = IQ_ERR_INTERNAL;

// Codes outside 0..4 count as one byte per element, so a call with a bad dtype still gets
// non-empty buffers; the library has to reject the code itself.
int element_bytes(int dtype) {
    static const int sizes[] = {1, 2, 2, 4, 8};
    return dtype >= 0 && dtype <= 4 ? sizes[dtype] : 1;
}

// Devices of the default simulated machine are 0 and 1; the others do not exist or mean "current".
int device_arg(fuzz_input& in) {
    // The byte wraps over nine entries, so 9 picks -1 again. Repeating 0 and -1 favours calls that
    // get past device selection.
    static const int devices[] = {-1, 0, 1, 0, -1, 2, 63, 64, INT_MIN};
    return devices[in.byte() % (sizeof devices / sizeof devices[0])];
}

// A slot count: the query's answer, or a neighbour of it, or something unrelated.
int perturbed(fuzz_input& in, int answer) {
    // Five of the eight remainders keep the query's answer, so many calls reach the kernels. An
    // answer of 1 can become 0, which exercises the lower limit.
    switch (in.byte() % 8) {
        case 0: return answer - 1;
        case 1: return answer + 1;
        case 2: return in.size_arg(8);
        default: return answer;
    }
}

void workspace_queries(fuzz_input& in) {
    // The value -7 marks "never written": it survives when the flags pass null or the queries
    // store nothing, and the range test below skips it. All three queries share n, so that test
    // sees the last value stored.
    int n = -7;
    const int s1 = iq_cuda_ssim_workspace(in.size_arg(64), in.size_arg(64), in.code(3, 11), in.flag() ? &n : nullptr);
    const int s2 = iq_cuda_gmsd_workspace(in.size_arg(64), in.size_arg(64), in.flag(), in.flag() ? &n : nullptr);
    const int s3 = iq_cuda_pixel_workspace(in.size_arg64(1000), in.size_arg64(100000), device_arg(in),
                                           in.flag() ? &n : nullptr);
    // The queries launch no work, so success and the three argument rejections are the accepted
    // results; a negated runtime code or an internal error is a finding.
    for (int s : {s1, s2, s3}) {
        if (s != 0 && s != IQ_ERR_SHAPE && s != IQ_ERR_WINDOW && s != IQ_ERR_ARGUMENT) finding("workspace status");
    }
    if (n != -7 && n < 1) finding("a workspace query answered below 1");
    if (iq_cuda_error_string(in.code(-100, 10)) == nullptr) finding("null error string");
}

// Sizes the buffers from the same numbers the call receives, then checks that a rejected call left
// its outputs alone. Sizes too large to back with memory are still tried, but with another
// argument made invalid so that the call has to fail.
void pixel(fuzz_input& in) {
    int dtype = in.code(0, 4);
    const std::int64_t batch = in.size_arg64(4), elements = in.size_arg64(600);
    const int op = in.code(0, 3), device = device_arg(in);
    const double param = in.param(0.01), offset = in.flag() ? IQ_NO_DB : in.param(48.0);
    const std::int64_t n = real_count({batch, elements});
    // Both sizes are valid here, yet real_count gave no usable product, so x and y shrink to one
    // byte. The dtype 9 set next guarantees a rejection before they could be read past their end.
    const bool fault = batch >= 1 && elements >= 1 && n < 0;
    if (fault) dtype = 9;
    int answer = 1;
    // Asks about device 0 and not the fuzzed device, which may not exist. With n > 0 the sizes are
    // valid, so a refusal is a finding.
    if (n > 0 && iq_cuda_pixel_workspace(batch, elements, 0, &answer) != 0) finding("pixel workspace refused");
    const int blocks = perturbed(in, answer);
    // Batch 3 with 4 blocks gives 12 slots. A count of 0 or less gets one slot because the call
    // must reject it; a count above 64 gets one slot too, and fault_blocks then passes null for
    // partials to force the rejection.
    const std::int64_t slots = n > 0 && blocks > 0 && blocks <= 64 ? batch * blocks : 1;
    const bool fault_blocks = n > 0 && blocks > 64;
    const std::size_t bytes = n > 0 ? static_cast<std::size_t>(n) * element_bytes(dtype) : 1;
    const auto x = input_bytes(in, bytes), y = input_bytes(in, bytes);
    const std::size_t images = n > 0 ? static_cast<std::size_t>(batch) : 1;
    guarded<double> partials(static_cast<std::size_t>(slots)), per_image(images), mean(1), db_per_image(images),
        db_mean(1);
    const bool outs = in.flag();
    const int s = checked_call(
        [&] {
            return iq_cuda_pixel_reduce(x.data(), y.data(), dtype, batch, elements, op, param, offset,
                                        fault_blocks ? nullptr : partials.data(), blocks,
                                        outs ? per_image.data() : nullptr, mean.data(),
                                        outs ? db_per_image.data() : nullptr, db_mean.data(), device, nullptr);
        },
        MAX_STATUS, true);
    if ((fault || fault_blocks) && s == 0) finding("a call beyond its buffers was accepted");
    // Partials are scratch space, so nothing is demanded of their contents even after a failure.
    // The outputs below pass s != 0, because a rejected call must write none of them.
    partials.check(false, "partials");
    for (auto* g : {&per_image, &mean, &db_per_image, &db_mean}) g->check(s != 0, "pixel output");
}

// Follows the same plan as pixel, but tiles must equal the workspace answer exactly, so a
// perturbed count is also a test of that check.
void gmsd(fuzz_input& in) {
    int dtype = in.code(0, 4);
    const int batch = in.size_arg(2), channels = in.size_arg(3), height = in.size_arg(48), width = in.size_arg(48);
    const int downsample = in.flag(), device = device_arg(in);
    const double c = in.param(170.0), e2 = in.param(1.0);
    const std::int64_t n = real_count({batch, channels, height, width});
    const bool fault = batch >= 1 && channels >= 1 && height >= 1 && width >= 1 && n < 0;
    if (fault) dtype = 9;
    int answer = 1;
    // A refusal is legitimate here: a height of 4 halves to 2 when downsampling, and 2 - 2 leaves
    // no row for the operator. The tile count then starts from 1.
    const bool answered = iq_cuda_gmsd_workspace(height, width, downsample, &answer) == 0;
    const int tiles = perturbed(in, answered ? answer : 1);
    // When the sizes are real but tiles is outside 1..64, fits is false and the call gets a null
    // sum, which forces a rejection. For n <= 0 the real pointer is passed, so the null check does
    // not hide the size or dtype check.
    const bool fits = n > 0 && tiles > 0 && tiles <= 64;
    // Batch 2, 3 channels and 4 tiles need 24 doubles in each of the two partial buffers.
    const std::size_t slots = fits ? static_cast<std::size_t>(batch) * channels * tiles : 1;
    const std::size_t bytes = n > 0 ? static_cast<std::size_t>(n) * element_bytes(dtype) : 1;
    const auto x = input_bytes(in, bytes), y = input_bytes(in, bytes);
    guarded<double> sum(slots), sumsq(slots), mean(n > 0 ? batch : 1), dev(mean.size());
    const int s = checked_call(
        [&] {
            return iq_cuda_gmsd(x.data(), y.data(), dtype, batch, channels, height, width, c, e2, downsample,
                                fits || n <= 0 ? sum.data() : nullptr, sumsq.data(), tiles, mean.data(), dev.data(),
                                device, nullptr);
        },
        MAX_STATUS, true);
    if (fault && s == 0) finding("a call beyond its buffers was accepted");
    sum.check(false, "partial_sum");
    sumsq.check(false, "partial_sumsq");
    mean.check(s != 0, "gms_mean");
    dev.check(s != 0, "gmsd");
}

// Drives both forward SSIM calls with one set of arguments; with_cs selects the variant that fills
// a second partial buffer and has no map.
void ssim(fuzz_input& in, bool with_cs) {
    int dtype = in.code(0, 4);
    const int batch = in.size_arg(2), channels = in.size_arg(2), height = in.size_arg(48), width = in.size_arg(48);
    int window_size = in.code(3, 11);
    const int device = device_arg(in);
    const bool want_map = !with_cs && in.flag();
    const double shift = in.param(0.0), c1 = in.param(6.5), c2 = in.param(58.5);
    // Twelve weights cover the largest accepted window, 11.
    std::vector<float> window(12);
    in.fill(window.data(), window.size() * sizeof(float));
    const std::int64_t n = real_count({batch, channels, height, width});
    const bool fault = batch >= 1 && channels >= 1 && height >= 1 && width >= 1 && n < 0;
    // The accepted sizes are 3, 5, 7, 9 and 11, so 13 forces the rejection that dtype 9 forces in
    // pixel and gmsd. It is set before the workspace query, which therefore sees it too.
    if (fault) window_size = 13;
    int answer = 1;
    const bool answered = iq_cuda_ssim_workspace(height, width, window_size, &answer) == 0;
    const int blocks = perturbed(in, answered ? answer : 1);
    const bool fits = n > 0 && blocks > 0 && blocks <= 64;
    const std::size_t planes = n > 0 ? static_cast<std::size_t>(batch) * channels : 1;
    const std::size_t slots = fits ? planes * blocks : 1;
    // Widening to 64 bits first keeps the subtraction from overflowing for extreme window codes.
    // Height 48 with window 11 leaves 38 rows; a result below 1 reduces the map to a single
    // element.
    const std::int64_t oh = height - static_cast<std::int64_t>(window_size) + 1;
    const std::int64_t ow = width - static_cast<std::int64_t>(window_size) + 1;
    const std::size_t bytes = n > 0 ? static_cast<std::size_t>(n) * element_bytes(dtype) : 1;
    const auto x = input_bytes(in, bytes), y = input_bytes(in, bytes);
    // One value per plane is enough for either variant: the CS call writes that many to both
    // outputs, while plain SSIM writes one per image and a single batch mean.
    guarded<double> partials(slots), cs_partials(slots), out_a(planes), out_b(planes);
    guarded<float> map(n > 0 && oh > 0 && ow > 0 ? planes * static_cast<std::size_t>(oh * ow) : 1);
    double* p = fits || n <= 0 ? partials.data() : nullptr;
    const int s = checked_call(
        [&] {
            return with_cs ? iq_cuda_ssim_cs(x.data(), y.data(), dtype, batch, channels, height, width, window.data(),
                                             window_size, shift, c1, c2, p, cs_partials.data(), blocks, out_a.data(),
                                             out_b.data(), device, nullptr)
                           : iq_cuda_ssim(x.data(), y.data(), dtype, batch, channels, height, width, window.data(),
                                          window_size, shift, c1, c2, want_map ? map.data() : nullptr, p, blocks,
                                          out_a.data(), out_b.data(), device, nullptr);
        },
        MAX_STATUS, true);
    if (fault && s == 0) finding("a call beyond its buffers was accepted");
    partials.check(false, "partials");
    cs_partials.check(false, "cs partials");
    out_a.check(s != 0, "first output");
    out_b.check(s != 0, "second output");
    // A map that was not requested must stay untouched even when the call succeeds.
    map.check(s != 0 || !want_map, "map");
}

// Drives both gradient calls, which take float32 only. With no dtype to spoil, an unbacked size is
// paired with window size 2, which is not accepted.
void ssim_backward(fuzz_input& in, bool through_cs) {
    const int batch = in.size_arg(2), channels = in.size_arg(2), height = in.size_arg(24), width = in.size_arg(24);
    int window_size = in.code(3, 11);
    const int device = device_arg(in);
    const double shift = in.param(0.0), c1 = in.param(1e-4), c2 = in.param(9e-4);
    const bool want_x = in.flag(), want_y = in.flag(), per_position = in.flag();
    std::vector<float> window(12);
    in.fill(window.data(), window.size() * sizeof(float));
    const std::int64_t n = real_count({batch, channels, height, width});
    const bool fault = batch >= 1 && channels >= 1 && height >= 1 && width >= 1 && n < 0;
    if (fault) window_size = 2;
    const std::size_t samples = n > 0 ? static_cast<std::size_t>(n) : 1;
    const std::size_t planes = n > 0 ? static_cast<std::size_t>(batch) * channels : 1;
    // The upstream map is sized by the input images. The real map is smaller, since a window of 3
    // or more trims each side, so the buffer covers it.
    std::vector<float> x(samples), y(samples), upstream(samples), per_plane_a(planes), per_plane_b(planes), scalar(1);
    in.fill(x.data(), samples * sizeof(float));
    in.fill(y.data(), samples * sizeof(float));
    in.fill(upstream.data(), samples * sizeof(float));
    in.fill(per_plane_a.data(), planes * sizeof(float));
    in.fill(per_plane_b.data(), planes * sizeof(float));
    in.fill(scalar.data(), sizeof(float));
    // The library needs up to 4 floats per map position. For a 24 x 24 plane and window 3 that is
    // 4 * 484, within the 4 * 576 allocated.
    guarded<float> workspace(4 * samples), gx(samples), gy(samples);
    const int s = checked_call(
        [&] {
            // Both pointers can be null at once, which the library must reject; the checks at the
            // end then expect both gradients untouched.
            float* px = want_x ? gx.data() : nullptr;
            float* py = want_y ? gy.data() : nullptr;
            return through_cs ? iq_cuda_ssim_cs_backward(x.data(), y.data(), per_plane_a.data(), per_plane_b.data(),
                                                         window.data(), window_size, batch, channels, height, width,
                                                         shift, c1, c2, workspace.data(), px, py, device, nullptr)
                              : iq_cuda_ssim_backward(x.data(), y.data(), per_position ? upstream.data() : nullptr,
                                                      scalar.data(), window.data(), window_size, batch, channels,
                                                      height, width, shift, c1, c2, workspace.data(), px, py, device,
                                                      nullptr);
        },
        MAX_STATUS, true);
    if (fault && s == 0) finding("a call beyond its buffers was accepted");
    workspace.check(false, "workspace");
    gx.check(s != 0 || !want_x, "grad_x");
    gy.check(s != 0 || !want_y, "grad_y");
}

}  // namespace

// Stops at once if no device is reported, since pixel relies on device 0 answering its workspace
// query.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    int count = 0;
    if (iq_cuda_device_count(&count) != 0 || count < 1) finding("the execution layer has no device");
    install_allocation_counter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_input in(data, size);
    // The first byte picks the operation, wrapping at seven, and the rest supplies its arguments
    // in reading order. Adding or moving a read therefore changes what saved inputs mean.
    switch (in.byte() % 7) {
        case 0: workspace_queries(in); break;
        case 1: pixel(in); break;
        case 2: gmsd(in); break;
        case 3: ssim(in, false); break;
        case 4: ssim(in, true); break;
        case 5: ssim_backward(in, false); break;
        default: ssim_backward(in, true); break;
    }
    return 0;
}
