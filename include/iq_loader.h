/* iq_loader.h - opens the fastest CPU build of the image-quality library a processor can run.
 *
 * Header only, C and C++ (GCC or Clang), on systems with dlopen. A host names the baseline
 * library's file; the loader opens it, checks its interface revision, asks its processor queries
 * and opens the fastest build that answers yes from the same folder (libiq_cpu_avx512.so, then
 * libiq_cpu_avx2.so), keeping the baseline when neither can run or neither file opens. The table
 * then holds every export of the build it opened:
 *
 *     iq_cpu_library lib;
 *     if (iq_cpu_load(&lib, "/opt/iq/lib/libiq_cpu.so", IQ_CPU_BEST) != 0) {
 *         fprintf(stderr, "%s\n", lib.error);
 *         return 1;
 *     }
 *     lib.ssim(x, y, IQ_DTYPE_U8, ...);
 *     iq_cpu_unload(&lib);
 *
 * Exports added after the first interface revision (has_avx512, ssim_backward, ssim_cs_backward,
 * ms_ssim, ms_ssim_backward, status_text, the VMAF and SSIMULACRA2 exports) are null in a library that lacks them;
 * the eight of the first revision are required. A forced build (IQ_CPU_BASELINE, IQ_CPU_AVX2,
 * IQ_CPU_AVX512) that the processor cannot run or whose file does not open is an error, not a
 * fallback. Each build has its own worker pool: iq_cpu_unload closes the library, which stops
 * and joins that pool's threads, and a later iq_cpu_load starts afresh.
 */
#ifndef IQ_LOADER_H
#define IQ_LOADER_H

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "iq.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Which build iq_cpu_load opens. */
enum {
    IQ_CPU_BEST = 0,     /* the fastest the processor can run whose file opens */
    IQ_CPU_BASELINE = 1, /* libiq_cpu.so itself */
    IQ_CPU_AVX2 = 2,     /* libiq_cpu_avx2.so, or an error */
    IQ_CPU_AVX512 = 3    /* libiq_cpu_avx512.so, or an error */
};

typedef struct iq_cpu_library {
    void* handle;      /* of the build in use; null when nothing is loaded */
    int build;         /* IQ_CPU_BASELINE, IQ_CPU_AVX2 or IQ_CPU_AVX512 */
    char path[4096];   /* the file of the build in use */
    char error[4352];  /* why iq_cpu_load failed; empty after success */

    __typeof__(&iq_cpu_abi_version) abi_version;
    __typeof__(&iq_cpu_has_avx2) has_avx2;
    __typeof__(&iq_cpu_has_avx512) has_avx512;
    __typeof__(&iq_cpu_num_threads) num_threads;
    __typeof__(&iq_cpu_set_num_threads) set_num_threads;
    __typeof__(&iq_cpu_pixel_reduce) pixel_reduce;
    __typeof__(&iq_cpu_gmsd) gmsd;
    __typeof__(&iq_cpu_ssim) ssim;
    __typeof__(&iq_cpu_ssim_cs) ssim_cs;
    __typeof__(&iq_cpu_ssim_backward) ssim_backward;
    __typeof__(&iq_cpu_ssim_cs_backward) ssim_cs_backward;
    __typeof__(&iq_cpu_ms_ssim) ms_ssim;
    __typeof__(&iq_cpu_ms_ssim_backward) ms_ssim_backward;
    __typeof__(&iq_cpu_status_text) status_text;
    __typeof__(&iq_cpu_vmaf_features) vmaf_features;
    __typeof__(&iq_cpu_vmaf_predict) vmaf_predict;
    __typeof__(&iq_cpu_ssimulacra2) ssimulacra2;
} iq_cpu_library;

/* The file beside `baseline_path` named `name`, into out (size bytes). */
static inline void iq_loader_sibling(const char* baseline_path, const char* name, char* out, size_t size) {
    const char* slash = strrchr(baseline_path, '/');
    const int folder = slash != NULL ? (int)(slash - baseline_path + 1) : 0;
    snprintf(out, size, "%.*s%s", folder, baseline_path, name);
}

static inline void* iq_loader_symbol(void* handle, const char* name) { return dlsym(handle, name); }

/* Binds every export of lib->handle; 0, or -1 when one of the first revision's is missing. */
static inline int iq_loader_bind(iq_cpu_library* lib) {
#define IQ_LOADER_BIND(field, name) *(void**)&lib->field = iq_loader_symbol(lib->handle, name)
    IQ_LOADER_BIND(abi_version, "iq_cpu_abi_version");
    IQ_LOADER_BIND(has_avx2, "iq_cpu_has_avx2");
    IQ_LOADER_BIND(has_avx512, "iq_cpu_has_avx512");
    IQ_LOADER_BIND(num_threads, "iq_cpu_num_threads");
    IQ_LOADER_BIND(set_num_threads, "iq_cpu_set_num_threads");
    IQ_LOADER_BIND(pixel_reduce, "iq_cpu_pixel_reduce");
    IQ_LOADER_BIND(gmsd, "iq_cpu_gmsd");
    IQ_LOADER_BIND(ssim, "iq_cpu_ssim");
    IQ_LOADER_BIND(ssim_cs, "iq_cpu_ssim_cs");
    IQ_LOADER_BIND(ssim_backward, "iq_cpu_ssim_backward");
    IQ_LOADER_BIND(ssim_cs_backward, "iq_cpu_ssim_cs_backward");
    IQ_LOADER_BIND(ms_ssim, "iq_cpu_ms_ssim");
    IQ_LOADER_BIND(ms_ssim_backward, "iq_cpu_ms_ssim_backward");
    IQ_LOADER_BIND(status_text, "iq_cpu_status_text");
    IQ_LOADER_BIND(vmaf_features, "iq_cpu_vmaf_features");
    IQ_LOADER_BIND(vmaf_predict, "iq_cpu_vmaf_predict");
    IQ_LOADER_BIND(ssimulacra2, "iq_cpu_ssimulacra2");
#undef IQ_LOADER_BIND
    if (lib->abi_version == NULL || lib->has_avx2 == NULL || lib->num_threads == NULL ||
        lib->set_num_threads == NULL || lib->pixel_reduce == NULL || lib->gmsd == NULL || lib->ssim == NULL ||
        lib->ssim_cs == NULL) {
        return -1;
    }
    return 0;
}

