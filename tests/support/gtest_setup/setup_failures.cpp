// When a suite's SetUpTestSuite fails (an exception, a fatal assertion) or the
// global environment's set-up does, GoogleTest reports each of its tests as
// "[  SKIPPED ]", and CTest counts any test whose output holds that line as
// skipped, whatever its exit status: a fixture whose service never started would
// pass the run unseen. This listener, linked into every test program, turns such a
// test into a failure of its own, so the only skips left are tests that skipped
// themselves.
#include <gtest/gtest.h>

namespace {

class SetupFailures : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
        const ::testing::TestSuite* suite = unit.current_test_suite();
        if (unit.ad_hoc_test_result().Failed()) {
            ADD_FAILURE() << "the test environment's set-up failed (above)";
        } else if (suite != nullptr && suite->ad_hoc_test_result().Failed()) {
            ADD_FAILURE() << "the suite's SetUpTestSuite failed (above)";
        }
    }
};

// Before main: UnitTest is made on first use and owns what is appended to it.
const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SetupFailures);
    return true;
}();

}  // namespace
