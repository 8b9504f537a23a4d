// VHD and VHDX readers on arbitrary bytes held in memory. The first byte picks whether the
// checksums are made right before parsing (so that the fuzzer reaches the tables behind them);
// every path a differencing image names opens the same bytes, which exercises the parent chain
// and its loop and depth limits. Opening and reading must fail cleanly, never crash or hang.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "images/image_opener.h"
#include "images/image_util.h"
#include "images/vhd_reader.h"
#include "images/vhdx_reader.h"

namespace {

void put32(std::vector<uint8_t>& b, size_t off, uint32_t v, bool big) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(big ? v >> (24 - 8 * i) : v >> (8 * i));
}

void fix_vhd_checksums(std::vector<uint8_t>& b) {
    if (b.size() < 512) return;
    for (size_t at : {size_t{0}, b.size() - 512}) {
        put32(b, at + 64, 0, true);
        put32(b, at + 64, bcx::vhd_checksum(std::span(b).subspan(at, 512), 64), true);
    }
    uint64_t header = 0;
    for (int i = 0; i < 8; ++i) header = header << 8 | b[b.size() - 512 + 16 + i];
    if (header <= b.size() && b.size() - header >= 1024) {
        put32(b, header + 36, 0, true);
        put32(b, header + 36, bcx::vhd_checksum(std::span(b).subspan(header, 1024), 36), true);
    }
}

void fix_vhdx_checksums(std::vector<uint8_t>& b) {
    for (size_t at : {64 * 1024, 128 * 1024})
        if (b.size() >= at + 4096) put32(b, at + 4, bcx::crc32c_with_zero_field(std::span(b).subspan(at, 4096), 4), false);
    for (size_t at : {192 * 1024, 256 * 1024})
        if (b.size() >= at + 65536)
            put32(b, at + 4, bcx::crc32c_with_zero_field(std::span(b).subspan(at, 65536), 4), false);
}

void read_some(const bcx::ByteDevice& dev, uint64_t seed) {
    const uint64_t size = dev.size_bytes().value_or(0);
    std::vector<uint8_t> buf(64 * 1024);
    for (uint64_t off : {uint64_t{0}, size / 3, size / 2 + seed, size > 4096 ? size - 4096 : 0}) {
        const size_t len = static_cast<size_t>((seed * 977 + off) % buf.size() + 1);
        (void)dev.read_exact(off, std::span(buf.data(), len));
    }
    (void)dev.read_exact(size, std::span(buf.data(), 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    std::vector<uint8_t> bytes(data + 1, data + size);
    if (mode & 1) fix_vhd_checksums(bytes);
    if (mode & 2) fix_vhdx_checksums(bytes);
    auto file = std::make_shared<bcx::MemoryDevice>(bytes);

    bcx::ImageOpener opener([file](const std::string&) -> bcx::Result<std::shared_ptr<const bcx::ByteDevice>, bcx::CoreError> {
        return std::shared_ptr<const bcx::ByteDevice>(file);
    });
    if (auto vhd = bcx::VhdReader::open(file, "/fuzz/image.vhd", opener); vhd.ok()) read_some(**vhd, mode);
    if (auto vhdx = bcx::VhdxReader::open(file, "/fuzz/image.vhdx", opener); vhdx.ok()) read_some(**vhdx, mode);
    if (auto any = opener.open("/fuzz/any"); any.ok()) read_some(*any->device, mode);
    return 0;
}
