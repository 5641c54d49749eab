"""Which files are compared with which: two folders paired by name as iqm pairs them, a reference
file with distorted files, a list of pairs, or a CSV of pairs."""
import csv
import os

IMAGE_EXTENSIONS = {"png", "jpg", "jpeg", "pgm", "ppm", "pnm"}
CLIP_EXTENSIONS = {"y4m", "yuv"}


def is_image_name(name, extensions=IMAGE_EXTENSIONS):
    return not name.startswith(".") and name.rsplit(".", 1)[-1].lower() in extensions and "." in name


def list_images(folder, extensions=IMAGE_EXTENSIONS):
    """Every entry named like an image (or a clip, with CLIP_EXTENSIONS), whatever it is: one that
    cannot be read (a dangling link, a link loop, a FIFO, a folder) becomes a pair that fails with
    its reason, as in iqm, rather than a file that silently is not there."""
    return sorted(n for n in os.listdir(folder) if is_image_name(n, extensions))


def _stem(name):
    return name.rsplit(".", 1)[0]


def pair_folders(ref_dir, dist_dir, extensions=IMAGE_EXTENSIONS):
    """(pairs, notes): files of the same name, or else the only file of the same stem (a.png with
    a.jpg); files without a partner are noted, as iqm does."""
    refs, dists = list_images(ref_dir, extensions), list_images(dist_dir, extensions)
    dist_set = set(dists)
    by_stem = {}
    for n in dists:
        by_stem.setdefault(_stem(n), []).append(n)
    pairs, notes, used = [], [], set()
    for r in refs:
        match = r if r in dist_set else (by_stem[_stem(r)][0] if len(by_stem.get(_stem(r), [])) == 1 else None)
        if match is None:
            notes.append(f"{os.path.join(ref_dir, r)}: no file of that name in {dist_dir}")
            continue
        used.add(match)
        pairs.append((os.path.join(ref_dir, r), os.path.join(dist_dir, match)))
    notes += [f"{os.path.join(dist_dir, d)}: no file of that name in {ref_dir}" for d in dists if d not in used]
    if not pairs:
        kind = "image" if extensions is IMAGE_EXTENSIONS else "clip"
        hint = ""
        if kind == "image" and list_images(ref_dir, CLIP_EXTENSIONS) and list_images(dist_dir, CLIP_EXTENSIONS):
            hint = "; both hold clips: compare them with --clips (iq.dataset.compare_clips)"
        raise ValueError(f"{ref_dir}, {dist_dir}: no {kind} files with matching names ({len(refs)} and "
                         f"{len(dists)} {kind} files){hint}")
    return pairs, notes


def read_pairs_csv(path):
    """Pairs from a CSV with the columns reference and distorted (other columns are ignored), or
    two unnamed columns."""
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    if not rows:
        return []
    head = [c.strip().lower() for c in rows[0]]
    if "reference" in head and "distorted" in head:
        i, j = head.index("reference"), head.index("distorted")
        rows = rows[1:]
    else:
        i, j = 0, 1
    return [(r[i], r[j]) for r in rows if len(r) > max(i, j) and r[i]]


def plan(reference, distorted=None, clips=False):
    """(pairs, notes) for what the caller named:
    - two folders: paired by name;
    - a reference file and one or more distorted files (a path or a list of paths);
    - reference a list of (reference, distorted) pairs and distorted None;
    - reference a .csv file of pairs and distorted None.
    clips: two folders pair their clips (.y4m, .yuv) instead of their images."""
    if distorted is None:
        if isinstance(reference, (str, os.PathLike)):
            path = os.fspath(reference)
            if path.lower().endswith(".csv"):
                return read_pairs_csv(path), []
            raise ValueError(f"{path}: give a distorted folder or file too, or a CSV of pairs")
        return [(os.fspath(r), os.fspath(d)) for r, d in reference], []
    if isinstance(distorted, (str, os.PathLike)):
        ref, dist = os.fspath(reference), os.fspath(distorted)
        if os.path.isdir(ref) and os.path.isdir(dist):
            return pair_folders(ref, dist, CLIP_EXTENSIONS if clips else IMAGE_EXTENSIONS)
        if os.path.isdir(ref):
            raise ValueError(f"{ref}: is a folder; compare two folders or name image files")
        return [(ref, dist)], []
    ref = os.fspath(reference)
    return [(ref, os.fspath(d)) for d in distorted], []
