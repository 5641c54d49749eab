/* A minimal host in C: loads the CPU library by name, picks the fastest build the processor can
 * run (AVX-512, then AVX2, then the baseline), binds the exports with dlsym and measures a
 * generated image pair. */
#include <dlfcn.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "iq.h"

typedef int (*query_fn)(void);
typedef iq_status (*pixel_reduce_fn)(const void*, const void*, int, int64_t, int64_t, int, double,
                                     double, int, double*);

static void* load(const char* dir, const char* name) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == NULL) fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return handle;
}

int main(int argc, char** argv) {
    const char* dir = argc > 1 ? argv[1] : ".";
    void* lib = load(dir, "libiq_cpu.so");
    if (lib == NULL) return 1;
    query_fn abi = (query_fn)dlsym(lib, "iq_cpu_abi_version");
    query_fn has_avx2 = (query_fn)dlsym(lib, "iq_cpu_has_avx2");
    if (abi == NULL || has_avx2 == NULL || abi() != IQ_ABI_VERSION) {
        fprintf(stderr, "libiq_cpu.so is not of interface revision %d\n", IQ_ABI_VERSION);
        return 1;
    }
    /* iq_cpu_has_avx512 came after the first interface revision; an older library lacks it. */
    query_fn has_avx512 = (query_fn)dlsym(lib, "iq_cpu_has_avx512");
    const char* build = "iq_cpu";
    void* fast = NULL;
    if (has_avx512 != NULL && has_avx512()) {
        fast = load(dir, "libiq_cpu_avx512.so");
        if (fast != NULL) build = "iq_cpu_avx512";
    }
    if (fast == NULL && has_avx2()) {
        fast = load(dir, "libiq_cpu_avx2.so");
        if (fast != NULL) build = "iq_cpu_avx2";
    }
    if (fast != NULL) {
        dlclose(lib);
        lib = fast;
    }
    pixel_reduce_fn reduce = (pixel_reduce_fn)dlsym(lib, "iq_cpu_pixel_reduce");
    query_fn threads = (query_fn)dlsym(lib, "iq_cpu_num_threads");
    if (reduce == NULL || threads == NULL) return 1;

    /* A 512 x 512 gradient image and a copy with a periodic error of up to +-3. */
    enum { W = 512, H = 512 };
    unsigned char* ref = malloc(W * H);
    unsigned char* dist = malloc(W * H);
    if (ref == NULL || dist == NULL) return 1;
    for (int r = 0; r < H; ++r) {
        for (int c = 0; c < W; ++c) {
            int v = (r + c) / 4;
            int e = (r * 7 + c * 13) % 7 - 3;
            ref[r * W + c] = (unsigned char)v;
            dist[r * W + c] = (unsigned char)(v + e < 0 ? 0 : v + e > 255 ? 255 : v + e);
        }
    }
    double psnr = 0, mae = 0;
    iq_status s1 = reduce(ref, dist, IQ_DTYPE_U8, 1, W * H, IQ_PIXEL_SQUARED, 0, 20 * log10(255.0), 0, &psnr);
    iq_status s2 = reduce(ref, dist, IQ_DTYPE_U8, 1, W * H, IQ_PIXEL_ABSOLUTE, 0, IQ_NO_DB, 0, &mae);
    if (s1 != IQ_OK || s2 != IQ_OK) {
        fprintf(stderr, "pixel reduction failed: %d %d\n", s1, s2);
        return 1;
    }
    printf("library   %s (%d threads)\n", build, threads());
    printf("PSNR      %.4f dB\n", psnr);
    printf("MAE       %.6f\n", mae);
    free(ref);
    free(dist);
    dlclose(lib);
    return 0;
}
