// Shared helpers of this directory's tests: in-memory files for the opener, and read checks.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "disk/byte_device.h"
#include "images/image_opener.h"

namespace bcx::testing {

// Files an ImageOpener sees, by exact path; any other path does not exist.
struct MemoryFiles {
    std::map<std::string, std::vector<uint8_t>> files;
    std::vector<std::string> opened;  // paths asked for, in order

    ImageOpener opener() {
        return ImageOpener([this](const std::string& path) -> Result<std::shared_ptr<const ByteDevice>, CoreError> {
            opened.push_back(path);
            auto it = files.find(path);
            if (it == files.end()) return err(CoreError::from_errno(ENOENT));
            return std::shared_ptr<const ByteDevice>(std::make_shared<MemoryDevice>(it->second));
        });
    }
};

inline std::string error_text(const CoreError& e) { return core_error_display(e); }

// Every byte of the device equals `expected`: one whole read, then seeded random reads of any
// offset and length (most crossing block boundaries), then the end of the device.
inline void expect_reads_match(const ByteDevice& dev, const std::vector<uint8_t>& expected, uint32_t seed = 7) {
    ASSERT_EQ(dev.size_bytes(), expected.size());
    std::vector<uint8_t> all(expected.size());
    ASSERT_TRUE(dev.read_exact(0, all).ok());
    ASSERT_TRUE(all == expected) << "whole-device read differs";

    std::mt19937_64 rng(seed);
    for (int i = 0; i < 300; ++i) {
        const uint64_t off = rng() % expected.size();
        const uint64_t len = std::min<uint64_t>(rng() % (300 * 1024) + 1, expected.size() - off);
        std::vector<uint8_t> got(len);
        auto r = dev.read_exact(off, got);
        ASSERT_TRUE(r.ok()) << "offset " << off << " length " << len << ": " << error_text(r.error());
        ASSERT_TRUE(std::equal(got.begin(), got.end(), expected.begin() + static_cast<std::ptrdiff_t>(off)))
            << "offset " << off << " length " << len;
    }
    std::vector<uint8_t> tail(1);
    EXPECT_TRUE(dev.read_exact(expected.size() - 1, tail).ok());
    EXPECT_EQ(tail[0], expected.back());
    std::vector<uint8_t> none;
    EXPECT_TRUE(dev.read_exact(expected.size(), none).ok());
    auto past = dev.read_exact(expected.size() - 1, std::span<uint8_t>(all.data(), 2));
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error(), short_read_error());
    EXPECT_FALSE(dev.read_exact(UINT64_MAX, tail).ok());
}

}  // namespace bcx::testing
