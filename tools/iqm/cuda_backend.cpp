// The --backend cuda hook: the real library, its revision and device query, then a plain refusal.
#include "cuda_backend.h"

#include "iq.h"

namespace iqm {

std::unique_ptr<metric_backend> open_cuda_backend(const library_search& search, std::string* notes) {
    std::unique_ptr<shared_library> lib = open_library("libiq_cuda.so", search);
    if (!lib) {
        throw library_error("--backend cuda: libiq_cuda.so not found (looked in " + describe_search(search) +
                            ")");
    }
    const int revision = lib->bind<int()>("iq_cuda_abi_version")();
    if (revision != IQ_ABI_VERSION) {
        throw library_error(lib->path() + ": interface revision " + std::to_string(revision) +
                            ", iqm needs " + std::to_string(IQ_ABI_VERSION));
    }
    auto device_count = lib->bind<iq_status(int*)>("iq_cuda_device_count");
    auto error_string = lib->bind<const char*(int)>("iq_cuda_error_string");
    int devices = 0;
    const iq_status status = device_count(&devices);
    if (status != IQ_OK || devices < 1) {
        const std::string why =
            status != IQ_OK ? std::string(" (") + error_string(status) + ")" : std::string();
        throw library_error("--backend cuda: no CUDA device" + why + "; use --backend auto");
    }
    if (notes) *notes += lib->path() + ": " + std::to_string(devices) + " CUDA device(s)\n";
    // The GPU operations take device pointers; this host has no device allocation or copies yet,
    // which is the one piece missing before a cuda backend can implement metric_backend.
    throw library_error(
        "--backend cuda: " + std::to_string(devices) +
        " CUDA device(s) found, but iqm cannot hand images to the GPU yet; use --backend auto");
}

}  // namespace iqm
