// VMAF from the loaded libraries against libvmaf's own numbers (tests/data/vmaf, written by
// scripts/vmaf_reference.py): every feature and score of every frame, for each built-in model,
// and the pooled means; features bit-identical across builds, pool sizes and batch splits.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cpu_builds.h"
#include "iq.h"
#include "loaded_library.h"
#include "test_support.h"

namespace {

using iq_test::loaded_library;

// libvmaf prints 6 decimals: an exact match lies within half a unit of the last one.
constexpr double PRINTED = 0.5e-6 + 1e-12;

// A reference clip with its expected numbers. Both byte vectors hold frames back to back, without
// padding between rows or frames.
struct clip {
    std::string name;
    int width = 0, height = 0, bit_depth = 0, frames = 0;
    std::vector<unsigned char> ref, dis;
    // Per frame: 11 features (limits 100), vmaf, 11 features (limits 1), vmaf_neg, vmaf_4k.
    std::vector<std::vector<double>> expected;
    std::vector<double> pooled;  // mean, harmonic mean of the three models' scores
    // Only width * height samples are stored per frame, in two bytes each above 8 bits: a 121x67
    // 8-bit frame takes 8107 bytes, a 64x40 10-bit frame 5120.
    std::size_t frame_bytes() const {
        return static_cast<std::size_t>(width) * height * (bit_depth > 8 ? 2 : 1);
    }
    const unsigned char* ref_frame(int f) const { return ref.data() + frame_bytes() * f; }
    const unsigned char* dis_frame(int f) const { return dis.data() + frame_bytes() * f; }
};

// A file that cannot be opened gives an empty vector instead of an error. The callers notice:
// load_clip compares sizes and the model tests assert that the text is not empty.
std::vector<unsigned char> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads the text file first, since its header row (width, height, bit depth, frames) determines
// how many bytes the .ref and .dis files must hold. Then comes one row per frame and a last row of
// pooled values. On too few rows it returns a clip with frames == 0, which the tests assert
// against.
clip load_clip(const std::string& name) {
    const std::string base = std::string(IQ_TEST_DATA_DIR) + "/vmaf/" + name;
    clip c;
    c.name = name;
    std::ifstream in(base + ".txt");
    std::string line;
    std::vector<std::vector<double>> rows;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        std::vector<double> row;
        // Reading stops at the first token that is not a number, so a damaged frame row comes out
        // short and fails the column count in the feature test.
        double v;
        while (s >> v) row.push_back(v);
        rows.push_back(row);
    }
    // Three rows is the minimum: header, one frame, pooled values. The early return below is
    // needed because EXPECT continues after a failure and the rows are indexed next.
    EXPECT_GE(rows.size(), 3u) << base;
    if (rows.size() < 3) return c;
    c.width = static_cast<int>(rows[0][0]);
    c.height = static_cast<int>(rows[0][1]);
    c.bit_depth = static_cast<int>(rows[0][2]);
    c.frames = static_cast<int>(rows[0][3]);
    // Drops the header and the pooled row; with 5 rows, rows 1 to 3 are the frames.
    c.expected.assign(rows.begin() + 1, rows.end() - 1);
    c.pooled = rows.back();
    c.ref = read_bytes(base + ".ref");
    c.dis = read_bytes(base + ".dis");
    // The exact size matters, because ref_frame and dis_frame compute pointers from the frame
    // number without a bounds check.
    EXPECT_EQ(c.frame_bytes() * c.frames, c.ref.size()) << base;
    EXPECT_EQ(c.frame_bytes() * c.frames, c.dis.size()) << base;
    EXPECT_EQ(static_cast<std::size_t>(c.frames), c.expected.size()) << base;
    return c;
}

const char* const CLIPS[] = {"testsrc_121x67_444_x264", "mandelbrot_64x40_422p10_x264",
                             "testsrc2_36x34_420_noise", "testsrc_33x33_444_x264",
                             "mandelbrot_48x36_420p12_noise"};

using features_fn = decltype(iq_cpu_vmaf_features);
using predict_fn = decltype(iq_cpu_vmaf_predict);

