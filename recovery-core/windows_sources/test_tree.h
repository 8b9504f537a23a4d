// Tests only: a folder that stands in for a mounted Windows volume, and shortcut files built in code.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace bcx::testing {

class MountTree {
public:
    std::string root() const { return m_root.string(); }
    // Writes `bytes` at the relative path, creating folders.
    std::string write(const std::string& rel, const std::vector<uint8_t>& bytes) const {
        const auto p = m_root / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
        return p.string();
    }
    std::string write(const std::string& rel, const std::string& text) const {
        return write(rel, std::vector<uint8_t>(text.begin(), text.end()));
    }
    std::string link(const std::string& rel, const std::string& target) const {
        const auto p = m_root / rel;
        std::filesystem::create_directories(p.parent_path());
        std::filesystem::create_symlink(target, p);
        return p.string();
    }

private:
    TempFolder m_folder{"bcx-mount"};
    std::filesystem::path m_root = m_folder.path();
};

// A shell link as Windows writes it: header, LinkInfo with the ANSI local base path, then the
// relative path and working folder as counted UTF-16 strings (which the path-string scan skips).
inline std::vector<uint8_t> make_shortcut(const std::string& local_base_path, const std::string& working_dir) {
    std::vector<uint8_t> b;
    auto le16 = [&](uint32_t v) { b.push_back(v & 0xFF); b.push_back((v >> 8) & 0xFF); };
    auto le32 = [&](uint32_t v) { le16(v & 0xFFFF); le16(v >> 16); };
    auto utf16 = [&](const std::string& s) {
        le16(static_cast<uint32_t>(s.size()));
        for (char c : s) le16(static_cast<uint8_t>(c));
    };
    le32(0x4C);  // header size
    const uint8_t clsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
    b.insert(b.end(), clsid, clsid + 16);
    le32(0x02 | 0x08 | 0x10 | 0x80);  // HasLinkInfo, HasRelativePath, HasWorkingDir, IsUnicode
    le32(0x20);                       // file attributes: archive
    b.resize(0x4C, 0);                // times, size, icon, show command, hot key, reserved
    // LinkInfo: header of 0x1C bytes, a VolumeID of 0x11 bytes, the base path, an empty suffix.
    const uint32_t volume_id_size = 0x11;
    const uint32_t base_offset = 0x1C + volume_id_size;
    const uint32_t suffix_offset = base_offset + static_cast<uint32_t>(local_base_path.size()) + 1;
    le32(suffix_offset + 1);  // LinkInfo size
    le32(0x1C);
    le32(1);  // VolumeIDAndLocalBasePath
    le32(0x1C);
    le32(base_offset);
    le32(0);
    le32(suffix_offset);
    le32(volume_id_size);
    le32(3);           // fixed drive
    le32(0x1234ABCD);  // serial
    le32(0x10);        // label offset
    b.push_back(0);    // empty label
    b.insert(b.end(), local_base_path.begin(), local_base_path.end());
    b.push_back(0);
    b.push_back(0);  // common path suffix
    utf16("..\\..\\" + local_base_path.substr(local_base_path.rfind('\\') + 1));
    utf16(working_dir);
    le32(0);  // no extra data
    return b;
}

}  // namespace bcx::testing
