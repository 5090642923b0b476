// The local identity service for tests: the Firebase Authentication emulator that
// the CTest fixture `identity_emulator` starts once per run (setup test
// identity_emulator.start, cleanup test identity_emulator.stop).
//
// A test that uses it:
//   - links talvero_test_identity;
//   - declares the fixture: gtest_discover_tests(<target> PROPERTIES
//     FIXTURES_REQUIRED identity_emulator);
//   - points the launcher at it with talvero::set_deployment(identity_emulator_deployment()).
//
// Every test shares the one emulator, so each makes its own accounts under
// unique_email() and never depends on what others made. All calls go through the
// emulator's REST interface; failures throw std::runtime_error.
#pragma once

#include "common/deployment.h"

#include <string>
#include <string_view>

namespace talvero::test {

// http://127.0.0.1:PORT, read from the file the setup test wrote.
std::string identity_emulator_url();

// The compiled-in deployment values with the sign-in and renewal endpoints pointed
// at the emulator.
Deployment identity_emulator_deployment();

// An address no other test uses: <tag>-<pid>-<random>-<n>@talvero.test (tag kept
// as given).
std::string unique_email(std::string_view tag);

struct EmulatorAccount {
    std::string uid;
    std::string email;  // as the emulator stored it (it lowers ASCII letters)
    std::string id_token;
    std::string refresh_token;
};

// Makes a password account (accounts:signUp).
EmulatorAccount create_account(std::string_view email, std::string_view password);

// Disables or re-enables an account (the emulator's admin accounts:update with
// disableUser, authorised as "owner").
void set_account_disabled(std::string_view uid, bool disabled);

}  // namespace talvero::test
