#include "content/content_samples.h"
#include "scanner/scan_driver.h"

namespace bcx {

// Passes are registered here as their file systems and sources are built.
ScanPasses default_scan_passes() {
    ScanPasses passes;
    passes.content_samples = [](const ScanSource& source, std::vector<RecoverableFile>& rows) {
        check_content_samples(source, rows);
    };
    return passes;
}

}  // namespace bcx
