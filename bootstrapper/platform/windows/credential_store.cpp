// Windows: the credential store over the Credential Manager. One generic
// credential under a fixed target name in the current user's vault, which the
// system protects for that user alone; CRED_PERSIST_LOCAL_MACHINE keeps it on
// this machine instead of roaming with the profile. The secret is stored as its
// UTF-8 bytes and never leaves this file except as the value get() returns.
#include "platform/credential_store.h"

#include "platform/windows/windows_api.h"

#include <wincred.h>

namespace talvero::platform {

namespace {

wchar_t TARGET_NAME[] = L"Talvero/refresh_token";
wchar_t USER_NAME[] = L"Talvero";

struct CredFreeDeleter {
    void operator()(CREDENTIALW* c) const noexcept {
        if (c->CredentialBlob) SecureZeroMemory(c->CredentialBlob, c->CredentialBlobSize);
        CredFree(c);
    }
};

class CredentialManagerStore final : public CredentialStore {
public:
    std::optional<std::string> get() noexcept override {
        try {
            CREDENTIALW* raw = nullptr;
            if (!CredReadW(TARGET_NAME, CRED_TYPE_GENERIC, 0, &raw)) return std::nullopt;
            std::unique_ptr<CREDENTIALW, CredFreeDeleter> cred(raw);
            return std::string(reinterpret_cast<const char*>(cred->CredentialBlob),
                               cred->CredentialBlobSize);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    bool put(const std::string& secret) noexcept override {
        // The system's bound for a blob; a longer secret is refused whole, and the
        // entry keeps what it held.
        if (secret.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE) return false;
        CREDENTIALW cred{};
        cred.Type = CRED_TYPE_GENERIC;
        cred.TargetName = TARGET_NAME;
        cred.UserName = USER_NAME;
        cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
        cred.CredentialBlobSize = static_cast<DWORD>(secret.size());
        // CredWriteW only reads the blob.
        cred.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()));
        return CredWriteW(&cred, 0) != FALSE;
    }

    bool remove() noexcept override {
        if (CredDeleteW(TARGET_NAME, CRED_TYPE_GENERIC, 0)) return true;
        return GetLastError() == ERROR_NOT_FOUND;
    }
};

}  // namespace

std::unique_ptr<CredentialStore> open_system_credential_store() {
    return std::make_unique<CredentialManagerStore>();
}

}  // namespace talvero::platform
