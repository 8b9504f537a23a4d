// Tests only: a private temporary file holding given bytes, removed when the object goes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace bcx::testing {

class TempFile {
public:
    explicit TempFile(const std::vector<uint8_t>& bytes) {
        const char* dir = std::getenv("TMPDIR");
        m_path = std::string(dir && *dir ? dir : "/tmp") + "/bcx-disk-XXXXXX";
        int fd = ::mkstemp(m_path.data());
        EXPECT_GE(fd, 0) << "mkstemp failed";
        if (fd < 0) return;
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        EXPECT_EQ(done, bytes.size());
        ::close(fd);
    }
    ~TempFile() { ::unlink(m_path.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Bytes whose value differs between neighbouring offsets and between 256-byte pages.
inline std::vector<uint8_t> pattern_bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i ^ (i >> 8) ^ (i >> 16));
    return v;
}

}  // namespace bcx::testing
