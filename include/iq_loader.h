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
 * the eight of the first revision are required. A faster build whose file is absent is passed
 * over (lib.skipped records it) and the next one down tried; a file that is there but does not
 * open, or is of another revision, is an error rather than a silent fallback: a broken install
 * is reported, not hidden. A forced build (IQ_CPU_BASELINE, IQ_CPU_AVX2, IQ_CPU_AVX512) that the
 * processor cannot run or whose file does not open is an error too. After a failure,
 * lib.failure, lib.failed_path, lib.failed_revision, lib.missing_export and lib.dl_error say
 * what failed, for hosts that word their own messages. Each build has its own worker pool:
 * iq_cpu_unload closes the library, which stops and joins that pool's threads, and a later
 * iq_cpu_load starts afresh. The same rules are python/iq/_library.py's.
 */
#ifndef IQ_LOADER_H
#define IQ_LOADER_H

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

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

/* Why iq_cpu_load failed (lib.failure). */
enum {
    IQ_CPU_LOAD_OK = 0,
    IQ_CPU_LOAD_BUILD_CODE = 1,  /* the build code is none of IQ_CPU_BEST..IQ_CPU_AVX512 */
    IQ_CPU_LOAD_NOT_FOUND = 2,   /* failed_path is not there (a bare name: the system's search found none) */
    IQ_CPU_LOAD_NOT_OPENED = 3,  /* failed_path is there but dlopen refused it (dl_error says why) */
    IQ_CPU_LOAD_EXPORT = 4,      /* failed_path lacks missing_export, one of the first revision's */
    IQ_CPU_LOAD_REVISION = 5,    /* failed_path is of interface revision failed_revision */
    IQ_CPU_LOAD_PROCESSOR = 6    /* the processor cannot run the forced build (its query answered 0) */
};

typedef struct iq_cpu_library {
    void* handle;      /* of the build in use; null when nothing is loaded */
    int build;         /* IQ_CPU_BASELINE, IQ_CPU_AVX2 or IQ_CPU_AVX512 */
    char path[4096];   /* the file of the build in use */
    char error[4352];  /* why iq_cpu_load failed; empty after success */
    int processor_avx2;   /* the baseline's iq_cpu_has_avx2() == 1 */
    int processor_avx512; /* the baseline's iq_cpu_has_avx512() == 1 (0 when it lacks the query) */
    int skipped;          /* bit (1 << build) for each faster build passed over because its file is absent */

    int failure;                /* IQ_CPU_LOAD_OK, or why iq_cpu_load failed */
    char failed_path[4096];     /* the file that failed (or was asked for) */
    int failed_revision;        /* with IQ_CPU_LOAD_REVISION */
    const char* missing_export; /* with IQ_CPU_LOAD_EXPORT: a static string */
    char dl_error[4352];        /* with IQ_CPU_LOAD_NOT_OPENED: dlerror()'s text */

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
    __typeof__(&iq_cpu_vmaf_predict_json) vmaf_predict_json;
    __typeof__(&iq_cpu_ssimulacra2) ssimulacra2;
    __typeof__(&iq_cpu_ssimulacra2_backward) ssimulacra2_backward;
    __typeof__(&iq_cpu_ssimulacra2_maps) ssimulacra2_maps;
} iq_cpu_library;

/* The file beside `baseline_path` named `name`, into out (size bytes). */
static inline void iq_loader_sibling(const char* baseline_path, const char* name, char* out, size_t size) {
    const char* slash = strrchr(baseline_path, '/');
    const int folder = slash != NULL ? (int)(slash - baseline_path + 1) : 0;
    snprintf(out, size, "%.*s%s", folder, baseline_path, name);
}

static inline void* iq_loader_symbol(void* handle, const char* name) { return dlsym(handle, name); }

/* Binds every export of lib->handle; null, or the first of the first revision's exports it lacks. */
static inline const char* iq_loader_bind(iq_cpu_library* lib) {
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
    IQ_LOADER_BIND(vmaf_predict_json, "iq_cpu_vmaf_predict_json");
    IQ_LOADER_BIND(ssimulacra2, "iq_cpu_ssimulacra2");
    IQ_LOADER_BIND(ssimulacra2_backward, "iq_cpu_ssimulacra2_backward");
    IQ_LOADER_BIND(ssimulacra2_maps, "iq_cpu_ssimulacra2_maps");
#undef IQ_LOADER_BIND
    if (lib->abi_version == NULL) return "iq_cpu_abi_version";
    if (lib->has_avx2 == NULL) return "iq_cpu_has_avx2";
    if (lib->num_threads == NULL) return "iq_cpu_num_threads";
    if (lib->set_num_threads == NULL) return "iq_cpu_set_num_threads";
    if (lib->pixel_reduce == NULL) return "iq_cpu_pixel_reduce";
    if (lib->gmsd == NULL) return "iq_cpu_gmsd";
    if (lib->ssim == NULL) return "iq_cpu_ssim";
    if (lib->ssim_cs == NULL) return "iq_cpu_ssim_cs";
    return NULL;
}

/* Closes what lib holds and clears its table (harmless on a cleared or failed table). */
static inline void iq_cpu_unload(iq_cpu_library* lib) {
    if (lib->handle != NULL) dlclose(lib->handle);
    memset(lib, 0, sizeof *lib);
}

