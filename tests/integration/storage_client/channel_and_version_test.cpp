// The release channel and the channel's version record, read from the local
// storage service.
#include "storage/version_records.h"

#include "account/identity.h"
#include "net/http_client.h"
#include "storage/storage_client.h"
#include "storage_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::ordered_json;
using talvero::test::Fault;
using talvero::test::StorageService;
namespace storage = talvero::storage;

// Each test gets a fixture object of its own, and so a StorageService of its own, while the
// deployment and TOKEN live outside it and are set again in SetUp.
class ChannelAndVersion : public ::testing::Test {
protected:
    void SetUp() override {
        // The client calls below are given no address; the deployment set here is what leads them
        // to this fixture's service.
        talvero::set_deployment(svc.deployment());
        // TOKEN outlives a single test, so whatever an earlier one left in it is dropped before
        // this one starts.
        talvero::account::TOKEN.reset();
        token = svc.id_token();
    }
    StorageService svc;
    std::string token;
};

// The plain object name serves as the storage key, as the path under svc.root() and as the fault
// target. In a request its slash travels as %2F.
constexpr const char* TESTERS = "talvero-user-beta/testers.json";

TEST_F(ChannelAndVersion, TestersListDecidesTheChannel) {
    struct Row {
        const char* what;
        std::optional<std::string> testers;  // nullopt: no such object
        std::string email;
        const char* channel;
        // Rows that leave this out run against a service without a fault.
        std::optional<Fault> fault = {};
    };
    const char* beta = storage::STORAGE_PREFIX_BETA;
    const char* stable = storage::STORAGE_PREFIX;
    // Blanks and capitals are ignored on both sides of the comparison, beyond ASCII too. One entry
    // that is not a text voids the whole list, even when the address stands beside it. The 403 and
    // cut-short rows do list the address, so stable can come only from the failed read: a cut
    // after 10 bytes leaves `["ana.pop@`.
    const std::vector<Row> rows = {
        {"listed with blanks and capitals", R"({"emails": ["x@y.z", "  Ana.Pop@Example.COM\t"]})",
         "ana.pop@example.com", beta},
        {"address typed with blanks and capitals", R"({"emails": ["ana.pop@example.com"]})",
         " ANA.pop@example.com ", beta},
        {"array form", R"(["other@example.com", "ANA.POP@example.com"])", "ana.pop@example.com",
         beta},
        {"listed with a non-ASCII capital and no-break spaces",
         "{\"emails\": [\"\u00a0Ștefan@firma.ro \"]}", "ștefan@firma.ro", beta},
        {"typed with a non-ASCII capital and no-break spaces", R"({"emails": ["ștefan@firma.ro"]})",
         " ȘTEFAN@firma.ro ", beta},
        {"not listed", R"({"emails": ["other@example.com"]})", "ana.pop@example.com", stable},
        {"object without emails", R"({"testers": ["ana.pop@example.com"]})", "ana.pop@example.com",
         stable},
        {"emails that is a text", R"({"emails": "ana.pop@example.com"})", "ana.pop@example.com",
         stable},
        {"a number among the entries", R"({"emails": ["ana.pop@example.com", 7]})",
         "ana.pop@example.com", stable},
        {"null among the entries", R"([null, "ana.pop@example.com"])", "ana.pop@example.com",
         stable},
        {"a truth value among the entries", R"([true, "ana.pop@example.com"])",
         "ana.pop@example.com", stable},
        {"not JSON", "ana.pop@example.com", "ana.pop@example.com", stable},
        {"missing (404)", std::nullopt, "ana.pop@example.com", stable},
        {"refused (403)", R"(["ana.pop@example.com"])", "ana.pop@example.com", stable,
         Fault{.target = TESTERS, .status = 403}},
        {"cut short", R"(["ana.pop@example.com", "b@example.com"])", "ana.pop@example.com", stable,
         Fault{.target = TESTERS, .cut_after = 10}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The count of one request below is per row, so the log has to start again here, and a
        // fault must not reach the next row.
        svc.reset();
        // Removing a file that does not exist is no error, so this also works for the first row. A
        // row with nullopt then meets a real 404.
        std::filesystem::remove(svc.root() / TESTERS);
        if (row.testers) svc.put(TESTERS, *row.testers);
        if (row.fault) svc.set_fault(*row.fault);
        EXPECT_EQ(storage::resolve_channel_prefix(token, row.email), row.channel);
        const auto requests = svc.requests();
        // One request in every row also means that a refused or broken reply is not retried. The
        // ASSERT ends the test before requests[0] could index an empty log.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_NE(requests[0].target.find("talvero-user-beta%2Ftesters.json"), std::string::npos);
        EXPECT_EQ(requests[0].auth, "ok");
    }
}

TEST_F(ChannelAndVersion, EmptyAddressIsStableWithoutARequest) {
    // The list holds an empty address, so a bare comparison would match and give beta. Stable and
    // an empty log show that the address is judged before anything is fetched.
    svc.put(TESTERS, R"([""])");
    EXPECT_EQ(storage::resolve_channel_prefix(token, ""), storage::STORAGE_PREFIX);
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(ChannelAndVersion, UnreachableServiceIsStable) {
    talvero::Deployment d = svc.deployment();
    // Only the storage address changes in the copy. Nothing is expected to listen on loopback port
    // 1, so the connection fails at once instead of waiting for a timeout.
    d.storage_url = "http://127.0.0.1:1";
    talvero::set_deployment(d);
    EXPECT_EQ(storage::resolve_channel_prefix(token, "ana.pop@example.com"),
              storage::STORAGE_PREFIX);
}

TEST_F(ChannelAndVersion, VersionRecordKeepsEveryMemberInOrder) {
    // The members are deliberately not in alphabetical order: a sorting JSON type would move
    // app_version to the front and zz_custom to the end.
    svc.put("talvero-user-beta/version.json",
            R"({"runtime_version": "ab12cd", "app_version": "v7", "zz_custom": {"k": [1, 2]},
                "runtime_prefix": "talvero-user"})");
    const ordered_json record = storage::get_remote_version(token, storage::STORAGE_PREFIX_BETA);
    // Comparing the dumped text checks order, values and unknown members in one go.
    EXPECT_EQ(
        record.dump(),
        R"({"runtime_version":"ab12cd","app_version":"v7","zz_custom":{"k":[1,2]},"runtime_prefix":"talvero-user"})");
    ASSERT_EQ(svc.requests().size(), 1u);
    EXPECT_NE(svc.requests()[0].target.find("/o/talvero-user-beta%2Fversion.json?alt=media"),
              std::string::npos);
}

TEST_F(ChannelAndVersion, VersionRecordRefusedIsEmptyOtherTroubleIsAnError) {
    const std::string name = "talvero-user/version.json";
    struct Row {
        const char* what;
        std::optional<std::string> object;
        std::optional<Fault> fault;
        bool empty_record;  // else: an error
    };
    // The line runs between a refusal by status, which reads as an empty record, and a reply that
    // arrives but cannot be used, which is an error. In the last row the cut after 5 bytes leaves
    // `{"run`.
    const std::vector<Row> rows = {
        {"missing (404)", std::nullopt, std::nullopt, true},
        {"refused (403)", "{}", Fault{.target = name, .status = 403}, true},
        {"server error (500)", "{}", Fault{.target = name, .status = 500}, true},
        {"not JSON", "runtime_version: 1", std::nullopt, false},
        {"JSON but not an object", R"(["runtime_version"])", std::nullopt, false},
        {"cut short", R"({"runtime_version": "abcdef0123"})", Fault{.target = name, .cut_after = 5},
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        svc.reset();
        std::filesystem::remove(svc.root() / name);
        if (row.object) svc.put(name, *row.object);
        if (row.fault) svc.set_fault(*row.fault);
        if (row.empty_record) {
            // Called without a prefix, the function reads the stable channel's record, the object
            // that `name` refers to.
            EXPECT_EQ(storage::get_remote_version(token), ordered_json::object());
        } else {
            // nlohmann's own parse error does not derive from std::runtime_error, so letting it
            // escape unchanged would fail here.
            EXPECT_THROW(storage::get_remote_version(token), std::runtime_error);
        }
    }
}

TEST_F(ChannelAndVersion, VersionRecordWithTheNetworkDownIsAnError) {
    talvero::Deployment d = svc.deployment();
    d.storage_url = "http://127.0.0.1:1";
    talvero::set_deployment(d);
    // The same outage that resolve_channel_prefix turns into stable is reported here, with a type
    // that callers can tell from a bad record.
    EXPECT_THROW(storage::get_remote_version(token), talvero::net::TransportError);
}

}  // namespace
