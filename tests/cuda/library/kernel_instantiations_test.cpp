// Kernel instantiations of the CUDA libraries, counted per family from the mangled names in the
// library file: the names the real library registers with the runtime (present even in a stripped
// file), and the kernel functions of the library built on the host execution layer.
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Every kernel family of the GPU library and its number of instantiations, 160 in all.
const std::map<std::string, int> ALL_FAMILIES = {
    {"pixel_kernel", 20}, {"pixel_kernel_u8", 4},      {"finalize_kernel", 1},    {"finalize_planes2_kernel", 1},
    {"gmsd_kernel", 10},  {"gmsd_finalize_kernel", 1}, {"ssim_fused_kernel", 85}, {"ssim_bwd_scatter_kernel", 10},
    {"s2_input_xyb_kernel", 5}, {"s2_input_half_kernel", 5}, {"s2_downsample_kernel", 1}, {"s2_row_blur_kernel", 1},
    {"s2_column_maps_kernel", 2}, {"s2_norms_kernel", 1}, {"s2_score_kernel", 1},
    {"s2b_score_slope_kernel", 1}, {"s2b_map_weights_kernel", 1}, {"s2b_map_grad_kernel", 1},
    {"s2b_column_adjoint_kernel", 1},
    {"s2b_row_adjoint_kernel", 1}, {"s2b_product_grad_kernel", 1}, {"s2b_colour_adjoint_kernel", 1},
    {"s2b_input_colour_adjoint_kernel", 5},
};
constexpr int ALL_INSTANTIATIONS = 160;


// Distinct mangled names of functions in namespace iq (_ZN2iq<length><name>...) found as
// NUL-terminated strings anywhere in the file, grouped by the function's name.
std::map<std::string, std::set<std::string>> mangled_iq_functions(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::map<std::string, std::set<std::string>> found;
    const std::string prefix = "_ZN2iq";
    for (std::size_t at = bytes.find(prefix); at != std::string::npos; at = bytes.find(prefix, at + 1)) {
        if (at > 0 && bytes[at - 1] != '\0' && bytes[at - 1] != '.') continue;  // inside another name
        const std::size_t end = bytes.find('\0', at);
        if (end == std::string::npos) break;
        // Host compilers name split-off parts of a function "<name>.cold" and the like; mangled
        // names themselves never contain a dot.
        std::string name = bytes.substr(at, end - at);
        name = name.substr(0, name.find('.'));
        std::size_t p = prefix.size(), length = 0;
        while (p < name.size() && std::isdigit(static_cast<unsigned char>(name[p])))
            length = 10 * length + (name[p++] - '0');
        if (length == 0 || p + length > name.size()) continue;
        found[name.substr(p, length)].insert(name);
    }
    return found;
}

void expect_families(const std::string& path) {
    const auto found = mangled_iq_functions(path);
    ASSERT_FALSE(found.empty()) << "no names in namespace iq in " << path;
    int total = 0;
    for (const auto& family : ALL_FAMILIES) {
        const auto it = found.find(family.first);
        const int count = it == found.end() ? 0 : static_cast<int>(it->second.size());
        EXPECT_EQ(family.second, count) << family.first << " in " << path;
        total += count;
    }
    EXPECT_EQ(ALL_INSTANTIATIONS, total);
}

TEST(KernelInstantiations, HostExecutionLayerLibrary) {
    expect_families(IQ_CUDA_SIM_LIBRARY);
}

TEST(KernelInstantiations, RealLibrary) {
#if defined(IQ_CUDA_LIBRARY)
    expect_families(IQ_CUDA_LIBRARY);
#else
    GTEST_SKIP() << "the real CUDA library is not built (no nvcc)";
#endif
}

}  // namespace
