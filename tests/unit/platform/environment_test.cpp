/*
 * Tests how environment entries are replaced and how the process pins its time zone. The first
 * test compares plain lists. The second starts a child process per case, where pin_in_this_process
 * sets TZ, reads the local time, pins the zone and compares. It gathers faults as text on stderr
 * and sets the exit code, and the parent demands code 0 and no output.
 */
#include "platform/system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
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
    // The lists are compared in order, so the new entry must come last even when it replaces an
    // earlier one. A match needs the whole name up to the first "=".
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

// The pin is the process's own once set, so each case runs in a child of its own.
// There: TZ as the case gives it, the pin, and what a child of the launcher would get.
[[noreturn]] void pin_in_this_process(const char* tz, const char* expected_tz_entry) {
    std::string faults;
    if (tz) {
        setenv("TZ", tz, 1);
    } else {
        unsetenv("TZ");
    }
    // The C library keeps the zone it has loaded, and a reentrant conversion need not read TZ
    // again. Without this call, the time taken before the pin could belong to the old zone.
    tzset();
    // This is 20:26:40 UTC on 28 May 2026. Under the EET-2EEST case it is 23:26 with tm_isdst 1; a
    // pin that lost the summer rule would give 22:26 and 0.
    const std::time_t when = 1'780'000'000;  // a summer date: a zone's DST shows
    const std::tm before = talvero::platform::local_time(when);

    talvero::platform::pin_local_time_zone();

    const std::tm after = talvero::platform::local_time(when);
    if (after.tm_hour != before.tm_hour || after.tm_min != before.tm_min ||
        after.tm_isdst != before.tm_isdst) {
        faults += "the local time changed; ";
    }
    if (!std::getenv("TZ")) faults += "TZ is unset in the process; ";
    const Env env = talvero::platform::current_environment();
    std::optional<std::string> entry;
    for (const std::string& e : env) {
        if (e.rfind("TZ=", 0) == 0) entry = e;
    }
    // An empty optional never equals a string, so a missing TZ is a fault when one is expected.
    // With nullptr, having an entry at all is the fault.
    if (expected_tz_entry ? entry != std::string(expected_tz_entry) : entry.has_value()) {
        faults += "a child would get " + entry.value_or("no TZ") + "; ";
    }
    if (std::none_of(env.begin(), env.end(),
                     [](const std::string& e) { return e.rfind("PATH=", 0) == 0; })) {
        faults += "the rest of the environment is missing; ";
    }
    std::fputs(faults.c_str(), stderr);
    // _Exit skips exit handlers and static destructors, so nothing else in the test program can
    // add output or change the code.
    std::_Exit(faults.empty() ? 0 : 1);
}

TEST(Environment, PinningTheZoneKeepsTheLocalTimeAndChildrenGetTheEnvironmentAsFound) {
    struct Case {
        const char* what;
        const char* tz;          // nullptr: unset
        const char* child_gets;  // nullptr: no TZ at all
    };
    const Case cases[] = {
        {"unset: pinned, and left out for children", nullptr, nullptr},
        {"a zone of the user's stays", "EET-2EEST,M3.5.0/3,M10.5.0/4",
         "TZ=EET-2EEST,M3.5.0/3,M10.5.0/4"},
        {"empty (UTC) stays", "", "TZ="},
        {"the pinned value set by the user is the user's", ":/etc/localtime", "TZ=:/etc/localtime"},
    };
    // In this style the child runs the test program afresh instead of going on from a bare fork,
    // so it does not depend on threads or state of the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(pin_in_this_process(c.tz, c.child_gets), ::testing::ExitedWithCode(0), "^$");
    }
}

}  // namespace
