// Names some OS cannot hold: the publisher signs none of them, and a file map that
// holds one is "bad" to the launcher even when its signature is valid.
#include "published_channel.h"

#include "update_verify/update_verify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using talvero::test::ChannelPublisher;
using talvero::test::TempDir;
using talvero::test::write_file;

// Checks one naming rule from both ends: the publisher tool must refuse to sign a map with an
// unholdable name, and verify_manifest must reject such a map even under a matching signature. The
// first test adds each row's files to one shared sample application folder, runs the tool as a
// child process, then takes the files out again for the next row. The second signs hand-made maps
// directly with the publisher's key.
struct Outcome {
    int exit_code;
    std::string output;  // standard output and error together
};

// A run that yields no exit code is reported as -1, so it can fail a row that expects publishing
// but cannot alone satisfy a refusal row, which also needs the message.
Outcome publish_capturing(const ChannelPublisher& pub, const fs::path& out) {
    const talvero::test::ChildRun run = talvero::test::run_publisher_capturing(
        {"publish", "--key", pub.private_key().string(), "--app", pub.source_app().string(),
         "--runtime", pub.source_runtime().string(), "--out", out.string()});
    return {run.exit_code.value_or(-1), run.out + run.err};
}

struct Row {
    const char* what;
    std::vector<std::string> added;  // files added to the application folder
    std::string named;               // the name the refusal must show; empty: published
};

std::vector<Row> rows() {
    // Makes 100 + 1 + 60 + 3 = 164 characters. Each part stays under the usual 255-byte limit, so
    // the test can create the file and only the total length is at issue.
    const std::string deep = std::string(100, 'd') + "/" + std::string(60, 'n') + ".py";
    // In the two pair rows the refusal names the one later in byte order: "d" (0x64) follows "D"
    // (0x44), and 0xC8 follows "S" (0x53).
    return {
        {"device name", {"con.py"}, "app/con.py"},
        {"device name as a folder", {"aux/x.py"}, "app/aux/x.py"},
        {"device name with another extension", {"nul.txt"}, "app/nul.txt"},
        {"trailing dot", {"a.py."}, "app/a.py."},
        {"trailing space", {"b.py "}, "app/b.py "},
        {"alternate data stream", {"c.py:stream"}, "app/c.py:stream"},
        {"reserved character", {"what?.py"}, "app/what?.py"},
        {"control character", {"tab\there.py"}, "app/tab\\u0009here.py"},
        {"names equal but for case", {"D.py", "d.py"}, "app/d.py"},
        {"NFC and NFD of one name",
         {"\xC8\x98tefan.py", "S\xCC\xA6tefan.py"},
         "app/\xC8\x98tefan.py"},
        {"a path too long for a Windows install folder", {deep}, "app/" + deep},
        {"console.py is no device", {"console.py"}, ""},
        {"com10.py is no device", {"com10.py"}, ""},
        {"a.py beside b.py", {"a.py", "b.py"}, ""},
    };
}

TEST(PublisherNames, ANameSomeOsCannotHoldIsNeverSigned) {
    const ChannelPublisher pub(ChannelPublisher::Sources::sample);
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.what);
        for (const auto& name : row.added) write_file(pub.source_app() / name, "x = 1\n");
        TempDir tmp;
        const fs::path out = tmp.path() / "talvero-user";
        const Outcome o = publish_capturing(pub, out);
        if (row.named.empty()) {
            EXPECT_EQ(o.exit_code, 0) << o.output;
            const auto manifest =
                ordered_json::parse(talvero::test::read_file(out / "app_manifest.json"));
            for (const auto& name : row.added) EXPECT_TRUE(manifest["files"].contains(name));
        } else {
            EXPECT_NE(o.exit_code, 0) << o.output;
            // The text after the name pins where it ends, so a trailing dot or space has to appear
            // in the message.
            EXPECT_NE(o.output.find("cannot sign " + row.named + ": the name "), std::string::npos)
                << o.output;
            EXPECT_FALSE(fs::exists(out)) << "a refused channel left files behind";
        }
        // A failed EXPECT does not leave the loop body, so this cleanup still runs and the next
        // row is not refused for an earlier row's file.
        for (const auto& name : row.added) {
            fs::remove(pub.source_app() / name);
            const fs::path folder = fs::path(name).parent_path();
            if (!folder.empty()) fs::remove(pub.source_app() / folder);  // emptied by the row
        }
    }
}

TEST(PublisherNames, AValidlySignedMapWithSuchANameIsBad) {
    const ChannelPublisher pub;
    const std::vector<std::string> refused = {
        "con.py", "aux/x.py", "a.py.", "b.py ", "c.py:stream", "com1", "lpt9.txt",
    };
    for (const auto& name : refused) {
        SCOPED_TRACE(name);
        // The ordinary entry keeps the map from being empty once the refused name is erased below;
        // an empty map is bad by itself.
        ordered_json files = {{"main_user.py", std::string(64, 'a')}, {name, std::string(64, 'b')}};
        const ordered_json manifest = {
            {"files", files}, {"signature", pub.sign(update_verify::canonical_bytes(files))}};
        EXPECT_EQ(update_verify::verify_manifest(manifest, pub.public_key_hex()).outcome,
                  update_verify::Check::bad);
        // Control case: the same map without the name, signed by the same key, verifies, so the
        // name alone caused the refusal.
        files.erase(name);
        const ordered_json without = {
            {"files", files}, {"signature", pub.sign(update_verify::canonical_bytes(files))}};
        EXPECT_EQ(update_verify::verify_manifest(without, pub.public_key_hex()).outcome,
                  update_verify::Check::ok);
    }
    // Either name is acceptable alone; they collide where case is ignored.
    const ordered_json pair = {{"D.py", std::string(64, 'a')}, {"d.py", std::string(64, 'b')}};
    const ordered_json manifest = {{"files", pair},
                                   {"signature", pub.sign(update_verify::canonical_bytes(pair))}};
    const auto verified = update_verify::verify_manifest(manifest, pub.public_key_hex());
    EXPECT_EQ(verified.outcome, update_verify::Check::bad);
    EXPECT_TRUE(verified.content.empty());
}

}  // namespace
