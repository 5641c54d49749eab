// The body of the fuzz targets of the CPU libraries (one target per build, each linked with its
// library): every export, arguments decoded from the input. Calls whose sizes fit small real
// buffers get exactly that much input; calls that claim more carry one argument that must make
// them fail, and must then fail without allocating or writing anything.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "boundary_fuzz.h"
#include "iq.h"
#include "iq_loader.h"

namespace iq_fuzz {

// Turns one fuzzer input into one call of a CPU library export and checks what comes back. The
// target first runs cpu_init, which fills the loader table that cpu() shares with the functions
// below, starts the worker pool and then installs the allocation counter. After that,
// cpu_boundary_one_input lets the first input byte pick a function, which decodes its arguments,
// sizes real buffers with real_count, makes the call through checked_call and inspects the guarded
// outputs. When every size is usable but the claim is too large for real buffers, one argument is
// spoiled, so a status of 0 is a finding.
constexpr int CPU_MAX_STATUS = IQ_ERR_INTERNAL;

inline int element_bytes(int dtype) {
    static const int sizes[] = {1, 2, 2, 4, 8};
    return dtype >= 0 && dtype <= 4 ? sizes[dtype] : 1;
}

// A call too large for real buffers is given one fault the library must see: an unknown element
// type, a missing pointer, or (for SSIM) an unusable window size.
struct forced_fault {
    bool active = false;
    int kind = 0;  // 0: dtype, 1: null input, 2: window size (SSIM only)
};

// The build under test, opened through iq_loader.h as a host opens it: every call below goes
// through the loader's table.
inline iq_cpu_library& cpu() {
    // Built on first use and shared by every caller. cpu_init must have loaded it before anything
    // is called through its entries.
    static iq_cpu_library lib;
    return lib;
}

// Opens `build` of the library whose baseline file is IQ_FUZZ_CPU_BASELINE; a processor that
// cannot run it ends the target with nothing fuzzed, any other failure is a finding.
inline void cpu_init(int build, const char* target) {
    iq_cpu_library& lib = cpu();
    if (iq_cpu_load(&lib, IQ_FUZZ_CPU_BASELINE, build) != 0) {
        if (lib.failure == IQ_CPU_LOAD_PROCESSOR) {
            std::fprintf(stderr, "%s: %s; nothing fuzzed\n", target, lib.error);
            std::exit(0);
        }
        std::fprintf(stderr, "%s: %s\n", target, lib.error);
        finding("the build does not load");
    }
    // An interface revision that only adds exports keeps IQ_ABI_VERSION, so a matching version
    // does not prove that these entries exist. The build is compared too, because a target must
    // not exercise a different build from the one it names.
    if (lib.build != build || lib.ssim_backward == nullptr || lib.ssim_cs_backward == nullptr ||
        lib.ms_ssim_backward == nullptr || lib.ssimulacra2 == nullptr)
        finding("the loaded build lacks an export it is fuzzed through");
    // Two threads, created now: a first call later would allocate for the pool legitimately.
    if (lib.set_num_threads(2) < 1) finding("pool size below 1");
    // Comes last, so that the loading and thread creation above happen before allocations are
    // counted.
    install_allocation_counter();
}

// Decodes everything before the call. Each declarator is initialised in turn, so the input is
// consumed in a fixed order; moving a declaration changes what existing inputs mean.
inline void cpu_pixel(fuzz_input& in) {
    int dtype = in.code(0, 4);
    const std::int64_t batch = in.size_arg64(8);
    const std::int64_t elements = in.size_arg64(300);
    const int op = in.code(0, 3);
    // IQ_NO_DB asks for plain means; an ordinary offset takes the decibel path instead.
    const double param = in.param(0.01), offset = in.flag() ? IQ_NO_DB : in.param(48.0);
    const int per_image = in.flag();
    const std::int64_t n = real_count({batch, elements});
    // A negative count together with usable sizes marks a claim beyond the real buffers. If a size
    // is below 1, the library has to refuse the call anyway and no fault is added.
    const bool fault = batch >= 1 && elements >= 1 && n < 0;
    if (fault) dtype = 9;
    // For example, 2 images of 300 F32 elements need 600 * 4 = 2400 bytes per input. Without a
    // positive count, one byte still gives the call a non-null pointer.
    const std::size_t bytes = n > 0 ? static_cast<std::size_t>(n) * element_bytes(dtype) : 1;
    const auto x = input_bytes(in, bytes), y = input_bytes(in, bytes);
    // One slot per image, as per_image needs; the whole-batch mean uses only out[0].
    guarded<double> out(n > 0 ? static_cast<std::size_t>(batch) : 1);
    const int s = checked_call([&] { return cpu().pixel_reduce(x.data(), y.data(), dtype, batch, elements, op, param,
                                                                offset, per_image, out.data()); },
                               CPU_MAX_STATUS, false);
    if (fault && s == 0) finding("a call beyond its buffers was accepted");
    out.check(s != 0, "pixel out");
}

// GMSD pools the channels of an image, so both outputs hold one value per image, not one per
// plane.
inline void cpu_gmsd(fuzz_input& in) {
    int dtype = in.code(0, 4);
    const int batch = in.size_arg(3), channels = in.size_arg(3), height = in.size_arg(40), width = in.size_arg(40);
    const int downsample = in.flag();
    const double c = in.param(170.0), e2 = in.param(1.0);
    const std::int64_t n = real_count({batch, channels, height, width});
    const bool fault = batch >= 1 && channels >= 1 && height >= 1 && width >= 1 && n < 0;
    // The sizes are all positive here, so the bad element type guarantees a refusal even if the
    // library finds the shape indexable.
    if (fault) dtype = -1;
    const std::size_t bytes = n > 0 ? static_cast<std::size_t>(n) * element_bytes(dtype) : 1;
    const auto x = input_bytes(in, bytes), y = input_bytes(in, bytes);
    // dev takes its length from mean, so mean must be declared first.
    guarded<double> mean(n > 0 ? static_cast<std::size_t>(batch) : 1), dev(mean.size());
    const int s = checked_call([&] { return cpu().gmsd(x.data(), y.data(), dtype, batch, channels, height, width, c,
                                                        e2, downsample, mean.data(), dev.data()); },
                               CPU_MAX_STATUS, false);
    if (fault && s == 0) finding("a call beyond its buffers was accepted");
    mean.check(s != 0, "gms_mean");
    dev.check(s != 0, "gmsd");
}

// Serves both ssim and ssim_cs; with_cs selects the export and which optional output is in play.
inline void cpu_ssim(fuzz_input& in, bool with_cs) {
    int dtype = in.code(0, 4);
    const int batch = in.size_arg(3), channels = in.size_arg(3), height = in.size_arg(40), width = in.size_arg(40);
    int window_size = in.code(1, 11);
    // Only ssim has a map argument. With with_cs set, the flag is not read, so the same bytes
    // decode differently for the two exports.
    const bool want_map = !with_cs && in.flag();
    const double shift = in.param(0.0), c1 = in.param(6.5), c2 = in.param(58.5);
    // Twelve weights cover every window size the library accepts, 1 to 11.
    std::vector<float> window(12);
    in.fill(window.data(), window.size() * sizeof(float));
    const std::int64_t n = real_count({batch, channels, height, width});
    const bool fault = batch >= 1 && channels >= 1 && height >= 1 && width >= 1 && n < 0;
    if (fault) {
        // Two different faults reach two different checks: the library tests the window size early
        // and the element type last.
        if (in.flag()) dtype = 5;
        else window_size = 0;
    }
    const std::size_t bytes = n > 0 ? static_cast<std::size_t>(n) * element_bytes(dtype) : 1;
    const auto x = input_bytes(in, bytes), y = input_bytes(in, bytes);
    const std::size_t planes = n > 0 ? static_cast<std::size_t>(batch) * channels : 1;
    guarded<double> out(planes), cs(planes);
    // The map holds the valid region when the window fits, else nothing may be written.
    // (A window size below 1 leaves no valid region: nothing may be written.)
    const std::int64_t oh = window_size >= 1 ? height - static_cast<std::int64_t>(window_size) + 1 : 0;
    // Widened before subtracting, so that a very negative width cannot overflow int. A width of 40
    // with window 11 gives 30 positions; a width of 8 gives -2, meaning no valid region.
    const std::int64_t ow = window_size >= 1 ? width - static_cast<std::int64_t>(window_size) + 1 : 0;
    guarded<float> map(n > 0 && oh > 0 && ow > 0 ? planes * static_cast<std::size_t>(oh * ow) : 1);
    const int s = checked_call(
        [&] {
            return with_cs ? cpu().ssim_cs(x.data(), y.data(), dtype, batch, channels, height, width, window.data(),
                                            window_size, shift, c1, c2, out.data(), cs.data())
                           : cpu().ssim(x.data(), y.data(), dtype, batch, channels, height, width, window.data(),
                                         window_size, shift, c1, c2, want_map ? map.data() : nullptr, out.data());
        },
        CPU_MAX_STATUS, false);
    if (fault && s == 0) finding("a call beyond its buffers was accepted");
    out.check(s != 0, "out_ssim");
    // ssim never receives cs, so on that path the buffer must stay untouched even when the call
    // succeeds.
    cs.check(s != 0 || !with_cs, "out_cs");
    map.check(s != 0 || !want_map, "map");
}

// Covers both SSIM gradients. Inputs for both paths are always allocated and filled, so through_cs
// does not change how the bytes are decoded.
inline void cpu_ssim_backward(fuzz_input& in, bool through_cs) {
    const int batch = in.size_arg(2), channels = in.size_arg(2), height = in.size_arg(24), width = in.size_arg(24);
    int window_size = in.code(1, 11);
    const double shift = in.param(0.0), c1 = in.param(1e-4), c2 = in.param(9e-4);
    // If both gradients are declined, both pointers are null and the library must refuse the call.
    // Without per_position the map pointer is null and the scalar is used instead.
    const bool want_x = in.flag(), want_y = in.flag(), per_position = in.flag();
    std::vector<float> window(12);
    in.fill(window.data(), window.size() * sizeof(float));
    const std::int64_t n = real_count({batch, channels, height, width});
    const bool fault = batch >= 1 && channels >= 1 && height >= 1 && width >= 1 && n < 0;
    // These exports take float32 only, so there is no element type to spoil. Both 0 and 12 lie
    // just outside the accepted 1..11.
    if (fault) window_size = in.flag() ? 0 : 12;
    const std::size_t samples = n > 0 ? static_cast<std::size_t>(n) : 1;
    const std::size_t planes = n > 0 ? static_cast<std::size_t>(batch) * channels : 1;
    // upstream needs one value per map position, and a map is never larger than its plane: 24 x 24
    // with window 11 has 14 * 14 = 196 positions out of 576 samples.
    std::vector<float> x(samples), y(samples), upstream(samples), per_plane_a(planes), per_plane_b(planes), scalar(1);
    in.fill(x.data(), x.size() * sizeof(float));
    in.fill(y.data(), y.size() * sizeof(float));
    in.fill(upstream.data(), upstream.size() * sizeof(float));
    in.fill(per_plane_a.data(), planes * sizeof(float));
    in.fill(per_plane_b.data(), planes * sizeof(float));
    in.fill(scalar.data(), sizeof(float));
    guarded<float> gx(samples), gy(samples);
    const int s = checked_call(
        [&] {
            float* px = want_x ? gx.data() : nullptr;
            float* py = want_y ? gy.data() : nullptr;
            return through_cs
                       ? cpu().ssim_cs_backward(x.data(), y.data(), per_plane_a.data(), per_plane_b.data(),
                                                 window.data(), window_size, batch, channels, height, width, shift,
                                                 c1, c2, px, py)
                       : cpu().ssim_backward(x.data(), y.data(), per_position ? upstream.data() : nullptr,
                                              scalar.data(), window.data(), window_size, batch, channels, height,
                                              width, shift, c1, c2, px, py);
        },
        CPU_MAX_STATUS, false);
    if (fault && s == 0) finding("a call beyond its buffers was accepted");
    // A gradient that was not requested must stay untouched even on success.
    gx.check(s != 0 || !want_x, "grad_x");
    gy.check(s != 0 || !want_y, "grad_y");
}

// The MS-SSIM gradient: sizes that fit small buffers with scales and weights from the input (any
// real values, NaN and infinities included), or a refused window size for a claim beyond them.
inline void cpu_ms_ssim_backward(fuzz_input& in) {
    const int batch = in.size_arg(2), channels = in.size_arg(2), height = in.size_arg(48), width = in.size_arg(48);
    int window_size = in.code(1, 11);
    // The smallest scale must still hold the window: a side of 48 is 48 >> 2 = 12 at three scales,
    // enough for window 11, but 48 >> 4 = 3 at five.
    const int scales = in.code(1, 5);
    const double shift = in.param(0.0), c1 = in.param(1e-4), c2 = in.param(9e-4);
    const bool want_x = in.flag(), want_y = in.flag();
    std::vector<float> window(12);
    in.fill(window.data(), window.size() * sizeof(float));
    // Sixteen is the largest scale count the library accepts, so reading one weight per scale
    // stays inside the vector.
    std::vector<double> weights(16);
    for (double& w : weights) w = in.param(0.25);
    const std::int64_t n = real_count({batch, channels, height, width});
    const bool fault = batch >= 1 && channels >= 1 && height >= 1 && width >= 1 && n < 0;
    if (fault) window_size = in.flag() ? 0 : 12;
    const std::size_t samples = n > 0 ? static_cast<std::size_t>(n) : 1;
    const std::size_t planes = n > 0 ? static_cast<std::size_t>(batch) * channels : 1;
    std::vector<float> x(samples), y(samples);
    std::vector<double> grad(planes);
    in.fill(x.data(), x.size() * sizeof(float));
    in.fill(y.data(), y.size() * sizeof(float));
    for (double& g : grad) g = in.param(1.0);
    guarded<float> gx(samples), gy(samples);
    const int s = checked_call(
        [&] {
            return cpu().ms_ssim_backward(x.data(), y.data(), batch, channels, height, width, window.data(),
                                          window_size, shift, c1, c2, weights.data(), scales, grad.data(),
                                          want_x ? gx.data() : nullptr, want_y ? gy.data() : nullptr);
        },
        CPU_MAX_STATUS, false);
    if (fault && s == 0) finding("a call beyond its buffers was accepted");
    gx.check(s != 0 || !want_x, "ms_ssim grad_x");
    gy.check(s != 0 || !want_y, "ms_ssim grad_y");
}

inline void cpu_ssimulacra2(fuzz_input& in) {
    int dtype = in.code(0, 4);
    const int batch = in.size_arg(3), height = in.size_arg(40), width = in.size_arg(40);
    const bool want_terms = in.flag();
    // The plane count is fixed at 3 because this export has no channels argument.
    const std::int64_t n = real_count({batch, 3, height, width});
    // Sides below 8 are refused as a shape error without help, so the fault is needed only from 8
    // up.
    const bool fault = batch >= 1 && height >= 8 && width >= 8 && n < 0;
    if (fault) dtype = 9;
    const std::size_t bytes = n > 0 ? static_cast<std::size_t>(n) * element_bytes(dtype) : 1;
    const auto x = input_bytes(in, bytes), y = input_bytes(in, bytes);
    // 108 is 3 channels * 6 scales * 2 norms * 3 maps for each image.
    guarded<double> scores(n > 0 ? static_cast<std::size_t>(batch) : 1), terms(n > 0 ? static_cast<std::size_t>(batch) * 108 : 1);
    const int s = checked_call([&] { return cpu().ssimulacra2(x.data(), y.data(), dtype, batch, height, width,
                                                               scores.data(), want_terms ? terms.data() : nullptr); },
                               CPU_MAX_STATUS, false);
    if (fault && s == 0) finding("a call beyond its buffers was accepted");
    scores.check(s != 0, "ssimulacra2 scores");
    terms.check(s != 0 || !want_terms, "ssimulacra2 terms");
}

inline void cpu_queries(fuzz_input& in) {
    if (cpu().abi_version() != IQ_ABI_VERSION) finding("abi version");
    const int h = cpu().has_avx2();
    if (h != 0 && h != 1) finding("has_avx2 not 0 or 1");
    const int size = cpu().num_threads();
    // cpu_init has already created the pool, so any request, large or below 1, must return the
    // size already in force.
    if (cpu().set_num_threads(in.size_arg(64)) != size) finding("the pool size changed after creation");
}

inline int cpu_boundary_one_input(const std::uint8_t* data, std::size_t size) {
    fuzz_input in(data, size);
    // The remainder picks the export: a first byte of 10 gives 2, plain ssim. Changing the divisor
    // or the case order gives saved inputs a different meaning.
    switch (in.byte() % 8) {
        case 0: cpu_pixel(in); break;
        case 1: cpu_gmsd(in); break;
        case 2: cpu_ssim(in, false); break;
        case 3: cpu_ssim(in, true); break;
        case 4: cpu_ssim_backward(in, false); break;
        case 5: cpu_ssim_backward(in, true); break;
        case 6:
            // One more input flag splits this case between the multi-scale gradient and the cheap
            // queries.
            if (in.flag()) {
                cpu_ms_ssim_backward(in);
            } else {
                cpu_queries(in);
            }
            break;
        case 7: cpu_ssimulacra2(in); break;
        default: cpu_queries(in); break;
    }
    // libFuzzer expects 0 from a target for an ordinary run; failures are reported through
    // finding, not through this value.
    return 0;
}

}  // namespace iq_fuzz