// Features of frames [first, first + count) as a host streaming the clip would ask for them.
std::vector<double> features_of(const loaded_library& lib, const clip& c, int first, int count, double gain) {
    // Filled with -1 so that an entry the call failed to write would not pass for a zero feature.
    std::vector<double> out(static_cast<std::size_t>(count) * IQ_VMAF_FEATURE_COUNT, -1.0);
    // Neighbours come from the reference clip only and are null at the clip's ends. For frame 2
    // alone in a clip of 3, prev is frame 1 and next is null. Passing null inside the clip would
    // change motion at the batch borders.
    const void* prev = first > 0 ? c.ref_frame(first - 1) : nullptr;
    const void* next = first + count < c.frames ? c.ref_frame(first + count) : nullptr;
    // The one gain serves as both the ADM and the VIF enhancement limit.
    EXPECT_EQ(IQ_OK, lib.symbol<features_fn>("iq_cpu_vmaf_features")(c.ref_frame(first), c.dis_frame(first),
                                                                     c.bit_depth, count, c.height, c.width, prev,
                                                                     next, gain, gain, out.data()));
    return out;
}

// The clip in batches of the given sizes (cycled), concatenated.
std::vector<double> features_in_batches(const loaded_library& lib, const clip& c, const std::vector<int>& sizes,
                                        double gain) {
    std::vector<double> all;
    int f = 0;
    for (std::size_t i = 0; f < c.frames; ++i) {
        // The last batch is cut to what remains: sizes {2, 1} over 4 frames give batches of 2, 1
        // and 1. The list must not be empty and its entries must be positive, or f would not
        // advance.
        const int n = std::min(sizes[i % sizes.size()], c.frames - f);
        const std::vector<double> part = features_of(lib, c, f, n, gain);
        all.insert(all.end(), part.begin(), part.end());
        f += n;
    }
    return all;
}

// Expects the features as features_of returns them, IQ_VMAF_FEATURE_COUNT values per frame in the
// library's order. They must have been computed with the gain limits the model needs; nothing here
// checks that.
std::vector<double> scores_of(const loaded_library& lib, const std::vector<double>& features, int frames,
                              int model) {
    std::vector<double> out(static_cast<std::size_t>(frames), -1.0);
    EXPECT_EQ(IQ_OK, lib.symbol<predict_fn>("iq_cpu_vmaf_predict")(features.data(), frames, model, out.data()));
    return out;
}

// Recomputes the pooled values from the library's scores. The harmonic mean is taken over s + 1,
// with the 1 removed afterwards, so a score of 0 does not divide by zero: scores 0 and 100 have
// mean 50 and harmonic mean 2 / (1 + 1/101) - 1, about 0.980.
void expect_pools(const std::vector<double>& scores, double mean, double harmonic, const char* model) {
    double sum = 0, inverse = 0;
    for (double s : scores) {
        sum += s;
        inverse += 1.0 / (s + 1.0);
    }
    const double n = static_cast<double>(scores.size());
    EXPECT_NEAR(mean, sum / n, PRINTED) << model << " mean";
    EXPECT_NEAR(harmonic, n / inverse - 1.0, PRINTED) << model << " harmonic mean";
}

// Used in failure messages only, but the order has to follow the feature vector, or a message
// would name the wrong feature.
const char* const FEATURE_NAMES[IQ_VMAF_FEATURE_COUNT] = {
    "adm2", "adm_scale0", "adm_scale1", "adm_scale2", "adm_scale3", "motion",
    "motion2", "vif_scale0", "vif_scale1", "vif_scale2", "vif_scale3"};

class VmafLibrary : public ::testing::TestWithParam<iq_test::cpu_build> {};

