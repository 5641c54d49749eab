// libFuzzer target: iqm's PNG reader on arbitrary bytes. A rejection is a
// decode_error; anything else (a crash, a sanitizer report, an inconsistent image, another
// exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "png_codec.h"
#include "reader_fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    try {
        iqm_fuzz::check_image(iqm::decode_png(bytes));
    } catch (const iqm::decode_error&) {
    }
    return 0;
}
