// The protected credential store of the current user.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace talvero::platform {

// One secret under one fixed entry name, readable only by the current user.
// None of the operations throws; a store that cannot be reached behaves as an
// empty one and answers within a short time.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual std::optional<std::string> get() noexcept = 0;  // nullopt: no entry (or unreachable)
    virtual bool put(const std::string& secret) noexcept = 0;
    virtual bool remove() noexcept = 0;  // an absent entry is success
};

// The OS store (Secret Service on Linux, Credential Manager on Windows).
std::unique_ptr<CredentialStore> open_system_credential_store();

}  // namespace talvero::platform
