// A private X display for the window tests: Xvfb with openbox, started once per test binary.
#pragma once

#include <string>

namespace bcx::test {

// Empty when the display runs; otherwise why the window tests are skipped.
const std::string& display_skip_reason();

// The folder that stands for $HOME and the XDG folders of this test run.
const std::string& test_home();

}  // namespace bcx::test
