// The first `size` bytes of another device: a fixed VHD without its trailing footer.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "disk/byte_device.h"

namespace bcx {

class CappedDevice final : public ByteDevice {
public:
    CappedDevice(std::shared_ptr<const ByteDevice> inner, uint64_t size) : m_inner(std::move(inner)), m_size(size) {}

    Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
        // Compares against the room that is left instead of adding, so a huge offset cannot wrap.
        // With size 100, offset 99 and two bytes, 2 > 1 is a short read.
        if (offset > m_size || out.size() > m_size - offset) return err(short_read_error());
        return m_inner->read_exact(offset, out);
    }
    std::optional<uint64_t> size_bytes() const override { return m_size; }
    uint32_t logical_sector_size() const override { return m_inner->logical_sector_size(); }
    std::optional<uint64_t> next_data_offset(uint64_t offset) const override {
        auto next = m_inner->next_data_offset(offset);
        // Data at or past the cap, such as the footer, counts as none.
        if (next && *next >= m_size) return std::nullopt;
        return next;
    }

private:
    std::shared_ptr<const ByteDevice> m_inner;
    uint64_t m_size;
};

}  // namespace bcx
