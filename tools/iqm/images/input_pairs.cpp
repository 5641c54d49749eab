// Folder listing and name matching; file inputs pass through unchanged.
#include "input_pairs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "input_error.h"
#include "image_reader.h"

namespace iqm {

namespace {

// Turns two folders, or a list of files, into pairs to measure. For folders, the image names of
// each side are listed in sorted order, and each reference takes the distorted file of the same
// name, or else the only one with the same stem. The sorting is needed for correctness, because
// both the exact lookup and the marking of used files search the distorted list by bisection.
// Names left alone on either side become notes, and other inputs skip all of this and share the
// first path as reference.
bool is_directory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join(const std::string& dir, const std::string& name) {
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::vector<std::string> list_images(const std::string& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) throw input_error(dir + ": cannot list folder: " + std::strerror(errno));
    std::vector<std::string> names;
    while (const dirent* e = readdir(d.get())) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.' || !has_image_extension(name)) continue;
        // Every entry named like an image takes part, whatever it is: one that cannot be read (a
        // dangling link, a link loop, a FIFO) is a pair that fails with its reason, as it would
        // named on the command line, not a file that silently is not there.
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Cuts at the last dot only, so "a.b.png" gives "a.b". Names from list_images have a dot, since
// has_image_extension rejects those without one.
std::string stem(const std::string& name) { return name.substr(0, name.find_last_of('.')); }

pair_plan pair_folders(const std::string& ref_dir, const std::string& dist_dir) {
    const std::vector<std::string> refs = list_images(ref_dir), dists = list_images(dist_dir);
    std::multimap<std::string, std::string> dist_by_stem;
    for (const std::string& n : dists) dist_by_stem.emplace(stem(n), n);
    pair_plan plan;
    plan.folders = true;
    std::vector<bool> used(dists.size(), false);
    // The position found by bisection is the index into `used`, so `n` must be a name present in
    // `dists`.
    auto mark = [&](const std::string& n) {
        used[static_cast<std::size_t>(std::lower_bound(dists.begin(), dists.end(), n) - dists.begin())] =
            true;
    };
    // An exact name wins over a stem: a.png takes a.png even beside a.jpg. With only a.jpg and
    // a.ppm on the other side, the stem counts 2 and a.png is noted as unmatched.
    for (const std::string& r : refs) {
        std::string match;
        if (std::binary_search(dists.begin(), dists.end(), r))
            match = r;
        else if (dist_by_stem.count(stem(r)) == 1)
            match = dist_by_stem.find(stem(r))->second;
        if (match.empty()) {
            plan.notes.push_back(join(ref_dir, r) + ": no file of that name in " + dist_dir);
            continue;
        }
        mark(match);
        plan.pairs.push_back({join(ref_dir, r), join(dist_dir, match), match});
    }
    for (std::size_t i = 0; i < dists.size(); ++i) {
        if (!used[i]) plan.notes.push_back(join(dist_dir, dists[i]) + ": no file of that name in " + ref_dir);
    }
    // The notes are lost with the plan here, so the message carries both file counts instead.
    if (plan.pairs.empty()) {
        throw input_error(ref_dir + ", " + dist_dir + ": no image files with matching names (" +
                          std::to_string(refs.size()) + " and " + std::to_string(dists.size()) +
                          " image files)");
    }
    return plan;
}

}  // namespace

// Reads inputs[0] unconditionally, so the caller must pass at least one input.
pair_plan plan_pairs(const std::vector<std::string>& inputs) {
    if (inputs.size() == 2 && is_directory(inputs[0]) && is_directory(inputs[1]))
        return pair_folders(inputs[0], inputs[1]);
    if (is_directory(inputs[0])) {
        throw input_error(inputs[0] +
                          ": is a folder; compare two folders (iqm REF_DIR DIST_DIR) or name image files");
    }
    pair_plan plan;
    // Inputs a, b, c give the pairs (a, b) and (a, c).
    for (std::size_t i = 1; i < inputs.size(); ++i) plan.pairs.push_back({inputs[0], inputs[i], inputs[i]});
    return plan;
}

}  // namespace iqm
