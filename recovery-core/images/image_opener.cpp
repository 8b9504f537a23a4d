#include "images/image_opener.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "images/capped_device.h"
#include "images/image_internal.h"
#include "images/vhd_reader.h"
#include "images/vhdx_reader.h"

namespace bcx {

namespace {

std::string canonical_form(const std::string& path) {
    std::error_code ec;
    auto p = std::filesystem::weakly_canonical(path, ec);
    return ec ? std::filesystem::path(path).lexically_normal().string() : p.string();
}

bool is_absent(const CoreError& e) {
    return e.is_io() && e.io.os_code &&
           (*e.io.os_code == ENOENT || *e.io.os_code == ENOTDIR || *e.io.os_code == EISDIR);
}

// Keeps the chain of images being opened, for loop detection, for the length of one open.
class ChainEntry {
public:
    ChainEntry(std::vector<std::string>& chain, std::string canonical) : m_chain(chain) {
        m_chain.push_back(std::move(canonical));
    }
    ~ChainEntry() { m_chain.pop_back(); }
    ChainEntry(const ChainEntry&) = delete;
    ChainEntry& operator=(const ChainEntry&) = delete;

private:
    std::vector<std::string>& m_chain;
};

// The unique id in a fixed VHD's footer; a fixed disk has no sparse header, and its footer is
// read as the sniffer found it.
Result<Guid, CoreError> fixed_vhd_identity(const ByteDevice& file, uint64_t data_size) {
    std::vector<uint8_t> footer(512);
    BCX_TRY_VOID(file.read_exact(data_size, footer));
    Guid id{};
    std::copy_n(footer.begin() + 68, id.size(), id.begin());  // unique id
    return id;
}

// What a child records to name the disk in `file`, from the file's own footer or header: none of
// its parents is opened, so a candidate of the wrong identity costs one small read.
Result<Guid, CoreError> read_own_identity(const ByteDevice& file, const std::string& path) {
    BCX_TRY(auto sniffed, sniff_image_device(file));
    switch (sniffed.format) {
        case ImageFormat::RawImage:
            return Guid{};
        case ImageFormat::FixedVhd:
            return fixed_vhd_identity(file, sniffed.vhd_data_size.value_or(0));
        case ImageFormat::DynamicVhd:
        case ImageFormat::DifferencingVhd: {
            BCX_TRY(auto footer, read_vhd_footer(file, path));
            return footer.unique_id;
        }
        case ImageFormat::Vhdx: {
            BCX_TRY(auto header, read_vhdx_current_header(file, path));
            return header.data_write_guid;
        }
    }
    return err(CoreError::message("unknown image format"));
}

}  // namespace

void add_parent_candidates(std::vector<std::string>& out, const std::string& child_path, std::string recorded,
                           bool relative) {
    std::replace(recorded.begin(), recorded.end(), '\\', '/');
    if (recorded.starts_with("//?/")) recorded.erase(0, 4);  // Win32 long-path prefix
    while (recorded.starts_with("./")) recorded.erase(0, 2);
    if (recorded.empty()) return;

    const size_t slash = child_path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : child_path.substr(0, slash == 0 ? 1 : slash);
    auto in_folder = [&](const std::string& name) {
        if (folder.empty()) return name;
        return folder.back() == '/' ? folder + name : folder + "/" + name;
    };
    auto add = [&](std::string p) {
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
    };

    // "C:/dir/disk.vhd" means nothing here; only its file name can still be found.
    const bool drive_path = recorded.size() >= 2 && recorded[1] == ':';
    if (recorded.front() == '/') add(recorded);
    else if (relative && !drive_path) add(in_folder(recorded));

    const std::string name = recorded.substr(recorded.rfind('/') == std::string::npos ? (drive_path ? 2 : 0)
                                                                                      : recorded.rfind('/') + 1);
    if (!name.empty() && name != "." && name != "..") add(in_folder(name));
}

ImageOpener::ImageOpener() : m_open_file(open_image_backing_file) {}

ImageOpener::ImageOpener(FileOpener open_file) : m_open_file(std::move(open_file)) {}

Result<OpenedImage, CoreError> ImageOpener::open(const std::string& path) {
    BCX_TRY(auto file, m_open_file(path));
    return open_file_as_image(path, std::move(file));
}

Result<OpenedImage, CoreError> ImageOpener::open_file_as_image(const std::string& path,
                                                               std::shared_ptr<const ByteDevice> file) {
    ChainEntry entry(m_chain, canonical_form(path));
    BCX_TRY(auto sniffed, sniff_image_device(*file));
    OpenedImage out;
    out.format = sniffed.format;
    switch (sniffed.format) {
        case ImageFormat::RawImage:
            out.device = std::move(file);
            return out;
        case ImageFormat::FixedVhd: {
            const uint64_t data_size = sniffed.vhd_data_size.value_or(0);
            BCX_TRY(out.identity, fixed_vhd_identity(*file, data_size));
            out.device = std::make_shared<CappedDevice>(std::move(file), data_size);
            return out;
        }
        case ImageFormat::DynamicVhd:
        case ImageFormat::DifferencingVhd: {
            BCX_TRY(auto reader, VhdReader::open(std::move(file), path, *this));
            out.identity = reader->footer().unique_id;
            out.device = std::move(reader);
            return out;
        }
        case ImageFormat::Vhdx: {
            BCX_TRY(auto reader, VhdxReader::open(std::move(file), path, *this));
            out.identity = reader->header().data_write_guid;
            out.device = std::move(reader);
            return out;
        }
    }
    return err(CoreError::message("unknown image format"));
}

Result<std::shared_ptr<const ByteDevice>, CoreError> ImageOpener::open_parent(const std::string& child_path,
                                                                              const ParentReference& parent) {
    if (m_chain.size() > kMaxParentDepth)
        return err(CoreError::message(fmt::format(
            "The differencing image \"{}\" is more than {} parent disks deep in its chain; the chain may loop",
            child_path, kMaxParentDepth)));

    bool loops = false;
    std::optional<CoreError> open_failure;
    std::optional<std::string> other_disk;
    const auto& accepted = parent.accepted_identities;
    for (const auto& candidate : parent.candidates) {
        const std::string canonical = canonical_form(candidate);
        if (std::find(m_chain.begin(), m_chain.end(), canonical) != m_chain.end()) {
            loops = true;
            continue;
        }
        // Only the candidate that carries the right identity is followed to its own parents, so
        // a set of look-alike files costs one look at each, not one open per path through them.
        std::shared_ptr<const ByteDevice> file;
        auto known = m_candidates.find(canonical);
        if (known == m_candidates.end()) {
            BCX_TRY(auto looked, look_at_candidate(candidate));
            file = std::move(looked.file);
            known = m_candidates.emplace(canonical, std::move(looked.seen)).first;
        }
        const CandidateSeen& seen = known->second;
        if (seen.open_failure) {
            if (!open_failure) open_failure = *seen.open_failure;
            continue;
        }
        if (!seen.identity) continue;  // absent
        if (!accepted.empty() && std::find(accepted.begin(), accepted.end(), *seen.identity) == accepted.end()) {
            if (!other_disk) other_disk = candidate;
            continue;
        }
        if (!file) {  // looked at before, for another child, and let go
            BCX_TRY(file, m_open_file(candidate));
        }
        // The parent that is there but damaged is reported as such, not passed over.
        BCX_TRY(auto opened, open_file_as_image(candidate, std::move(file)));
        return std::move(opened.device);
    }
    if (other_disk)
        return err(CoreError::message(fmt::format(
            "The differencing image \"{}\" needs its parent disk file {}, but {} is a different disk (its identifier does "
            "not match)",
            child_path, parent.recorded_name, *other_disk)));
    if (open_failure) return err(std::move(*open_failure));
    if (loops)
        return err(CoreError::message(fmt::format(
            "The differencing image \"{}\" names itself or one of its own children as its parent", child_path)));
    return err(CoreError::message(fmt::format("The differencing image \"{}\" needs its parent disk file {}, which was not found",
                                              child_path, parent.recorded_name)));
}

Result<ImageOpener::LookedAtCandidate, CoreError> ImageOpener::look_at_candidate(const std::string& candidate) {
    LookedAtCandidate out;
    auto file = m_open_file(candidate);
    if (!file.ok()) {
        if (!is_absent(file.error())) out.seen.open_failure = std::move(file).error();
        return out;
    }
    m_opened_parents.push_back(candidate);
    out.file = std::move(file).value();
    // A candidate whose own footer or header is damaged is reported, not passed over.
    BCX_TRY(out.seen.identity, read_own_identity(*out.file, candidate));
    return out;
}

}  // namespace bcx