TEST_P(VmafLibrary, EveryFeatureScoreAndPoolAsLibvmafPrintsIt) {
    IQ_SKIP_UNLESS_RUNS_HERE(GetParam());
    loaded_library lib(GetParam().path);
    for (const char* name : CLIPS) {
        const clip c = load_clip(name);
        ASSERT_GT(c.frames, 0) << name;
        const std::vector<double> plain = features_of(lib, c, 0, c.frames, 100.0);
        // The gain limit acts while the features are computed, so the neg model needs a second
        // extraction and cannot reuse the plain features. The 4k model shares the plain ones.
        const std::vector<double> neg = features_of(lib, c, 0, c.frames, 1.0);
        const std::vector<double> vmaf = scores_of(lib, plain, c.frames, IQ_VMAF_MODEL_V061);
        const std::vector<double> vmaf_neg = scores_of(lib, neg, c.frames, IQ_VMAF_MODEL_V061_NEG);
        const std::vector<double> vmaf_4k = scores_of(lib, plain, c.frames, IQ_VMAF_MODEL_4K_V061);
        for (int f = 0; f < c.frames; ++f) {
            const std::vector<double>& e = c.expected[f];
            // A row has 2 * 11 + 3 = 25 columns: 0 to 10 plain features, 11 vmaf, 12 to 22
            // features with limits 1, 23 vmaf_neg, 24 vmaf_4k. The count is asserted before the
            // row is indexed.
            ASSERT_EQ(2u * IQ_VMAF_FEATURE_COUNT + 3u, e.size()) << name;
            for (int k = 0; k < IQ_VMAF_FEATURE_COUNT; ++k) {
                EXPECT_NEAR(e[k], plain[f * IQ_VMAF_FEATURE_COUNT + k], PRINTED)
                    << name << " frame " << f << " " << FEATURE_NAMES[k];
                EXPECT_NEAR(e[IQ_VMAF_FEATURE_COUNT + 1 + k], neg[f * IQ_VMAF_FEATURE_COUNT + k], PRINTED)
                    << name << " frame " << f << " " << FEATURE_NAMES[k] << " with gain limits 1";
            }
            EXPECT_NEAR(e[IQ_VMAF_FEATURE_COUNT], vmaf[f], PRINTED) << name << " frame " << f << " vmaf";
            EXPECT_NEAR(e[2 * IQ_VMAF_FEATURE_COUNT + 1], vmaf_neg[f], PRINTED) << name << " frame " << f << " neg";
            EXPECT_NEAR(e[2 * IQ_VMAF_FEATURE_COUNT + 2], vmaf_4k[f], PRINTED) << name << " frame " << f << " 4k";
        }
        // Mean and harmonic mean for each model, in the order vmaf, neg, 4k.
        ASSERT_EQ(6u, c.pooled.size()) << name;
        expect_pools(vmaf, c.pooled[0], c.pooled[1], "vmaf_v0.6.1");
        expect_pools(vmaf_neg, c.pooled[2], c.pooled[3], "vmaf_v0.6.1neg");
        expect_pools(vmaf_4k, c.pooled[4], c.pooled[5], "vmaf_4k_v0.6.1");
    }
}

