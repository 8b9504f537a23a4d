// The carving rules on arbitrary bytes: every validator, the frame-header tables, carved_length of
// every row (the volume being the input itself) and the ZIP end index against the literal rule.
// Nothing may crash, read out of bounds or disagree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "disk/byte_device.h"
#include "scanner/carving/carved_length.h"
#include "scanner/carving/fragments.h"
#include "scanner/carving/signatures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    for (const auto& row : bcx::FILE_SIGNATURES)
        if (row.validator) (void)row.validator(bytes);
    (void)bcx::is_mp3_frame_header(bytes);
    (void)bcx::zip_end_in_buffer(bytes);

    bcx::VolumeInfo v;
    v.id = "fuzz.img";
    v.is_read_only_scan_supported = true;
    const bcx::ScanSource source =
        bcx::make_scan_source(v, std::make_shared<bcx::MemoryDevice>(std::vector<uint8_t>(data, data + size)));
    // The first byte picks a start inside the input, the second how much of it is in memory.
    const uint64_t start = size ? data[0] % (size + 1) : 0;
    const uint64_t limit = size - start;
    const size_t in_memory = size > 1 ? std::min<size_t>(limit, data[1] * 16u) : limit;
    const auto window = bytes.subspan(start, in_memory);
    for (const auto& row : bcx::FILE_SIGNATURES) {
        const auto length = bcx::carved_length(source, start, window, row, limit);
        if (row.extension == "zip") {
            bcx::ZipEndIndex index(source, start, size);
            if (bcx::carved_length(source, start, window, row, limit, &index) != length) std::abort();
        }
    }
    // Two-segment carving over a bitmap made of the input's own bytes.
    bcx::AllocationBitmap bitmap{std::vector<uint8_t>(bytes.begin(), bytes.begin() + std::min<size_t>(size, 64)), 512, 0};
    (void)bcx::build_fragment_result(source, bitmap, bcx::FILE_SIGNATURES[0], start, 512, size);
    (void)bcx::build_fragment_result(source, bitmap, bcx::FILE_SIGNATURES[3], start, 512, size);
    return 0;
}
