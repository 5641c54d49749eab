// What iqm takes of the machine by default: the processors its CPU affinity and a cgroup CPU quota
// leave (cgroup files laid out in scratch folders as v1 and v2 machines have them), the memory a
// cgroup limit leaves, and the frame threads of a clip run within the frame budget.
#include <sched.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame_budget.h"
#include "machine_limits.h"
#include "tool_harness.h"
#include "video_files.h"

namespace iqm_test {
namespace {

// Checks how iqm sizes itself, first through its own functions and then through the program. The
// quota and memory tests write a small proc and sys tree with put(), which makes missing parent
// folders first, and hand its root to usable_processors() or available_memory() in place of the
// machine's own. The frame thread test needs no files: it feeds sizes from frame_memory_of() into
// default_frame_threads() and holds the result against the budget. The last test runs iqm, reads
// the thread count from its verbose output and compares it with what those functions give on this
// machine.
void put(const scratch_dir& root, const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(root / path).parent_path());
    write_text(root / path, text);
}

// One cgroup2 mount serves both controllers, so "0::/job" in proc/self/cgroup leads to files under
// sys/fs/cgroup/job.
const char* const MOUNTS_V2 = "25 1 0:22 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
// The cpu and memory controllers have separate mounts here, so the path has to be picked per
// controller: one cgroup line leads to /job below the first mount, another to /x below the second.
// The cgroup2 mount beside them holds no limit files in these cases.
const char* const MOUNTS_V1 =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

TEST(IqmMachineLimits, ACgroupCpuQuotaAlongThePathCapsTheAffinity) {
    struct quota_case {
        const char* what;
        const char* mounts;
        const char* cgroup;
        // Paths have no leading slash, since they are joined below the scratch root.
        std::vector<std::pair<std::string, std::string>> files;
        int affinity;
        int expected;
    };
    // Quota over period gives processors, rounded up and then capped by the affinity: 250000 /
    // 100000 is 2.5 and gives 3, 20000 / 100000 is 0.2 and gives 1, and 800000 / 100000 is 8 but
    // loses to an affinity of 4. "max" in v2 and -1 in v1 set no cap.
    const quota_case cases[] = {
        {"v2 without a quota", MOUNTS_V2, "0::/job\n", {{"sys/fs/cgroup/job/cpu.max", "max 100000\n"}}, 15, 15},
        {"v2 quota of 2.5 processors, rounded up", MOUNTS_V2, "0::/job\n",
         {{"sys/fs/cgroup/job/cpu.max", "250000 100000\n"}}, 15, 3},
        {"v2 quota on a parent binds the child", MOUNTS_V2, "0::/a/b\n",
         {{"sys/fs/cgroup/a/cpu.max", "200000 100000\n"}, {"sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}}, 15, 2},
        {"v2 quota above the affinity", MOUNTS_V2, "0::/job\n", {{"sys/fs/cgroup/job/cpu.max", "800000 100000\n"}},
         4, 4},
        {"v2 quota below one processor", MOUNTS_V2, "0::/job\n", {{"sys/fs/cgroup/job/cpu.max", "20000 100000\n"}},
         8, 1},
        {"v1 without a quota", MOUNTS_V1, "4:memory:/x\n2:cpu,cpuacct:/job\n0::/\n",
         {{"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
         15, 15},
        {"v1 quota of 4 processors", MOUNTS_V1, "4:memory:/x\n2:cpu,cpuacct:/job\n0::/\n",
         {{"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "400000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
         15, 4},
        {"no cgroup files at all", "", "", {}, 6, 6},
    };
    for (const quota_case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so that quota files of one case cannot bind the next.
        scratch_dir root;
        // The case without cgroup files still writes both proc files, but empty: no mount is found
        // and the affinity stands.
        put(root, "proc/self/mountinfo", c.mounts);
        put(root, "proc/self/cgroup", c.cgroup);
        for (const auto& f : c.files) put(root, f.first, f.second);
        // The affinity is passed in, so the result does not depend on the processors of the
        // machine running the test.
        EXPECT_EQ(c.expected, iqm::usable_processors(root.path().string(), c.affinity));
    }
}

TEST(IqmMachineLimits, ACgroupMemoryLimitLeavesLessThanTheMachine) {
    const std::string meminfo = "MemTotal:       32000000 kB\nMemAvailable:   20000000 kB\n";
    // Taken from MemAvailable, not MemTotal, with a kB of 1024 bytes: 20480000000. That is above
    // each limited result below, so there the cgroup decides.
    const std::uint64_t machine = 20000000ull * 1024;
    struct memory_case {
        const char* what;
        const char* mounts;
        const char* cgroup;
        std::vector<std::pair<std::string, std::string>> files;
        std::uint64_t expected;
    };
    // What is left is the limit less usage, with inactive file cache taken off the usage:
    // 1000000000 - (600000000 - 100000000) = 500000000, and for v1, which reads
    // total_inactive_file, 3000000000 - (1000000000 - 250000000) = 2250000000. The huge v1 value
    // is 2^63 - 4096 and leaves the machine's figure. With 5000 used of 1000 the answer is 0, not
    // a wrapped unsigned number.
    const memory_case cases[] = {
        {"v2 without a limit", MOUNTS_V2, "0::/job\n", {{"sys/fs/cgroup/job/memory.max", "max\n"}}, machine},
        {"v2 limit less usage, droppable cache counted free", MOUNTS_V2, "0::/job\n",
         {{"sys/fs/cgroup/job/memory.max", "1000000000\n"},
          {"sys/fs/cgroup/job/memory.current", "600000000\n"},
          {"sys/fs/cgroup/job/memory.stat", "anon 100\ninactive_file 100000000\n"}},
         500000000},
        {"v2 limit on a parent", MOUNTS_V2, "0::/a/b\n",
         {{"sys/fs/cgroup/a/memory.max", "2000000000\n"}, {"sys/fs/cgroup/a/memory.current", "500000000\n"},
          {"sys/fs/cgroup/a/b/memory.max", "max\n"}},
         1500000000},
        {"v1 without a limit", MOUNTS_V1, "4:memory:/x\n2:cpu,cpuacct:/\n0::/\n",
         {{"sys/fs/cgroup/memory/x/memory.limit_in_bytes", "9223372036854771712\n"}}, machine},
        {"v1 limit", MOUNTS_V1, "4:memory:/x\n2:cpu,cpuacct:/\n0::/\n",
         {{"sys/fs/cgroup/memory/x/memory.limit_in_bytes", "3000000000\n"},
          {"sys/fs/cgroup/memory/x/memory.usage_in_bytes", "1000000000\n"},
          {"sys/fs/cgroup/memory/x/memory.stat", "cache 5\ntotal_inactive_file 250000000\n"}},
         2250000000},
        {"a limit already passed", MOUNTS_V2, "0::/job\n",
         {{"sys/fs/cgroup/job/memory.max", "1000\n"}, {"sys/fs/cgroup/job/memory.current", "5000\n"}}, 0},
    };
    for (const memory_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir root;
        put(root, "proc/meminfo", meminfo);
        put(root, "proc/self/mountinfo", c.mounts);
        put(root, "proc/self/cgroup", c.cgroup);
        for (const auto& f : c.files) put(root, f.first, f.second);
        EXPECT_EQ(c.expected, iqm::available_memory(root.path().string()));
    }
}

TEST(IqmMachineLimits, DefaultFrameThreadsKeepTheFramesInFlightWithinTheBudget) {
    auto format = [](int w, int h, iqm::chroma_layout c, int bits) {
        iqm::video_format f;
        f.width = w;
        f.height = h;
        f.chroma = c;
        f.bits = bits;
        return f;
    };
    // A 4:2:0 frame has 1920 * 1080 * 1.5 = 3110400 samples, one byte each at 8 bits. The factor 2
    // in the expected pair sizes is for the reference and the distorted frame.
    const iqm::video_format hd = format(1920, 1080, iqm::chroma_layout::c420, 8);
    const iqm::video_format uhd16 = format(3840, 2160, iqm::chroma_layout::c420, 16);
    // 8-bit frames are held as stored; 16-bit ones also as read and widened to float.
    EXPECT_EQ(2u * 3110400u, iqm::frame_memory_of(hd, false).pair);
    EXPECT_EQ(0u, iqm::frame_memory_of(hd, false).scratch);
    // 3840 * 2160 * 1.5 is 12441600 samples: 24883200 bytes at two bytes each, 49766400 as floats.
    EXPECT_EQ(2u * (24883200u + 16588800u + 49766400u), iqm::frame_memory_of(uhd16, false).pair);
    // The second argument asks for MS-SSIM. 518400 is 960 * 540 and 129600 is 480 * 270, so the
    // scratch comes to 5184000 bytes for each thread.
    EXPECT_EQ(2u * 4u * (518400u + 129600u), iqm::frame_memory_of(hd, true).scratch);
    // VMAF: the previous reference Y plane with every pair, the library's scratch with every thread
    // (and above 8 bits both Y planes as uint16_t).
    EXPECT_EQ(2u * 3110400u + 2073600u, iqm::frame_memory_of(hd, false, true).pair);
    EXPECT_EQ(10u * 2073600u, iqm::frame_memory_of(hd, false, true).scratch);
    EXPECT_EQ(10u * 8294400u + 2u * 2u * 8294400u, iqm::frame_memory_of(uhd16, false, true).scratch);
    struct threads_case {
        const char* what;
        iqm::frame_memory memory;
        int processors;
        std::uint64_t available;
        int expected;
    };
    const std::uint64_t MiB = 1 << 20;
    // Threads plus the spare pairs each cost a pair, and each thread its scratch. For plain 1080p,
    // 43 pairs of 6220800 bytes fit in 256 MiB and 44 do not; two are spare, which leaves 41
    // threads. With 100 MiB available the budget is 50 MiB, or five pairs of 10 MiB, so 3 threads.
    // An available figure of 0 puts no memory cap on the budget.
    const threads_case cases[] = {
        {"small frames: every processor", {MiB, 0}, 15, 0, 15},
        {"1080p on 64 processors: the budget", iqm::frame_memory_of(hd, false), 64, 0, 41},
        {"1080p MS-SSIM on 64 processors", iqm::frame_memory_of(hd, true), 64, 0, 22},
        {"1080p on 2 processors", iqm::frame_memory_of(hd, true), 2, 0, 2},
        {"1080p VMAF on 64 processors", iqm::frame_memory_of(hd, false, true), 64, 0, 8},
        {"16-bit 4K: one thread, whatever the machine", iqm::frame_memory_of(uhd16, true), 64, 0, 1},
        {"little memory left: half of it", {10 * MiB, 0}, 64, 100 * MiB, 3},
        {"no memory left: still one", {10 * MiB, 0}, 64, 1, 1},
    };
    for (const threads_case& c : cases) {
        SCOPED_TRACE(c.what);
        const int t = iqm::default_frame_threads(c.memory, c.processors, c.available);
        EXPECT_EQ(c.expected, t);
        // One thread is the floor even where its frames overrun the budget, so the bound can be
        // asked only of larger counts.
        if (t > 1) {
            const std::uint64_t budget =
                c.available > 0 ? std::min(iqm::FRAME_BUDGET_BYTES, c.available / 2) : iqm::FRAME_BUDGET_BYTES;
            EXPECT_LE((t + iqm::SPARE_FRAME_PAIRS) * c.memory.pair + t * c.memory.scratch, budget);
        }
    }
}

// The thread count a --verbose run names ("..., 3 threads, ...").
int reported_threads(const std::string& err) {
    // Finds the space after the number, then steps back to the space before it, so "..., 3
    // threads" yields 3. The 0 for missing text equals no real thread count, so a caller's
    // comparison fails.
    const std::size_t at = err.find(" thread");
    if (at == std::string::npos) return 0;
    const std::size_t from = err.rfind(' ', at - 1) + 1;
    return std::atoi(err.substr(from, at - from).c_str());
}

// Pins the calling thread (and so the processes it starts) to the first `n` processors it may
// run on; restores the mask when it ends.
class pinned_affinity {
public:
    explicit pinned_affinity(int n) {
        // The old mask has to be read before it is narrowed, as the destructor puts this copy
        // back.
        sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t set;
        CPU_ZERO(&set);
        // If fewer than n processors are allowed, the loop runs out and keeps them all.
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &set);
                ++taken;
            }
        }
        sched_setaffinity(0, sizeof set, &set);
    }
    ~pinned_affinity() { sched_setaffinity(0, sizeof saved_, &saved_); }
    // A copy would restore the mask a second time at its own end, so copying is ruled out.
    pinned_affinity(const pinned_affinity&) = delete;
    pinned_affinity& operator=(const pinned_affinity&) = delete;

private:
    cpu_set_t saved_;
};

// Without -t, images and clips take the processors of iqm's CPU affinity, not every processor of
// the machine; and a clip whose frames are large takes only as many frame threads as the budget
// holds.
TEST(IqmMachineLimits, TheDefaultThreadsFollowTheAffinityAndTheFrameSize) {
    scratch_dir dir;
    const test_clip small = make_scene(64, 48, chroma::c420, 8, 2);
    write_text(dir / "small.y4m", y4m_stream(small));
    const test_clip uhd = make_scene(3840, 2160, chroma::c420, 8, 1);
    write_text(dir / "uhd.y4m", y4m_stream(uhd));
    {
        // The mask is narrow only inside this block, and the iqm runs started here inherit it.
        pinned_affinity one(1);
        const run_result clip = run_iqm({"-v", "--csv", "-m", "psnr", dir / "small.y4m", dir / "small.y4m"});
        ASSERT_EQ(0, clip.status) << clip.err;
        EXPECT_EQ(1, reported_threads(clip.err)) << clip.err;
        // Writes the images that the next run measures.
        const run_result pgm = run_iqm({"--demo-out", dir / "demo"});
        ASSERT_EQ(0, pgm.status) << pgm.err;
        const run_result image = run_iqm(
            {"-v", "--csv", "-m", "psnr", dir / "demo/reference.png", dir / "demo/blur.png"});
        ASSERT_EQ(0, image.status) << image.err;
        EXPECT_EQ(1, reported_threads(image.err)) << image.err;
    }
    // Has to follow the block above: while pinned, this process would count one processor.
    const int processors = iqm::usable_processors();
    const run_result clip = run_iqm({"-v", "--csv", "-m", "psnr", dir / "small.y4m", dir / "small.y4m"});
    // The clip has just two frames, yet the count expected is every usable processor: clip length
    // does not lower it.
    EXPECT_EQ(processors, reported_threads(clip.err)) << clip.err;
    // 4K 4:2:0 8-bit with MS-SSIM: 24.9 MB per frame pair and 20.7 MB of scratch per thread, so
    // 4 threads within 256 MiB.
    const run_result big = run_iqm({"-v", "--csv", "-m", "psnr,ms-ssim", dir / "uhd.y4m", dir / "uhd.y4m"});
    ASSERT_EQ(0, big.status) << big.err;
    // Only the size is set, so the defaults for chroma and bits have to agree with the 4:2:0 8-bit
    // clip.
    iqm::video_format f;
    f.width = 3840;
    f.height = 2160;
    const int expected = iqm::default_frame_threads(iqm::frame_memory_of(f, true), processors, iqm::available_memory());
    // Four threads need 6 * 24883200 + 4 * 20736000 = 232243200 bytes; five would need 277862400,
    // above 268435456. Fewer processors or less free memory can lower the count, hence an upper
    // bound.
    EXPECT_LE(expected, 4);
    EXPECT_EQ(expected, reported_threads(big.err)) << big.err;
}

}  // namespace
}  // namespace iqm_test
