// What the benchmarks that drive the back end as the page does share: a command call that ends the
// run on an error, and the quick scan's options.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/dispatcher.h"

namespace bcx::bench {

inline nlohmann::json call(AppState& state, std::string_view name, const nlohmann::json& args) {
    auto r = dispatch_command(state, name, args);
    if (!r.ok()) {
        std::fprintf(stderr, "%.*s failed: %s\n", static_cast<int>(name.size()), name.data(), r.error().c_str());
        std::exit(2);
    }
    return nlohmann::json::parse(r.value());
}

inline nlohmann::json quick_options() {
    return {{"metadata_scan", true},      {"raw_mft_scan", false},       {"signature_scan", false},
            {"max_mft_records", nullptr}, {"max_raw_mft_bytes", nullptr}, {"max_signature_bytes", nullptr},
            {"full_usn_scan", false}};
}

}  // namespace bcx::bench
