// Typed failures that callers must tell apart.
#pragma once

#include <stdexcept>
#include <string>

namespace talvero {

// An integrity refusal; its message is Romanian and reaches the security log and
// the error dialog unchanged. A kind of the general runtime error, so a handler for
// general failures also catches it.
class UpdateRejected : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file the application start needs is missing; the message names it.
class FileNotFound : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace talvero
