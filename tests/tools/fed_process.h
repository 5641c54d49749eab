// Running iqm with data written into its standard input (and optionally into a named pipe it
// reads) while it runs, and measuring the peak memory it used.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tool_harness.h"

namespace iqm_test {

// Writes chunks to a descriptor until done or the reader goes away; false when it went away.
using feeder = std::function<bool(int fd)>;

inline bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

struct fed_result {
    run_result run;
    long max_rss_kb = 0;  // peak resident memory of iqm
};

// Runs iqm with args. stdin_feed (if set) writes its standard input through a pipe; fifo_path
// and fifo_feed (if set) create a named pipe that iqm is expected to open as a file argument.
inline fed_result run_iqm_fed(const std::vector<std::string>& args, const feeder& stdin_feed,
                              const std::string& fifo_path = "", const feeder& fifo_feed = nullptr) {
    signal(SIGPIPE, SIG_IGN);  // a reader that stops early makes writes fail, not the test die
    scratch_dir out_dir;
    const std::string out_path = out_dir / "out", err_path = out_dir / "err";
    if (!fifo_path.empty() && mkfifo(fifo_path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo failed";
    int in_pipe[2];
    if (pipe(in_pipe) != 0) ADD_FAILURE() << "pipe failed";
    std::vector<std::string> argv_text = {IQM_EXECUTABLE};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Under AddressSanitizer, freed blocks wait in a quarantine before reuse; keep it small so
        // that peak memory reflects what iqm holds, not what the sanitizer holds back.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string asan_options =
            std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=4";
        setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
        dup2(in_pipe[0], STDIN_FILENO);
        close(in_pipe[0]);
        close(in_pipe[1]);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in_pipe[0]);
    std::atomic<bool> finished{false};
    std::thread fifo_writer;
    if (fifo_feed) {
        fifo_writer = std::thread([&] {
            // Opening for writing without a reader fails at once; retry until iqm opens it or ends.
            int fd = -1;
            while (fd < 0 && !finished) {
                fd = open(fifo_path.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (fd < 0) return;
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            fifo_feed(fd);
            close(fd);
        });
    }
    // The peak resident memory of iqm's own image. The kernel's per-process maximum (wait4's
    // ru_maxrss) also counts the pages this test process had when it forked, so it is read from
    // the child's memory map instead, once the child runs iqm, until it ends.
    std::atomic<long> peak_kb{0};
    std::thread rss_monitor([&] {
        const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
        while (!finished) {
            if (std::FILE* f = std::fopen(status_path.c_str(), "r")) {
                char line[256];
                bool is_iqm = false;
                while (std::fgets(line, sizeof line, f)) {
                    if (std::strncmp(line, "Name:", 5) == 0) is_iqm = std::strstr(line, "\tiqm\n") != nullptr;
                    long kb = 0;
                    if (is_iqm && std::sscanf(line, "VmHWM: %ld kB", &kb) == 1 && kb > peak_kb) peak_kb = kb;
                }
                std::fclose(f);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    if (stdin_feed) stdin_feed(in_pipe[1]);
    close(in_pipe[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    finished = true;
    rss_monitor.join();
    if (fifo_writer.joinable()) fifo_writer.join();
    fed_result r;
    if (WIFEXITED(status)) r.run.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.run.signal = WTERMSIG(status);
    r.run.out = slurp(out_path);
    r.run.err = slurp(err_path);
    r.max_rss_kb = peak_kb;
    return r;
}

}  // namespace iqm_test
