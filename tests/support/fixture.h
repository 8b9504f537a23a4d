// Committed test images: tests/fixtures/<path>.gz, inflated in memory or into a temporary file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bcx::testing {

// Absolute path of a file under tests/fixtures/.
std::string fixture_path(const std::string& relative);
// The bytes of tests/fixtures/<relative> (inflated when the name ends in ".gz"); aborts the test
// binary with a message when the file is missing.
std::vector<uint8_t> load_fixture(const std::string& relative);
// Reads a whole text file under tests/fixtures/ (manifests).
std::string load_fixture_text(const std::string& relative);
// Inflates a fixture into a fresh private temporary file and returns its path; the file is removed
// when the process exits.
std::string fixture_to_temp_file(const std::string& relative);

}  // namespace bcx::testing
