/* Links the installed baseline library directly (no run-time loading) and measures a generated
 * pair: prints the library's interface revision, PSNR and SSIM, and exits 0 when both calls
 * succeed. */
#include <math.h>
#include <stdio.h>

#include "iq.h"

enum { W = 64, H = 48 };

int main(void) {
    static unsigned char ref[H][W], dist[H][W];
    for (int r = 0; r < H; ++r) {
        for (int c = 0; c < W; ++c) {
            ref[r][c] = (unsigned char)(r * 3 + c * 2);
            dist[r][c] = (unsigned char)(ref[r][c] ^ ((r * 5 + c) % 4));
        }
    }
    float window[11];
    double sum = 0;
    for (int i = 0; i < 11; ++i) sum += exp(-(i - 5) * (i - 5) / (2 * 1.5 * 1.5));
    for (int i = 0; i < 11; ++i) window[i] = (float)(exp(-(i - 5) * (i - 5) / (2 * 1.5 * 1.5)) / sum);

    double psnr = 0, ssim = 0;
    iq_status s1 = iq_cpu_pixel_reduce(ref, dist, IQ_DTYPE_U8, 1, W * H, IQ_PIXEL_SQUARED, 0.0,
                                       20 * log10(255.0), 0, &psnr);
    iq_status s2 = iq_cpu_ssim(ref, dist, IQ_DTYPE_U8, 1, 1, H, W, window, 11, 127.5,
                               (0.01 * 255) * (0.01 * 255), (0.03 * 255) * (0.03 * 255), NULL, &ssim);
    printf("interface %d, psnr %.4f dB, ssim %.6f\n", iq_cpu_abi_version(), psnr, ssim);
    return s1 == IQ_OK && s2 == IQ_OK && psnr > 0 && ssim > 0 && ssim < 1 ? 0 : 1;
}