/* Closes what lib holds and clears its table (harmless on a cleared or failed table). */
static inline void iq_cpu_unload(iq_cpu_library* lib) {
    if (lib->handle != NULL) dlclose(lib->handle);
    memset(lib, 0, sizeof *lib);
}

/* Opens `build` (IQ_CPU_BEST, IQ_CPU_BASELINE, IQ_CPU_AVX2, IQ_CPU_AVX512) of the library whose
 * baseline file is baseline_path and fills lib. Returns 0, or -1 with lib->error saying why and
 * nothing left open: a file that does not open, another interface revision, a missing export of
 * the first revision, a forced build the processor cannot run, an unknown build code. */
static inline int iq_cpu_load(iq_cpu_library* lib, const char* baseline_path, int build) {
    memset(lib, 0, sizeof *lib);
    if (build < IQ_CPU_BEST || build > IQ_CPU_AVX512) {
        snprintf(lib->error, sizeof lib->error, "unknown CPU build code %d", build);
        return -1;
    }
    lib->handle = dlopen(baseline_path, RTLD_NOW | RTLD_LOCAL);
    if (lib->handle == NULL) {
        snprintf(lib->error, sizeof lib->error, "cannot open %s: %s", baseline_path, dlerror());
        return -1;
    }
    if (iq_loader_bind(lib) != 0 || lib->abi_version() != IQ_ABI_VERSION) {
        char error[sizeof lib->error];
        snprintf(error, sizeof error, "%s is not an iq_cpu library of interface revision %d", baseline_path,
                 IQ_ABI_VERSION);
        iq_cpu_unload(lib);
        memcpy(lib->error, error, sizeof error);
        return -1;
    }
    lib->build = IQ_CPU_BASELINE;
    snprintf(lib->path, sizeof lib->path, "%s", baseline_path);
    if (build == IQ_CPU_BASELINE) return 0;

    const int avx512 = lib->has_avx512 != NULL && lib->has_avx512() == 1;
    const int avx2 = lib->has_avx2() == 1;
    if ((build == IQ_CPU_AVX512 && !avx512) || (build == IQ_CPU_AVX2 && !avx2)) {
        char error[sizeof lib->error];
        snprintf(error, sizeof error, "this processor cannot run the %s build (%s answered 0)",
                 build == IQ_CPU_AVX512 ? "AVX-512" : "AVX2", build == IQ_CPU_AVX512 ? "iq_cpu_has_avx512" : "iq_cpu_has_avx2");
        iq_cpu_unload(lib);
        memcpy(lib->error, error, sizeof error);
        return -1;
    }
    static const struct {
        int build;
        const char* file;
    } faster[] = {{IQ_CPU_AVX512, "libiq_cpu_avx512.so"}, {IQ_CPU_AVX2, "libiq_cpu_avx2.so"}};
    for (size_t i = 0; i < sizeof faster / sizeof faster[0]; ++i) {
        const int b = faster[i].build;
        if (build != IQ_CPU_BEST && build != b) continue;
        if (build == IQ_CPU_BEST && !(b == IQ_CPU_AVX512 ? avx512 : avx2)) continue;
        iq_cpu_library next;
        memset(&next, 0, sizeof next);
        iq_loader_sibling(baseline_path, faster[i].file, next.path, sizeof next.path);
        next.handle = dlopen(next.path, RTLD_NOW | RTLD_LOCAL);
        const char* why = next.handle == NULL ? dlerror() : NULL;
        if (next.handle != NULL && (iq_loader_bind(&next) != 0 || next.abi_version() != IQ_ABI_VERSION)) {
            why = "not an iq_cpu library of this interface revision";
            dlclose(next.handle);
            next.handle = NULL;
        }
        if (next.handle == NULL) {
            if (build == IQ_CPU_BEST) continue;  /* the next build down, at last the baseline */
            char error[sizeof lib->error];
            snprintf(error, sizeof error, "cannot open %s: %s", next.path, why);
            iq_cpu_unload(lib);
            memcpy(lib->error, error, sizeof error);
            return -1;
        }
        next.build = b;
        dlclose(lib->handle);
        *lib = next;
        return 0;
    }
    return 0;
}

#ifdef __cplusplus
}
#endif

#endif /* IQ_LOADER_H */
