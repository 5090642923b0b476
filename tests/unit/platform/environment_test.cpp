#include "platform/system.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Env = std::vector<std::string>;

TEST(Environment, SettingAVariableReplacesEveryEntryOfThatNameOnly) {
    struct Case {
        const char* what;
        Env before;
        Env after;
    };
    const Case cases[] = {
        {"added when absent", {"PATH=/bin"}, {"PATH=/bin", "TALVERO_SESSION=new"}},
        {"replaced", {"TALVERO_SESSION=old", "PATH=/bin"}, {"PATH=/bin", "TALVERO_SESSION=new"}},
        {"every duplicate goes",
         {"TALVERO_SESSION=a", "X=1", "TALVERO_SESSION=b"},
         {"X=1", "TALVERO_SESSION=new"}},
        {"longer and shorter names stay",
         {"TALVERO_SESSION_X=1", "TALVERO_SESSIO=2"},
         {"TALVERO_SESSION_X=1", "TALVERO_SESSIO=2", "TALVERO_SESSION=new"}},
        {"names differing in case are other variables here",
         {"talvero_session=low"},
         {"talvero_session=low", "TALVERO_SESSION=new"}},
        {"a value holding = is no name",
         {"OTHER=TALVERO_SESSION=x"},
         {"OTHER=TALVERO_SESSION=x", "TALVERO_SESSION=new"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(talvero::platform::with_variable(c.before, "TALVERO_SESSION", "new"), c.after)
            << c.what;
    }
}

}  // namespace
