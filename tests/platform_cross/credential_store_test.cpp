// The Credential Manager store, against the Credential Manager that Wine provides
// (its vault lives in the test's own Wine prefix).
#include "platform/credential_store.h"

#include "platform/windows/windows_api.h"

#include <wincred.h>

#include <gtest/gtest.h>

namespace talvero::test {
namespace {

// Whether this system's Credential Manager stores anything at all; asked with
// an entry of the test's own, so the answer does not rest on the code under test.
bool credential_manager_works() {
    wchar_t target[] = L"Talvero/test-probe";
    char blob[] = "probe";
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target;
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    cred.CredentialBlobSize = sizeof blob - 1;
    cred.CredentialBlob = reinterpret_cast<BYTE*>(blob);
    if (!CredWriteW(&cred, 0)) return false;
    CredDeleteW(target, CRED_TYPE_GENERIC, 0);
    return true;
}

class CredentialManager : public ::testing::Test {
protected:
    void SetUp() override {
        if (!credential_manager_works())
            GTEST_SKIP() << "CredWriteW fails here (error " << GetLastError()
                         << "): this system has no working Credential Manager";
        store = platform::open_system_credential_store();
        ASSERT_TRUE(store->remove());
    }
    void TearDown() override {
        if (store) store->remove();
    }
    std::unique_ptr<platform::CredentialStore> store;
};

TEST_F(CredentialManager, RoundTripReplaceAndDelete) {
    const std::string secrets[] = {
        "AMf-vBx3_refresh.token-0123456789",
        "non-ASCII \xc8\x98tefan \xe2\x82\xac",
        std::string(CRED_MAX_CREDENTIAL_BLOB_SIZE, 'x'),
    };
    EXPECT_EQ(store->get(), std::nullopt);
    for (const auto& secret : secrets) {
        ASSERT_TRUE(store->put(secret));
        EXPECT_EQ(store->get(), secret);
    }
    EXPECT_TRUE(store->remove());
    EXPECT_EQ(store->get(), std::nullopt);
    EXPECT_TRUE(store->remove()) << "an absent entry is success";
}

TEST_F(CredentialManager, StoresOneGenericCredentialOfUtf8Bytes) {
    const std::string secret = "token \xc8\x99\xc8\x9b";
    ASSERT_TRUE(store->put(secret));
    CREDENTIALW* raw = nullptr;
    ASSERT_TRUE(CredReadW(L"Talvero/refresh_token", CRED_TYPE_GENERIC, 0, &raw)) << GetLastError();
    EXPECT_EQ(raw->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
    EXPECT_EQ(raw->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(raw->CredentialBlob), raw->CredentialBlobSize),
        secret);
    CredFree(raw);
}

TEST_F(CredentialManager, SecretBeyondTheBlobLimitIsRefusedAndTheEntryKept) {
    ASSERT_TRUE(store->put("kept"));
    EXPECT_FALSE(store->put(std::string(CRED_MAX_CREDENTIAL_BLOB_SIZE + 1, 'x')));
    EXPECT_EQ(store->get(), "kept");
}

}  // namespace
}  // namespace talvero::test
