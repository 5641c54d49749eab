/* Prints the CPU build include/iq_loader.h opens, for python/tests/test_library_loading.py to hold
 * python/iq/_library.py to the same choices:
 *     iq_loader_choice BASELINE_FILE [baseline|avx2|avx512]
 * prints "ok<TAB>BUILD<TAB>PATH" or "fail<TAB>REASON<TAB>PATH" (REASON as _library.CpuLoadError's). */
#include <stdio.h>
#include <string.h>

#include "iq_loader.h"

int main(int argc, char** argv) {
    static const char* const builds[] = {"", "baseline", "avx2", "avx512"};
    static const char* const reasons[] = {"", "build code", "not found", "not opened", "export", "revision", "processor"};
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: iq_loader_choice BASELINE_FILE [baseline|avx2|avx512]\n");
        return 2;
    }
    int build = IQ_CPU_BEST;
    for (int b = IQ_CPU_BASELINE; argc == 3 && b <= IQ_CPU_AVX512; ++b) {
        if (strcmp(argv[2], builds[b]) == 0) build = b;
    }
    if (argc == 3 && build == IQ_CPU_BEST) {
        fprintf(stderr, "iq_loader_choice: unknown build %s\n", argv[2]);
        return 2;
    }
    static iq_cpu_library lib;
    if (iq_cpu_load(&lib, argv[1], build) != 0) {
        printf("fail\t%s\t%s\n", reasons[lib.failure], lib.failed_path);
        return 0;
    }
    printf("ok\t%s\t%s\n", builds[lib.build], lib.path);
    iq_cpu_unload(&lib);
    return 0;
}
