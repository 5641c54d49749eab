// The SSIM kernels compiled into the real libiq_cuda.so: the cubin of every configured real
// architecture holds exactly the 85 fused-kernel, 10 scatter and 1 plane-finalize
// instantiations, and PTX for the virtual ones is present; read from the device code embedded
// in the library (no driver or toolkit tool needed).
#include <elf.h>

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

#if defined(IQ_CUDA_LIBRARY)

using bytes = std::vector<unsigned char>;

constexpr std::uint16_t EM_NVIDIA_CUDA = 190;

// Kernels of one ELF image of device code: the functions that have a section .text.<name>.
std::set<std::string> kernels_of_cubin(const unsigned char* image, std::size_t size) {
    std::set<std::string> out;
    if (size < sizeof(Elf64_Ehdr)) return out;
    Elf64_Ehdr eh;
    std::memcpy(&eh, image, sizeof eh);
    if (eh.e_shoff + static_cast<std::uint64_t>(eh.e_shnum) * sizeof(Elf64_Shdr) > size || eh.e_shstrndx >= eh.e_shnum)
        return out;
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    std::memcpy(sections.data(), image + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
    const Elf64_Shdr& names = sections[eh.e_shstrndx];
    if (names.sh_offset + names.sh_size > size) return out;
    for (const Elf64_Shdr& s : sections) {
        if (s.sh_name >= names.sh_size) continue;
        const char* name = reinterpret_cast<const char*>(image + names.sh_offset + s.sh_name);
        if (std::strncmp(name, ".text.", 6) == 0) out.insert(name + 6);
    }
    return out;
}

// What one fatbin container (one translation unit's device code) holds: the kernels of its
// cubin for each real architecture, and the virtual architectures it carries PTX for (kept
// compressed, so only its presence is read).
struct container {
    std::map<unsigned, std::set<std::string>> kernels_by_arch;
    std::set<unsigned> ptx_archs;
};

std::uint32_t u32_at(const unsigned char* p) { std::uint32_t v; std::memcpy(&v, p, 4); return v; }
std::uint64_t u64_at(const unsigned char* p) { std::uint64_t v; std::memcpy(&v, p, 8); return v; }
std::uint16_t u16_at(const unsigned char* p) { std::uint16_t v; std::memcpy(&v, p, 2); return v; }

// The .nv_fatbin section of the library: containers (magic 0xBA55ED50, header size, payload
// size), each a run of entries (kind 1 PTX or 2 cubin, header size, payload size, architecture).
std::vector<container> read_device_code(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    const bytes lib((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<container> out;
    Elf64_Ehdr eh;
    if (lib.size() < sizeof eh) return out;
    std::memcpy(&eh, lib.data(), sizeof eh);
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    std::memcpy(sections.data(), lib.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
    const Elf64_Shdr& names = sections[eh.e_shstrndx];
    for (const Elf64_Shdr& s : sections) {
        if (std::strcmp(reinterpret_cast<const char*>(lib.data() + names.sh_offset + s.sh_name), ".nv_fatbin") != 0)
            continue;
        const unsigned char* fat = lib.data() + s.sh_offset;
        for (std::size_t at = 0; at + 16 <= s.sh_size; at += 8) {
            if (u32_at(fat + at) != 0xBA55ED50u) continue;
            const std::size_t begin = at + u16_at(fat + at + 6), end = begin + u64_at(fat + at + 8);
            if (end > s.sh_size) break;
            container c;
            for (std::size_t e = begin; e + 32 <= end;) {
                const unsigned kind = u16_at(fat + e), header = u32_at(fat + e + 4), arch = u32_at(fat + e + 28);
                const std::uint64_t payload = u64_at(fat + e + 8);
                if (e + header + payload > end) break;
                if (kind == 2) {
                    for (const std::string& k : kernels_of_cubin(fat + e + header, payload)) c.kernels_by_arch[arch].insert(k);
                } else if (kind == 1) {
                    c.ptx_archs.insert(arch);
                }
                e += header + payload;
            }
            out.push_back(c);
            at = (end + 7) / 8 * 8 - 8;
        }
    }
    return out;
}

// Real and virtual architectures the library was configured for ("75-real,90-virtual,86").
void configured_archs(std::set<unsigned>* real, std::set<unsigned>* virt) {
    std::string list = IQ_CUDA_ARCHITECTURES_LIST;
    for (std::size_t p = 0; p < list.size();) {
        const std::size_t q = std::min(list.find(',', p), list.size());
        const std::string item = list.substr(p, q - p);
        const unsigned arch = static_cast<unsigned>(std::stoul(item));
        if (item.find("-virtual") == std::string::npos) real->insert(arch);
        if (item.find("-real") == std::string::npos) virt->insert(arch);
        p = q + 1;
    }
}

// The instantiations the library must contain, as mangled-name prefixes.
std::set<std::string> expected_ssim_kernels() {
    std::set<std::string> out;
    const char* types[] = {"h", "NS_6half_tE", "NS_6bf16_tE", "f", "d"};
    for (const int win : {3, 5, 7, 9, 11}) {
        const std::string w = "Li" + std::to_string(win) + "E";
        for (const char* t : types) {
            for (const int mode : {0, 1, 3}) out.insert(std::string("_ZN2iq17ssim_fused_kernelI") + t + "Li" + std::to_string(mode) + "E" + w);
        }
        for (const int mode : {2, 4}) out.insert("_ZN2iq17ssim_fused_kernelIfLi" + std::to_string(mode) + "E" + w);
        for (const char* y : {"Lb0E", "Lb1E"}) out.insert("_ZN2iq23ssim_bwd_scatter_kernelI" + w + y);
    }
    out.insert("_ZN2iq23finalize_planes2_kernel");
    return out;
}

// Kernel names of the SSIM families, reduced to the prefixes above.
std::set<std::string> ssim_kernels_in(const std::set<std::string>& names) {
    std::set<std::string> out;
    for (const std::string& n : names) {
        if (n.rfind("_ZN2iq17ssim_fused_kernelI", 0) == 0 || n.rfind("_ZN2iq23ssim_bwd_scatter_kernelI", 0) == 0) {
            out.insert(n.substr(0, n.find("EEEv") + 1));
        } else if (n.rfind("_ZN2iq23finalize_planes2_kernel", 0) == 0) {
            out.insert("_ZN2iq23finalize_planes2_kernel");
        }
    }
    return out;
}

TEST(RealLibrary, HoldsEverySsimInstantiationOncePerArchitecture) {
    std::set<unsigned> real, virt;
    configured_archs(&real, &virt);
    const std::vector<container> code = read_device_code(IQ_CUDA_LIBRARY);
    ASSERT_FALSE(code.empty()) << "no device code found in " << IQ_CUDA_LIBRARY;
    const std::set<std::string> expected = expected_ssim_kernels();
    ASSERT_EQ(expected.size(), 85u + 10u + 1u);
    std::map<unsigned, std::set<std::string>> by_arch;
    for (const container& c : code) {
        bool has_ssim = false;
        for (const auto& [arch, names] : c.kernels_by_arch) {
            const std::set<std::string> ssim = ssim_kernels_in(names);
            by_arch[arch].insert(ssim.begin(), ssim.end());
            has_ssim = has_ssim || !ssim.empty();
        }
        // A translation unit with SSIM kernels carries PTX for every virtual architecture.
        if (has_ssim) {
            EXPECT_EQ(c.ptx_archs, virt);
        }
    }
    std::set<unsigned> archs;
    for (const auto& [arch, names] : by_arch) {
        archs.insert(arch);
        SCOPED_TRACE(::testing::Message() << "sm_" << arch);
        std::size_t fused = 0;
        for (const std::string& n : names) fused += n.rfind("_ZN2iq17ssim_fused_kernelI", 0) == 0;
        EXPECT_EQ(fused, 85u);
        EXPECT_EQ(names, expected);
    }
    EXPECT_EQ(archs, real);
}

#else

TEST(RealLibrary, HoldsEverySsimInstantiationOncePerArchitecture) {
    GTEST_SKIP() << "the real library is not built here (no nvcc)";
}

#endif

}  // namespace
