// O_EXCL decides "exists" at creation, so a file that appears between a check and the write is
// not overwritten either.
#include "output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace iqm {

// Creates folders and writes whole files, turning failed system calls into an output_error that
// begins with the path. The open flags alone decide between replacing and refusing a file, and
// write_output_file then loops until all bytes are out.
void ensure_directory(const std::string& dir) {
    if (mkdir(dir.c_str(), 0777) == 0) return;
    // Kept because the stat call below may change errno.
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw output_error(dir + ": cannot create folder: " +
                       (err == EEXIST ? std::string("exists and is not a folder") : std::strerror(err)));
}

void write_output_file(const std::string& path, const std::vector<std::uint8_t>& bytes, bool overwrite) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
    const int fd = open(path.c_str(), flags, 0666);
    if (fd < 0) {
        if (errno == EEXIST) throw output_error(path + ": exists; --force replaces it");
        throw output_error(path + ": cannot write: " + std::strerror(errno));
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        // A signal before any byte was written is no failure; the same range is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so EIO stands in. The code is saved before close can
            // change it.
            const int err = n < 0 ? errno : EIO;
            close(fd);
            throw output_error(path + ": cannot write: " + std::strerror(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only here.
    if (close(fd) != 0) throw output_error(path + ": cannot write: " + std::strerror(errno));
}

std::string join_path(const std::string& dir, const std::string& name) {
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace iqm