// Integer features: the same bits in every build, for every pool size and however a clip is cut
// into batches (motion reads the frames around a batch through prev_ref and next_ref).
TEST_P(VmafLibrary, FeaturesBitIdenticalAcrossBuildsPoolSizesAndBatches) {
    IQ_SKIP_UNLESS_RUNS_HERE(GetParam());
    for (const char* name : {"testsrc_121x67_444_x264", "mandelbrot_64x40_422p10_x264"}) {
        const clip c = load_clip(name);
        ASSERT_GT(c.frames, 0) << name;
        std::vector<double> baseline;
        {
            // The baseline is the default library on one thread with the clip in a single batch.
            // The inner scope ends this library's lifetime before the builds under test are
            // loaded; only the numbers are kept.
            loaded_library base(IQ_CPU_LIBRARY);
            ASSERT_EQ(1, base.symbol<int(int)>("iq_cpu_set_num_threads")(1));
            baseline = features_of(base, c, 0, c.frames, 100.0);
        }
        // One thread is included, since the build under test may differ from the baseline library
        // even without a larger pool.
        for (int pool : {1, 2, 3, 7}) {
            loaded_library lib(GetParam().path);
            ASSERT_EQ(pool, lib.symbol<int(int)>("iq_cpu_set_num_threads")(pool));
            // The whole clip, single frames, and alternating batches of 2 and 1. With single
            // frames all motion comes through the neighbour pointers; with mixed sizes some comes
            // from inside a batch and some from outside.
            for (const std::vector<int>& sizes : {std::vector<int>{c.frames}, std::vector<int>{1},
                                                  std::vector<int>{2, 1}}) {
                const std::vector<double> got = features_in_batches(lib, c, sizes, 100.0);
                // ASSERT, so that the memcmp below cannot run past a shorter result.
                ASSERT_EQ(baseline.size(), got.size());
                EXPECT_EQ(0, std::memcmp(baseline.data(), got.data(), baseline.size() * sizeof(double)))
                    << name << ", pool " << pool << ", batches of " << sizes[0];
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, VmafLibrary, ::testing::ValuesIn(iq_test::cpu_builds()),
                         [](const auto& info) { return std::string(info.param.name); });

using predict_json_fn = decltype(iq_cpu_vmaf_predict_json);

// Reads the model from the source tree, relative to the test data directory. The text is passed on
// with its length, so no terminator is relied on.
std::string model_text(const char* name) {
    const std::vector<unsigned char> b = read_bytes(std::string(IQ_TEST_DATA_DIR) + "/../../cpu/vmaf/models/" + name);
    return std::string(b.begin(), b.end());
}

// A model file read as data scores exactly as the built-in model made from the same file, and
// gives the gain limits its features need.
TEST(VmafModelJson, ScoresAsTheBuiltInModelsAndGivesTheirGainLimits) {
    loaded_library lib(IQ_CPU_LIBRARY);
    auto predict_json = lib.symbol<predict_json_fn>("iq_cpu_vmaf_predict_json");
    const clip c = load_clip("testsrc_121x67_444_x264");
    ASSERT_GT(c.frames, 0);
    struct model_case {
        const char* file;
        int code;
        double gain;
    };
    for (const model_case& m : {model_case{"vmaf_v0.6.1.json", IQ_VMAF_MODEL_V061, 100.0},
                                model_case{"vmaf_v0.6.1neg.json", IQ_VMAF_MODEL_V061_NEG, 1.0},
                                model_case{"vmaf_4k_v0.6.1.json", IQ_VMAF_MODEL_4K_V061, 100.0}}) {
        SCOPED_TRACE(m.file);
        const std::string text = model_text(m.file);
        ASSERT_FALSE(text.empty());
        double adm = -1, vif = -1;
        // With null features, zero frames and a null score output the call only reports gain
        // limits. A host needs them first, because they decide how the features are to be
        // computed. The -1 start values show that both were written.
        EXPECT_EQ(IQ_OK, predict_json(text.data(), text.size(), nullptr, 0, nullptr, &adm, &vif));
        EXPECT_EQ(m.gain, adm);
        EXPECT_EQ(m.gain, vif);
        const std::vector<double> features = features_of(lib, c, 0, c.frames, m.gain);
        const std::vector<double> built_in = scores_of(lib, features, c.frames, m.code);
        std::vector<double> from_text(c.frames, -1.0);
        // The other way to call it: scores wanted, gain outputs null.
        EXPECT_EQ(IQ_OK, predict_json(text.data(), text.size(), features.data(), c.frames, from_text.data(),
                                      nullptr, nullptr));
        // Bits are compared, not rounded values, so the parsed model must yield exactly the
        // numbers of the built-in one.
        EXPECT_EQ(0, std::memcmp(built_in.data(), from_text.data(), built_in.size() * sizeof(double)));
    }
}

TEST(VmafModelJson, RefusesMalformedOrUnsupportedModelsWritingNothing) {
    loaded_library lib(IQ_CPU_LIBRARY);
    auto predict_json = lib.symbol<predict_json_fn>("iq_cpu_vmaf_predict_json");
    // The neg model serves as the base because its text contains the gain limit options that
    // several cases replace. Each case alters one thing, so a refusal can be traced to it.
    const std::string good = model_text("vmaf_v0.6.1neg.json");
    ASSERT_FALSE(good.empty());
    // The last occurrence: the file repeats some fields in a param_dict that libvmaf does not read.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        const std::size_t at = t.rfind(from);
        // If the model file changes and the text is no longer found, this fails the test. Without
        // it the case would pass the unaltered model on, and the failure would look like a parser
        // error.
        EXPECT_NE(std::string::npos, at) << from;
        if (at != std::string::npos) t.replace(at, from.size(), to);
        return t;
    };
    const std::string cases[] = {
        good.substr(0, good.size() / 2),                                        // truncated
        good + "x",                                                             // trailing text
        replaced("\"LIBSVMNUSVR\"", "\"BOOTSTRAP_LIBSVMNUSVR\""),               // another model type
        replaced("VMAF_integer_feature_motion2_score", "VMAF_feature_motion2_score"),  // float feature
        replaced("\"adm_enhn_gain_limit\": 1.0", "\"adm_csf_mode\": 1.0"),      // another option
        replaced("\"adm_enhn_gain_limit\": 1.0", "\"adm_enhn_gain_limit\": 0.5"),  // out of range
        replaced("total_sv 211", "total_sv 210"),                               // count mismatch
        replaced("kernel_type rbf", "kernel_type linear"),
        replaced("\"out_gte_in\": \"true\"", "\"knots\": [[0, 0], [100, 100]]"),  // piecewise linear
        replaced("1:0.65734273 2:0.34681232", "2:0.65734273 1:0.34681232"),     // indices out of order
        replaced("\"intercepts\": [", "\"intercepts\": [1,"),                   // one value too many
        std::string(40, '['),                                                   // nested deeper than allowed
    };
    const std::vector<double> features(IQ_VMAF_FEATURE_COUNT, 0.5);
    for (std::size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        // All three outputs are requested together, with valid features and a valid frame count.
        // The model must therefore be judged in full before even the gain limits are written.
        iq_test::guarded_buffer<double> scores(1), adm(1), vif(1);
        EXPECT_EQ(IQ_ERR_ARGUMENT, predict_json(cases[i].data(), cases[i].size(), features.data(), 1, scores.data(),
                                                adm.data(), vif.data()));
        EXPECT_TRUE(scores.untouched());
        EXPECT_TRUE(adm.untouched());
        EXPECT_TRUE(vif.untouched());
    }
    iq_test::guarded_buffer<double> scores(1);
    // Null text and a negative frame count together: the pointer is checked first.
    EXPECT_EQ(IQ_ERR_ARGUMENT, predict_json(nullptr, 0, nullptr, -1, nullptr, nullptr, nullptr));
    EXPECT_EQ(IQ_ERR_SHAPE, predict_json(good.data(), good.size(), features.data(), -1, scores.data(), nullptr, nullptr));
    // Null features are refused once there is a frame to score; with zero frames the same null is
    // accepted as a query for gain limits.
    EXPECT_EQ(IQ_ERR_ARGUMENT, predict_json(good.data(), good.size(), nullptr, 1, scores.data(), nullptr, nullptr));
    EXPECT_TRUE(scores.untouched());
    // The unaltered text scores, so the refusals above come from the alterations. This call has to
    // follow the untouched() check, as it writes to the same buffer.
    EXPECT_EQ(IQ_OK, predict_json(good.data(), good.size(), features.data(), 1, scores.data(), nullptr, nullptr));
}

// Checks run in order and the first failure decides; a rejected call writes nothing.
TEST(VmafChecks, OrderAndUntouchedOutputs) {
    loaded_library lib(IQ_CPU_LIBRARY);
    auto features = lib.symbol<features_fn>("iq_cpu_vmaf_features");
    auto predict = lib.symbol<predict_fn>("iq_cpu_vmaf_predict");
    const std::vector<std::uint16_t> frame(64 * 64, 512);
    const void* f = frame.data();
    // ref may be null and out == false passes a null output; the distorted frame is valid in every
    // case.
    struct feature_case {
        const char* what;
        int expected;
        const void* ref;
        bool out;
        int bit_depth, frames, height, width;
        double adm_gain, vif_gain;
    };
    // Rows with two faults fix the order: null pointers before sizes, zero frames before the bit
    // depth, and gain limits before the bit depth. In the row with 32769 columns the 33 rows are
    // acceptable, so the width alone decides. NaN needs its own row because it compares false with
    // both limits and could slip through a plain range test. The last row uses gains of 1, the
    // others 100, so both ends of the range get past the gain check.
    const feature_case cases[] = {
        {"null ref before bad sizes", IQ_ERR_ARGUMENT, nullptr, true, 99, 0, 0, 0, 0.0, 0.0},
        {"null output", IQ_ERR_ARGUMENT, f, false, 10, 1, 64, 64, 100, 100},
        {"no frames before a bad bit depth", IQ_ERR_SHAPE, f, true, 99, 0, 64, 64, 100, 100},
        {"32 rows", IQ_ERR_SHAPE, f, true, 10, 1, 32, 64, 100, 100},
        {"32 columns", IQ_ERR_SHAPE, f, true, 10, 1, 64, 32, 100, 100},
        {"32769 columns", IQ_ERR_SHAPE, f, true, 10, 1, 33, 32769, 100, 100},
        {"adm gain below 1 before a bad bit depth", IQ_ERR_ARGUMENT, f, true, 7, 1, 64, 64, 0.5, 100},
        {"vif gain above 100", IQ_ERR_ARGUMENT, f, true, 10, 1, 64, 64, 100, 100.5},
        {"NaN gain", IQ_ERR_ARGUMENT, f, true, 10, 1, 64, 64, std::nan(""), 100},
        {"bit depth 7", IQ_ERR_DTYPE, f, true, 7, 1, 64, 64, 100, 100},
        {"bit depth 17", IQ_ERR_DTYPE, f, true, 17, 1, 64, 64, 1, 1},
    };
    for (const feature_case& k : cases) {
        SCOPED_TRACE(k.what);
        iq_test::guarded_buffer<double> out(IQ_VMAF_FEATURE_COUNT);
        EXPECT_EQ(k.expected, features(k.ref, f, k.bit_depth, k.frames, k.height, k.width, nullptr, nullptr,
                                       k.adm_gain, k.vif_gain, k.out ? out.data() : nullptr));
        EXPECT_TRUE(out.untouched());
    }
    iq_test::guarded_buffer<double> out(IQ_VMAF_FEATURE_COUNT);
    // The same pointer is passed as reference and distorted frame. With no neighbours given, a
    // single frame has nothing to move against.
    EXPECT_EQ(IQ_OK, features(f, f, 10, 1, 64, 64, nullptr, nullptr, 100, 100, out.data()));
    // Identical frames: no loss, no motion.
    EXPECT_EQ(1.0, out.data()[IQ_VMAF_ADM2]);
    EXPECT_EQ(0.0, out.data()[IQ_VMAF_MOTION2]);

    const std::vector<double> in(2 * IQ_VMAF_FEATURE_COUNT, 0.5);
    // Codes just outside the built-in models, with everything else valid.
    for (int model : {-1, 3}) {
        iq_test::guarded_buffer<double> scores(2);
        EXPECT_EQ(IQ_ERR_ARGUMENT, predict(in.data(), 2, model, scores.data())) << model;
        EXPECT_TRUE(scores.untouched());
    }
    iq_test::guarded_buffer<double> scores(2);
    // Three faults at once, then two: a null pointer is reported before zero frames, and zero
    // frames before the unknown model 9.
    EXPECT_EQ(IQ_ERR_ARGUMENT, predict(nullptr, 0, 9, scores.data()));
    EXPECT_EQ(IQ_ERR_SHAPE, predict(in.data(), 0, 9, scores.data()));
    EXPECT_TRUE(scores.untouched());
    // Comes after the untouched() check because it fills the same buffer. The features are made
    // up, so only the score range of 0 to 100 is tested.
    EXPECT_EQ(IQ_OK, predict(in.data(), 2, IQ_VMAF_MODEL_V061, scores.data()));
    EXPECT_GE(scores.data()[0], 0.0);
    EXPECT_LE(scores.data()[0], 100.0);
}

}  // namespace
