#include "scanner/scan_driver.h"

namespace bcx {

// Passes are registered here as their file systems and sources are built.
ScanPasses default_scan_passes() {
    ScanPasses passes;
    return passes;
}

}  // namespace bcx
