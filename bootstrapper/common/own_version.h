// The launcher's own version, the build setting TALVERO_VERSION as four numbers
// ("1.0.0.0"). It lives in one small translation unit of its own, so that a second
// launcher of another version links from the same objects and that unit alone
// compiled again (the tests' older build).
#pragma once

#include <string_view>

namespace talvero {

std::string_view own_version() noexcept;

}  // namespace talvero
