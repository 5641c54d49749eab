/* A minimal host in C: opens the fastest CPU build the processor can run through iq_loader.h
 * (AVX-512, then AVX2, then the baseline) and measures a generated image pair. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "iq.h"
#include "iq_loader.h"

int main(int argc, char** argv) {
    const char* dir = argc > 1 ? argv[1] : ".";
    char path[4096];
    snprintf(path, sizeof path, "%s/libiq_cpu.so", dir);
    iq_cpu_library lib;
    if (iq_cpu_load(&lib, path, IQ_CPU_BEST) != 0) {
        fprintf(stderr, "%s\n", lib.error);
        return 1;
    }
    static const char* const names[] = {"", "iq_cpu", "iq_cpu_avx2", "iq_cpu_avx512"};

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
    iq_status s1 = lib.pixel_reduce(ref, dist, IQ_DTYPE_U8, 1, W * H, IQ_PIXEL_SQUARED, 0, 20 * log10(255.0), 0, &psnr);
    iq_status s2 = lib.pixel_reduce(ref, dist, IQ_DTYPE_U8, 1, W * H, IQ_PIXEL_ABSOLUTE, 0, IQ_NO_DB, 0, &mae);
    if (s1 != IQ_OK || s2 != IQ_OK) {
        fprintf(stderr, "pixel reduction failed: %d %d\n", s1, s2);
        return 1;
    }
    printf("library   %s (%d threads)\n", names[lib.build], lib.num_threads());
    printf("PSNR      %.4f dB\n", psnr);
    printf("MAE       %.6f\n", mae);
    free(ref);
    free(dist);
    iq_cpu_unload(&lib);
    return 0;
}
