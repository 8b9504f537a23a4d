// Session files are read from disk and may be damaged: the reader must fail cleanly, and whatever it
// accepts must write back and read again to the same report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/json_read.h"
#include "records/json_value.h"
#include "records/json_write.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto report = bcx::from_json_text<bcx::ScanReport>(text);
    if (report.ok()) {
        auto again = bcx::from_json_text<bcx::ScanReport>(bcx::to_compact_json(*report));
        if (!again.ok() || !(*again == *report)) std::abort();
        auto pretty = bcx::from_json_text<bcx::ScanReport>(bcx::to_pretty_json(*report));
        if (!pretty.ok() || !(*pretty == *report)) std::abort();
    }
    (void)bcx::from_json_text<bcx::VolumeInfo>(text);
    (void)bcx::from_json_value_text<bcx::ResultPageFilter>(text);
    return 0;
}
