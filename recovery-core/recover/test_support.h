// Tests only: private temporary folders, in-memory volumes reachable by id, and file helpers.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "disk/attached_images.h"
#include "disk/byte_device.h"
#include "records/records.h"
#include "tests/support/temp_folder.h"

namespace bcx::testing {

class TempDir {
public:
    const std::string& path() const { return m_path; }
    // Joins with a single slash and no normalisation: a folder at /tmp/x with "a/b.bin" gives
    // "/tmp/x/a/b.bin".
    std::string operator/(const std::string& rel) const { return m_path + "/" + rel; }

private:
    TempFolder m_folder{"bcx-recover"};
    // Set from m_folder, which works only because m_folder is declared first and so is constructed
    // first; reordering the two members would read an unconstructed folder.
    std::string m_path = m_folder.str();
};

// Truncates any existing file. A failed stream check marks the test failed but returns only from
// this helper, so the calling test keeps running unless it checks for a fatal failure itself.
inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// Empty only when the file cannot be opened; an existing empty file gives an empty vector, not
// nullopt.
inline std::optional<std::vector<uint8_t>> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
inline bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

inline std::vector<uint8_t> bytes_of(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Same form as finish_sha256 (lower-case hex, high nibble first; a byte 0xA5 gives "a5"), so test
// results compare directly with its output.
inline std::string sha256_hex(const std::vector<uint8_t>& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned i = 0; i < len; ++i) {
        hex.push_back(kHex[md[i] >> 4]);
        hex.push_back(kHex[md[i] & 15]);
    }
    return hex;
}

// A device reachable by a volume id through the attached-image registry, so that code which opens
// the volume itself reads these bytes. Released when the object goes.
class RegisteredVolume {
public:
    explicit RegisteredVolume(std::shared_ptr<const ByteDevice> device, std::string mount_point = {}) {
        static std::atomic<int> counter{0};
        // The process id and an atomic counter make each id distinct across concurrent test
        // processes and across objects made on several threads in one process.
        m_volume.id = "mem-volume-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        m_volume.fs_type = "NTFS";
        m_volume.mount_point = std::move(mount_point);
        m_volume.is_read_only_scan_supported = true;
        register_attached_image(m_volume.id, std::move(device));
    }
    // Copies are deleted so the registration is released exactly once, by the object that made it.
    ~RegisteredVolume() { release_disk_image(m_volume.id); }
    RegisteredVolume(const RegisteredVolume&) = delete;
    RegisteredVolume& operator=(const RegisteredVolume&) = delete;

    const VolumeInfo& volume() const { return m_volume; }
    // Every report carries the fixed id "scan-1" and this object's volume; only the results vary.
    ScanReport report(std::vector<RecoverableFile> results) const {
        ScanReport r;
        r.id = "scan-1";
        r.volume = m_volume;
        r.results = std::move(results);
        return r;
    }

private:
    VolumeInfo m_volume;
};

// Records the offset and length of every read, to show what was (and was not) read.
class CountingDevice : public ByteDevice {
public:
    struct Read {
        uint64_t offset;
        uint64_t length;
        bool operator==(const Read&) const = default;
    };
    explicit CountingDevice(std::shared_ptr<const ByteDevice> inner) : m_inner(std::move(inner)) {}
    Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
        {
            // Recorded before forwarding, under the lock, so a read that fails or runs beside
            // others is still listed.
            std::lock_guard lock(m_mutex);
            m_reads.push_back({offset, out.size()});
        }
        return m_inner->read_exact(offset, out);
    }
    std::optional<uint64_t> size_bytes() const override { return m_inner->size_bytes(); }
    // In the order they began; reads running at once may begin in either order.
    std::vector<Read> reads() const {
        std::lock_guard lock(m_mutex);
        return m_reads;
    }

private:
    std::shared_ptr<const ByteDevice> m_inner;
    mutable std::mutex m_mutex;
    // Mutable because read_exact and reads are const, yet each read appends here.
    mutable std::vector<Read> m_reads;
};

// Bytes whose value differs between neighbouring offsets and between 256-byte pages, never all
// one value over any stretch, so a misplaced copy shows.
inline std::vector<uint8_t> pattern(size_t n, uint8_t salt = 0) {
    std::vector<uint8_t> v(n);
    // With salt 0, offset 0 gives 1, offset 1 gives 2, and offset 256 gives (256 ^ 1) + 1 = 258,
    // which wraps to 2; the salt shifts every byte, so two salts give different data.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i ^ (i >> 8) ^ (i >> 16)) + salt + 1);
    return v;
}

// Needs offset + length <= v.size(); the iterators are not checked.
inline std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t offset, size_t length) {
    return std::vector<uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(offset),
                                v.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline DataRun run_at(uint64_t vcn, uint64_t clusters, uint64_t byte_offset, uint64_t byte_len) {
    return DataRun{vcn, std::nullopt, clusters, byte_offset, byte_len};
}
// Differs from run_at only in passing no byte offset, which is how a run with no stored data is
// described.
inline DataRun sparse_run(uint64_t vcn, uint64_t clusters, uint64_t byte_len) {
    return DataRun{vcn, std::nullopt, clusters, std::nullopt, byte_len};
}

// Fills fixed values for the rest: path "\docs\" plus the name, a deleted state, excellent
// quality, and discovery through the MFT.
inline RecoverableFile result(std::string id, std::string name, uint64_t size) {
    RecoverableFile f;
    f.id = std::move(id);
    f.name = std::move(name);
    f.path = "\\docs\\" + f.name;
    f.size = size;
    f.state = FileState::Deleted;
    f.quality = RecoveryQuality::Excellent;
    f.source = DiscoverySource::Mft;
    return f;
}

}  // namespace bcx::testing
