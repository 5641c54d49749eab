"""BT.601 luma of RGB planes, as iqm --luma forms it: 0.299 R + 0.587 G + 0.114 B in double, left to
right, rounded to float32. Colour images are otherwise measured channel by channel and averaged."""
import numpy as np

BT601 = (0.299, 0.587, 0.114)


def check_channels(func, channels):
    if channels not in (1, 3):
        raise ValueError(f"{func}: luma=True needs RGB (3 channels) or gray (1 channel) images, got "
                         f"{channels} channels")


def planes(func, x, y, lay, luma):
    """(x, y, lay) with dense (N, 3, H, W) planes turned into (N, 1, H, W) float32 luma planes when
    luma is true (gray planes become float32 as they are; an image then reads as one plane)."""
    if not luma:
        return x, y, lay
    check_channels(func, lay.c)
    if lay.c == 3:
        x, y = to_luma(x), to_luma(y)
    else:
        x, y = x.astype(np.float32), y.astype(np.float32)
    lay.c = 1
    if lay.kind == "channels":
        lay.kind = "image"  # one luma plane: a float, and a 2-D map
    return x, y, lay


def to_luma(p):
    r, g, b = (p[:, i].astype(np.float64) for i in range(3))
    total = r * BT601[0]
    total += g * BT601[1]
    total += b * BT601[2]
    return np.ascontiguousarray(total.astype(np.float32)[:, None])
