// A credential store that lives in memory, for tests that want the launcher's
// store without the system's.
#pragma once

#include "platform/credential_store.h"

#include <memory>

namespace talvero::platform {

std::unique_ptr<CredentialStore> make_memory_credential_store();

}  // namespace talvero::platform
