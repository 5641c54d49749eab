// fcntl(F_GETFD) tells a closed descriptor (EBADF) from an open one; open() takes the lowest free
// number, so the descriptors are filled in order.
#include "standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace iqm {

namespace {
bool input_closed = false;
}

void guard_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int got = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (got >= 0 && got != fd) {
            ::dup2(got, fd);
            ::close(got);
        }
        if (fd == 0) input_closed = true;
    }
}

bool standard_input_closed() { return input_closed; }

}  // namespace iqm
