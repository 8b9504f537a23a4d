// Opens an image file of any format as the device that serves its virtual content, following a
// differencing image to its parents.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/byte_device.h"
#include "images/image_format.h"
#include "images/image_util.h"
#include "records/errors.h"

namespace bcx {

// Parents above one image; deeper chains are refused (real chains are short, and a crafted one
// must not exhaust descriptors or stack).
inline constexpr size_t kMaxParentDepth = 16;

struct OpenedImage {
    std::shared_ptr<const ByteDevice> device;  // the virtual disk's bytes
    ImageFormat format = ImageFormat::RawImage;
    // What a child records to name this exact disk: a VHD's footer unique id, a VHDX's
    // DataWriteGuid; all zero for a raw image.
    Guid identity{};
};

// What a differencing image records about its parent.
struct ParentReference {
    std::string recorded_name;            // as the child stores it, for messages
    std::vector<std::string> candidates;  // paths to try, in order
    std::vector<Guid> accepted_identities;  // empty: accept any parent
};

// Splits a stored Windows path into the candidates to try: relative to the child's folder, as an
// absolute path, then its bare file name in the child's folder. Duplicates are dropped.
void add_parent_candidates(std::vector<std::string>& out, const std::string& child_path, std::string recorded,
                           bool relative);

class ImageOpener {
public:
    using FileOpener = std::function<Result<std::shared_ptr<const ByteDevice>, CoreError>(const std::string& path)>;

    // Reads real files, opened read-only.
    ImageOpener();
    // Reads whatever the given function opens (tests, fuzzing).
    explicit ImageOpener(FileOpener open_file);

    // The virtual content of the image at `path`: a raw file as it is, a fixed VHD without its
    // footer, the other kinds through their block maps.
    Result<OpenedImage, CoreError> open(const std::string& path);

    // The parent of the differencing image `child_path`: the first candidate that exists and
    // carries the expected identity, judged from the candidate's own footer or header before any
    // of its parents is opened. Refuses loops and chains deeper than kMaxParentDepth.
    Result<std::shared_ptr<const ByteDevice>, CoreError> open_parent(const std::string& child_path,
                                                                     const ParentReference& parent);

    // Every parent candidate that was opened, the ones passed over included: files a writer of
    // ours must leave alone while the image is read.
    const std::vector<std::string>& opened_parents() const { return m_opened_parents; }

private:
    // What one look at a parent candidate found: absent (neither set), not openable, or an image
    // of this identity.
    struct CandidateSeen {
        std::optional<Guid> identity;
        std::optional<CoreError> open_failure;
    };
    struct LookedAtCandidate {
        CandidateSeen seen;
        std::shared_ptr<const ByteDevice> file;  // the open file, when there is one
    };

    Result<OpenedImage, CoreError> open_file_as_image(const std::string& path, std::shared_ptr<const ByteDevice> file);
    Result<LookedAtCandidate, CoreError> look_at_candidate(const std::string& candidate);

    FileOpener m_open_file;
    std::vector<std::string> m_chain;  // images being opened, outermost first, in canonical form
    std::vector<std::string> m_opened_parents;
    // Every candidate looked at, by canonical form: each file is opened for its identity once.
    std::map<std::string, CandidateSeen> m_candidates;
};

}  // namespace bcx
