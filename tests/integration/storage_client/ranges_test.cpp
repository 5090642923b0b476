// The local storage service's byte ranges, as the real service answers them: ETag
// and Last-Modified on every object, 206 with Content-Range for "bytes=N-" unless
// If-Range names another version, 416 past the end, and the faults that break the
// rules (a range ignored, a 206 that starts elsewhere, a connection closed after N
// bytes), each reply's bytes counted in the request log.
#include "account/identity.h"
#include "net/http_client.h"
#include "storage_service.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using talvero::test::Fault;
using talvero::test::StorageService;

// A fixed pattern in which a shifted range shows. The i / 251 term breaks the 256-byte cycle that
// the product alone would have: byte 0 is 0, but byte 256 is 0 + 1 = 1.
std::string object_bytes(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
    return out;
}

// The last valid offset is 299999; a range from 300000 is already past the end.
constexpr std::size_t SIZE = 300000;
const std::string NAME = "talvero-user/runtime/runtime.zip";

class ServiceRanges : public ::testing::Test {
protected:
    void SetUp() override {
        talvero::set_deployment(svc.deployment());
        svc.put(NAME, bytes);
    }

    // Sends the caller's headers after the authorization, so a test names only the range headers
    // it is about.
    talvero::net::Response get(std::vector<std::pair<std::string, std::string>> extra) {
        talvero::net::Headers headers{{"Authorization", "Bearer " + svc.id_token()}};
        headers.insert(headers.end(), extra.begin(), extra.end());
        return talvero::net::get(svc.object_url(NAME), headers, std::chrono::seconds(10), SIZE + 1);
    }

    std::string etag() {
        const auto reply = get({});
        const auto tag = reply.header("ETag");
        // An ASSERT cannot be used in a function that returns a value, so a missing tag is
        // recorded as a failure and an empty text is returned.
        EXPECT_TRUE(tag && !tag->empty());
        return tag.value_or("");
    }

    StorageService svc;
    const std::string bytes = object_bytes(SIZE);
};

TEST_F(ServiceRanges, AnswersEachRangeAsTheStorageServiceDoes) {
    const std::string tag = etag();
    const std::string modified = get({}).header("Last-Modified").value_or("");
    // An empty date would make the If-Range row below meaningless, so the test stops here.
    ASSERT_FALSE(modified.empty());
    struct Row {
        const char* what;
        std::vector<std::pair<std::string, std::string>> headers;
        long status;
        // nullopt demands that the header be absent, as in a whole 200 reply.
        std::optional<std::string> content_range;
        std::string body;
    };
    // The end in Content-Range is inclusive: from 100000 the reply covers 100000-299999, which is
    // 200000 bytes, and from 299999 a single byte.
    const std::vector<Row> rows = {
        {"no range", {}, 200, std::nullopt, bytes},
        {"the rest from N",
         {{"Range", "bytes=100000-"}},
         206,
         "bytes 100000-299999/300000",
         bytes.substr(100000)},
        {"If-Range with the ETag",
         {{"Range", "bytes=1-"}, {"If-Range", tag}},
         206,
         "bytes 1-299999/300000",
         bytes.substr(1)},
        {"If-Range with the Last-Modified",
         {{"Range", "bytes=299999-"}, {"If-Range", modified}},
         206,
         "bytes 299999-299999/300000",
         bytes.substr(299999)},
        {"If-Range of another version",
         {{"Range", "bytes=100000-"}, {"If-Range", "\"old\""}},
         200,
         std::nullopt,
         bytes},
        {"past the end", {{"Range", "bytes=300000-"}}, 416, "bytes */300000", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto reply = get(row.headers);
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.header("Content-Range"), row.content_range);
        // The tag is expected on every reply, the 416 included.
        EXPECT_EQ(reply.header("ETag"), tag);
        if (row.status != 416) {
            EXPECT_TRUE(reply.body == row.body);
        }
    }
}

TEST_F(ServiceRanges, AReplacedObjectGetsAnotherETag) {
    const std::string before = etag();
    // Same length, and only the last byte differs (220 becomes 'x', 120), so a tag made from the
    // size alone would not change.
    svc.put(NAME, bytes.substr(0, SIZE - 1) + "x");
    const std::string after = etag();
    EXPECT_NE(before, after);
    // The old tag no longer matches, so the range is dropped and all 300000 bytes come back
    // instead of 299990.
    const auto reply = get({{"Range", "bytes=10-"}, {"If-Range", before}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.size(), SIZE);
}

TEST_F(ServiceRanges, FaultsBreakTheRulesAndTheLogCountsWhatWasSent) {
    svc.set_fault({.target = NAME, .ignore_range = true});
    // From here on only the three ranged requests are logged, so log[0] to log[2] line up with the
    // three faults.
    svc.clear_log();
    auto reply = get({{"Range", "bytes=1000-"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.size(), SIZE);

    // Takes the place of the previous fault: the range is honoured again, but starts at 1000 - 100
    // = 900.
    svc.set_fault({.target = NAME, .range_shift = -100});
    reply = get({{"Range", "bytes=1000-"}});
    EXPECT_EQ(reply.status, 206);
    EXPECT_EQ(reply.header("Content-Range"), "bytes 900-299999/300000");
    EXPECT_TRUE(reply.body == bytes.substr(900));

    svc.set_fault({.target = NAME, .cut_after = 5000});
    // The reply promises the 299000 bytes from offset 1000 and ends after 5000. The client must
    // throw and not hand over a short body.
    EXPECT_THROW(get({{"Range", "bytes=1000-"}}), talvero::net::TransportError);

    const auto log = svc.requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].range, "bytes=1000-");
    EXPECT_EQ(log[0].status, 200);
    EXPECT_EQ(log[0].bytes_sent, SIZE);
    EXPECT_EQ(log[1].status, 206);
    EXPECT_EQ(log[1].bytes_sent, SIZE - 900);
    EXPECT_EQ(log[2].status, 206);
    // The log counts what really left the service, not the promised length, and keeps the 206
    // although the client saw an error.
    EXPECT_EQ(log[2].bytes_sent, 5000u);
}

}  // namespace