/* Records a failure in lib, whose table is already cleared: -1. */
static inline int iq_loader_fail(iq_cpu_library* lib, int failure, const char* path) {
    lib->failure = failure;
    snprintf(lib->failed_path, sizeof lib->failed_path, "%s", path);
    switch (failure) {
    case IQ_CPU_LOAD_NOT_FOUND:
    case IQ_CPU_LOAD_NOT_OPENED:
        /* dl_error usually repeats the path: its first characters say enough here (all of it is in dl_error). */
        snprintf(lib->error, sizeof lib->error, "cannot open %s: %.200s", path, lib->dl_error);
        break;
    case IQ_CPU_LOAD_EXPORT:
        snprintf(lib->error, sizeof lib->error, "%s is not an iq_cpu library of interface revision %d (no %s)", path,
                 IQ_ABI_VERSION, lib->missing_export);
        break;
    case IQ_CPU_LOAD_REVISION:
        snprintf(lib->error, sizeof lib->error, "%s is not an iq_cpu library of interface revision %d (it is of %d)",
                 path, IQ_ABI_VERSION, lib->failed_revision);
        break;
    default:
        break;
    }
    return -1;
}

/* Opens path into lib (cleared) and binds it; 0, or -1 with the failure recorded and nothing open. */
static inline int iq_loader_open(iq_cpu_library* lib, const char* path) {
    memset(lib, 0, sizeof *lib);
    lib->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib->handle == NULL) {
        const char* why = dlerror();
        /* A bare name goes to the system's search, which cannot tell a missing file from a bad one. */
        const int absent = strchr(path, '/') == NULL || access(path, F_OK) != 0;
        snprintf(lib->dl_error, sizeof lib->dl_error, "%s", why != NULL ? why : "unknown error");
        return iq_loader_fail(lib, absent ? IQ_CPU_LOAD_NOT_FOUND : IQ_CPU_LOAD_NOT_OPENED, path);
    }
    const char* missing = iq_loader_bind(lib);
    /* The revision is asked first: a library of another revision may lack any export. */
    const int revision = lib->abi_version != NULL ? lib->abi_version() : IQ_ABI_VERSION;
    if (revision != IQ_ABI_VERSION || missing != NULL) {
        dlclose(lib->handle);
        memset(lib, 0, sizeof *lib);
        lib->failed_revision = revision;
        lib->missing_export = revision != IQ_ABI_VERSION ? NULL : missing;
        return iq_loader_fail(lib, revision != IQ_ABI_VERSION ? IQ_CPU_LOAD_REVISION : IQ_CPU_LOAD_EXPORT, path);
    }
    snprintf(lib->path, sizeof lib->path, "%s", path);
    return 0;
}

/* The file name of a build. */
static inline const char* iq_loader_file_of(int build) {
    return build == IQ_CPU_AVX512 ? "libiq_cpu_avx512.so" : build == IQ_CPU_AVX2 ? "libiq_cpu_avx2.so" : "libiq_cpu.so";
}

/* Opens `build` (IQ_CPU_BEST, IQ_CPU_BASELINE, IQ_CPU_AVX2, IQ_CPU_AVX512) of the library whose
 * baseline file is baseline_path and fills lib. Returns 0, or -1 with lib->error saying why and
 * nothing left open: a file that does not open, another interface revision, a missing export of
 * the first revision, a forced build the processor cannot run, an unknown build code; in the
 * best mode also a faster build whose file is there but fails so. */
static inline int iq_cpu_load(iq_cpu_library* lib, const char* baseline_path, int build) {
    memset(lib, 0, sizeof *lib);
    if (build < IQ_CPU_BEST || build > IQ_CPU_AVX512) {
        snprintf(lib->error, sizeof lib->error, "unknown CPU build code %d", build);
        return iq_loader_fail(lib, IQ_CPU_LOAD_BUILD_CODE, baseline_path);
    }
    if (iq_loader_open(lib, baseline_path) != 0) return -1;
    lib->build = IQ_CPU_BASELINE;
    lib->processor_avx2 = lib->has_avx2() == 1;
    lib->processor_avx512 = lib->has_avx512 != NULL && lib->has_avx512() == 1;
    if (build == IQ_CPU_BASELINE) return 0;

    const int avx512 = lib->processor_avx512;
    const int avx2 = lib->processor_avx2;
    if ((build == IQ_CPU_AVX512 && !avx512) || (build == IQ_CPU_AVX2 && !avx2)) {
        const int have_avx2 = avx2;
        iq_cpu_unload(lib);
        lib->processor_avx2 = have_avx2;
        lib->processor_avx512 = avx512;
        snprintf(lib->error, sizeof lib->error, "this processor cannot run the %s build (%s answered 0)",
                 build == IQ_CPU_AVX512 ? "AVX-512" : "AVX2", build == IQ_CPU_AVX512 ? "iq_cpu_has_avx512" : "iq_cpu_has_avx2");
        return iq_loader_fail(lib, IQ_CPU_LOAD_PROCESSOR, baseline_path);
    }
    static const int faster[] = {IQ_CPU_AVX512, IQ_CPU_AVX2};
    for (size_t i = 0; i < sizeof faster / sizeof faster[0]; ++i) {
        const int b = faster[i];
        if (build != IQ_CPU_BEST && build != b) continue;
        if (build == IQ_CPU_BEST && !(b == IQ_CPU_AVX512 ? avx512 : avx2)) continue;
        char path[sizeof lib->path];
        iq_loader_sibling(baseline_path, iq_loader_file_of(b), path, sizeof path);
        iq_cpu_library next;
        if (iq_loader_open(&next, path) != 0) {
            if (build == IQ_CPU_BEST && next.failure == IQ_CPU_LOAD_NOT_FOUND) {
                lib->skipped |= 1 << b; /* the next build down, at last the baseline */
                continue;
            }
            dlclose(lib->handle);
            *lib = next;
            lib->processor_avx2 = avx2;
            lib->processor_avx512 = avx512;
            return -1;
        }
        next.build = b;
        next.processor_avx2 = avx2;
        next.processor_avx512 = avx512;
        next.skipped = lib->skipped;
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
