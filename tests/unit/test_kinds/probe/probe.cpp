// One test of each outcome whose report CTest must keep apart.
#include <gtest/gtest.h>

#include <stdexcept>

struct BrokenSetUp : ::testing::Test {
    static void SetUpTestSuite() {
        throw std::runtime_error("the fixture's service did not start");
    }
};
TEST_F(BrokenSetUp, NeverRuns) {
    SUCCEED();
}

TEST(SelfSkip, SaysWhy) {
    GTEST_SKIP() << "no display here";
}

TEST(Plain, Passes) {
    SUCCEED();
}

TEST(Plain, FailsThenSkips) {
    ADD_FAILURE() << "a check failed first";
    GTEST_SKIP() << "and then it skipped";
}
