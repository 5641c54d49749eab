"""Plain float64 references written for the tests, independent of the package: SSIM and CS planes,
multi-scale SSIM, GMSD (numpy), and SSIM / MS-SSIM in pure PyTorch for gradient checks."""
import numpy as np


def gaussian(taps, sigma):
    d = np.arange(taps) - (taps - 1) / 2
    g = np.exp(-d * d / (2 * sigma * sigma))
    return g / g.sum()


def correlate_valid(plane, w):
    """Separable correlation over the valid region: weight w[i] w[j] meets sample (r + i, c + j)."""
    k = len(w)
    h, wd = plane.shape
    rows = sum(w[j] * plane[:, j:wd - k + 1 + j] for j in range(k))
    return sum(w[i] * rows[i:h - k + 1 + i, :] for i in range(k))


def ssim_cs_maps(x, y, w, c1, c2):
    x = np.asarray(x, np.float64)
    y = np.asarray(y, np.float64)
    mx, my = correlate_valid(x, w), correlate_valid(y, w)
    vx = correlate_valid(x * x, w) - mx * mx
    vy = correlate_valid(y * y, w) - my * my
    cxy = correlate_valid(x * y, w) - mx * my
    cs = (2 * cxy + c2) / (vx + vy + c2)
    lum = (2 * mx * my + c1) / (mx * mx + my * my + c1)
    return lum * cs, cs


def downsample(plane):
    h, w = plane.shape[0] // 2 * 2, plane.shape[1] // 2 * 2
    p = np.asarray(plane, np.float64)[:h, :w]
    return (p[0::2, 0::2] + p[0::2, 1::2] + p[1::2, 0::2] + p[1::2, 1::2]) / 4


MS_WEIGHTS = (0.0448, 0.2856, 0.3001, 0.2363, 0.1333)


def ms_ssim_plane(x, y, L=255.0, taps=11, sigma=1.5, weights=MS_WEIGHTS):
    w = gaussian(taps, sigma)
    c1, c2 = (0.01 * L) ** 2, (0.03 * L) ** 2
    x, y = np.asarray(x, np.float64), np.asarray(y, np.float64)
    value = 1.0
    for i, wt in enumerate(weights):
        s, cs = ssim_cs_maps(x, y, w, c1, c2)
        term = s.mean() if i == len(weights) - 1 else cs.mean()
        value *= max(term, 0.0) ** wt
        x, y = downsample(x), downsample(y)
    return value


def gmsd_plane(x, y, c=170.0, down=True):
    x, y = np.asarray(x, np.float64), np.asarray(y, np.float64)
    if down:
        x, y = downsample(x), downsample(y)

    def magnitude(p):
        gh = (p[:-2, :-2] - p[:-2, 2:]) + (p[1:-1, :-2] - p[1:-1, 2:]) + (p[2:, :-2] - p[2:, 2:])
        gv = (p[:-2, :-2] - p[2:, :-2]) + (p[:-2, 1:-1] - p[2:, 1:-1]) + (p[:-2, 2:] - p[2:, 2:])
        return np.sqrt((gh / 3) ** 2 + (gv / 3) ** 2)

    mx, my = magnitude(x), magnitude(y)
    gms = (2 * mx * my + c) / (mx * mx + my * my + c)
    return gms.std()


# ---- PyTorch (float64): per-plane SSIM and CS means through conv2d with the outer-product window.

def torch_ssim_cs_planes(x, y, w, c1, c2):
    import torch
    import torch.nn.functional as F
    w = torch.as_tensor(w, dtype=torch.float64)
    kernel = (w[:, None] * w[None, :])[None, None]
    n, c, h, wd = x.shape
    flat = lambda t: t.reshape(n * c, 1, h, wd)
    conv = lambda t: F.conv2d(flat(t), kernel)  # conv2d is a correlation: no flip
    mx, my = conv(x), conv(y)
    vx = conv(x * x) - mx * mx
    vy = conv(y * y) - my * my
    cxy = conv(x * y) - mx * my
    cs = (2 * cxy + c2) / (vx + vy + c2)
    s = (2 * mx * my + c1) / (mx * mx + my * my + c1) * cs
    return s.mean(dim=(1, 2, 3)).view(n, c), cs.mean(dim=(1, 2, 3)).view(n, c)


def torch_ms_ssim(x, y, w, c1, c2, weights):
    import torch
    import torch.nn.functional as F
    value = 1.0
    for i, wt in enumerate(weights):
        s, cs = torch_ssim_cs_planes(x, y, w, c1, c2)
        term = s if i == len(weights) - 1 else cs
        value = value * torch.relu(term) ** wt
        if i != len(weights) - 1:
            x, y = F.avg_pool2d(x, 2), F.avg_pool2d(y, 2)
    return value.mean(dim=1)
