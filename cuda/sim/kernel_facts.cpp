// What the launch checks need to know about a kernel, read from the program itself: the launch
// bound from the patchable entry the compiler placed before the kernel, the static shared arrays
// (sizes and places) from the thread-local symbols nested in the kernel's symbol.
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel_layout.h"
#include "sim_control.h"

// Bounds of the table of patchable function entries of this module (absent when no function of
// the module has one).
extern "C" const std::uintptr_t __start___patchable_function_entries[] __attribute__((weak, visibility("hidden")));
extern "C" const std::uintptr_t __stop___patchable_function_entries[] __attribute__((weak, visibility("hidden")));

namespace iq {
namespace sim {
namespace {

constexpr unsigned char NOP = 0x90;
// Part of the name of every guard band (see __shared__).
constexpr const char* GUARD_NAME = "iq_sim_shared_guard_";

// A kernel declared with __launch_bounds__(n) is preceded by exactly n one-byte no-ops, and the
// table records the address of the first. The nearest entry below the kernel is its own when
// nothing but no-ops lies between them.
unsigned launch_bound(const void* kernel) {
    const std::uintptr_t entry = reinterpret_cast<std::uintptr_t>(kernel);
    std::uintptr_t best = 0;
    for (const std::uintptr_t* p = __start___patchable_function_entries; p && p < __stop___patchable_function_entries;
         ++p) {
        if (*p < entry && *p > best) best = *p;
    }
    if (best == 0 || entry - best > MAX_THREADS_PER_BLOCK) return MAX_THREADS_PER_BLOCK;
    for (std::uintptr_t a = best; a < entry; ++a) {
        if (*reinterpret_cast<const unsigned char*>(a) != NOP) return MAX_THREADS_PER_BLOCK;
    }
    return static_cast<unsigned>(entry - best);
}

struct module_of {
    std::uintptr_t address = 0;
    std::uintptr_t base = 0;
    std::size_t tls_module = 0;
    std::string path;
    bool found = false;
};

int find_module(dl_phdr_info* info, std::size_t, void* data) {
    module_of& m = *static_cast<module_of*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
        if (m.address >= lo && m.address < lo + ph.p_memsz) {
            m.base = info->dlpi_addr;
            m.tls_module = info->dlpi_tls_modid;
            m.path = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : "/proc/self/exe";
            m.found = true;
            return 1;
        }
    }
    return 0;
}

// Local statics of a function are mangled as _ZZ<function encoding>E<name>; thread-local ones are
// TLS symbols whose sizes are the shared arrays' sizes.
void find_shared_arrays(const void* kernel, kernel_layout& layout) {
    module_of m;
    m.address = reinterpret_cast<std::uintptr_t>(kernel);
    dl_iterate_phdr(&find_module, &m);
    if (!m.found) return;
    layout.tls_module = m.tls_module;
    const int fd = open(m.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    void* map = fstat(fd, &st) == 0 ? mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
                                    : MAP_FAILED;
    close(fd);
    if (map == MAP_FAILED) return;
    const auto* image = static_cast<const unsigned char*>(map);
    const std::size_t image_size = static_cast<std::size_t>(st.st_size);
    const auto* eh = reinterpret_cast<const ElfW(Ehdr)*>(image);
    const bool valid = image_size >= sizeof(ElfW(Ehdr)) && std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 &&
                       eh->e_ident[EI_CLASS] == ELFCLASS64 && eh->e_shoff + eh->e_shnum * sizeof(ElfW(Shdr)) <= image_size;
    if (valid) {
        const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(image + eh->e_shoff);
        for (unsigned s = 0; s < eh->e_shnum; ++s) {
            if (sections[s].sh_type != SHT_SYMTAB || sections[s].sh_link >= eh->e_shnum) continue;
            const ElfW(Shdr)& strtab = sections[sections[s].sh_link];
            if (sections[s].sh_offset + sections[s].sh_size > image_size || strtab.sh_offset + strtab.sh_size > image_size)
                continue;
            const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(image + sections[s].sh_offset);
            const std::size_t count = sections[s].sh_size / sizeof(ElfW(Sym));
            const char* names = reinterpret_cast<const char*>(image + strtab.sh_offset);
            auto name_of = [&](const ElfW(Sym)& sym) -> const char* {
                return sym.st_name < strtab.sh_size ? names + sym.st_name : "";
            };
            const std::uintptr_t offset = m.address - m.base;
            std::string prefix;
            for (std::size_t i = 0; i < count; ++i) {
                const ElfW(Sym)& sym = symbols[i];
                if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF || sym.st_value != offset) continue;
                const std::string name = name_of(sym);
                if (name.compare(0, 2, "_Z") == 0) {
                    prefix = "_ZZ" + name.substr(2) + "E";
                } else if (!name.empty()) {
                    prefix = "_ZZ" + std::to_string(name.size()) + name + "E";
                }
                break;
            }
            if (prefix.empty()) continue;
            // The kernel's arrays and guard bands, and every guard band of the module: the one in
            // front of the kernel's first array may belong to the kernel placed before it.
            std::vector<shared_array> all_guards;
            for (std::size_t i = 0; i < count; ++i) {
                const ElfW(Sym)& sym = symbols[i];
                if (ELF64_ST_TYPE(sym.st_info) != STT_TLS || sym.st_size == 0) continue;
                const char* name = name_of(sym);
                const bool guard = std::strstr(name, GUARD_NAME) != nullptr;
                if (guard) all_guards.push_back(shared_array{sym.st_value, sym.st_size});
                if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
                if (guard) {
                    layout.guards.push_back(shared_array{sym.st_value, sym.st_size});
                } else {
                    layout.arrays.push_back(shared_array{sym.st_value, sym.st_size});
                    layout.facts.static_shared_bytes += sym.st_size;
                }
            }
            for (const shared_array& g : all_guards) {
                bool in_front = false, known = false;
                for (const shared_array& a : layout.arrays) in_front |= g.offset + g.size <= a.offset && a.offset - (g.offset + g.size) < 8;
                for (const shared_array& k : layout.guards) known |= k.offset == g.offset;
                if (in_front && !known) layout.guards.push_back(g);
            }
            break;
        }
    }
    munmap(map, image_size);
}

// The dynamic linker's argument for finding a thread-local variable of a module.
struct tls_index {
    unsigned long module;
    unsigned long offset;
};

}  // namespace
}  // namespace sim
}  // namespace iq

extern "C" void* __tls_get_addr(iq::sim::tls_index* index);

namespace iq {
namespace sim {

const kernel_layout& layout_of(const void* kernel) {
    static std::mutex mutex;
    static std::unordered_map<const void*, kernel_layout> known;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = known.find(kernel);
    if (it != known.end()) return it->second;
    kernel_layout layout;
    layout.facts.max_threads = launch_bound(kernel);
    find_shared_arrays(kernel, layout);
    return known.emplace(kernel, std::move(layout)).first->second;
}

kernel_facts describe_kernel(const void* kernel) { return layout_of(kernel).facts; }

void* shared_array_address(const kernel_layout& layout, const shared_array& array) {
    tls_index index{layout.tls_module, array.offset};
    return __tls_get_addr(&index);
}

}  // namespace sim
}  // namespace iq
