// The details line of an error dialog, for a failure that is not the network.
#pragma once

#include <exception>
#include <string>

namespace talvero {

// For a std::filesystem::filesystem_error or a std::system_error: which file (the
// paths the error carries, or its own text, which names the file) and, in plain
// English, whether it is in use by another program, access is denied, the disk is
// full or the path is too long; any other cause in the system's own words. Every
// other failure (a refusal, a network error) keeps its message text exactly. Never
// throws.
std::string failure_details(const std::exception& e) noexcept;

}  // namespace talvero
