// libFuzzer target: iqm's binary PGM/PPM reader on arbitrary bytes. A rejection is a
// decode_error; anything else (a crash, a sanitizer report, an inconsistent image, another
// exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pnm_reader.h"
#include "reader_fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    // The reader is reached through the format check, which guarantees "P" and a digit.
    if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] < '1' || bytes[1] > '7') return 0;
    try {
        iqm_fuzz::check_image(iqm::decode_pnm(bytes));
    } catch (const iqm::decode_error&) {
    }
    return 0;
}
