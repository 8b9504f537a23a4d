// The user's own folders, as the program finds them wherever it needs one.
#pragma once

#include <optional>
#include <string>

namespace bcx {

// $HOME when it is an absolute path, else the password entry's home; nothing without either.
std::optional<std::string> user_home_folder();

}  // namespace bcx
