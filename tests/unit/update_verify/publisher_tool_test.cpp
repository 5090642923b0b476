// The publisher tool as tests and the demo use it: the key pair's files, and the
// channel folder with each option.
#include "published_channel.h"

#include "update_verify/update_verify.h"

#include "digest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using talvero::test::sha256_hex;

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using talvero::test::ChannelPublisher;
using talvero::test::read_file;
using talvero::test::run_publisher;
using talvero::test::TempDir;

// Runs the publisher tool on real folders and reads back what it wrote: the key files, the copied
// application, the runtime archive and the JSON records. The publishing tests build a
// ChannelPublisher with sample sources, publish into a temporary folder and parse the result.
// Digests are recomputed from the bytes on disk, the archive is opened with libzip, and signed
// records go through the update_verify functions, so what the tool signs is held against what the
// verifier accepts.
TEST(PublisherTool, KeygenWritesAPrivateKeyOnlyItsOwnerCanReadAndPrintsOnlyThePublicKey) {
    TempDir tmp;
    const fs::path keys = tmp.path() / "keys";
    const std::string printed =
        talvero::test::trimmed(run_publisher({"keygen", "--out", keys.string()}));

    EXPECT_EQ(printed, talvero::test::trimmed(read_file(keys / "public_key.hex")));
    // 64 lower-case hex digits stand for 32 bytes.
    EXPECT_EQ(printed.size(), 64u);
    EXPECT_EQ(printed.find_first_not_of("0123456789abcdef"), std::string::npos);

    struct stat st {};
    ASSERT_EQ(::stat((keys / "private_key.pem").c_str(), &st), 0);
    // st_mode also carries the file type, so the mask leaves the permission bits alone: 0600 gives
    // the owner read and write, and group and others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string pem = read_file(keys / "private_key.pem");
    EXPECT_NE(pem.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(printed.find("PRIVATE"), std::string::npos);

    // A second keygen never replaces the key.
    EXPECT_THROW(run_publisher({"keygen", "--out", keys.string()}), std::runtime_error);
    // Compared with the text read before the refused run, so a key rewritten ahead of the error
    // would show up here.
    EXPECT_EQ(read_file(keys / "private_key.pem"), pem);
}

TEST(PublisherTool, PublishLaysOutTheChannelFolder) {
    const ChannelPublisher pub(ChannelPublisher::Sources::sample);
    TempDir tmp;
    const fs::path out = tmp.path() / "talvero-user";
    pub.publish(out, {"--signed-at", "2026-03-01T08:00:00Z", "--app-version", "2.4.0"});

    // App files copied, each listed with its digest.
    const auto manifest = ordered_json::parse(read_file(out / "app_manifest.json"));
    // Keys are paths relative to app/ with forward slashes, the form the manifest uses, as in
    // "a/b.png".
    std::map<std::string, std::string> copied;
    for (const auto& e : fs::recursive_directory_iterator(out / "app")) {
        if (e.is_regular_file())
            copied[fs::relative(e.path(), out / "app").generic_string()] =
                sha256_hex(read_file(e.path()));
    }
    // Equal counts make the loop below work both ways: if each copied file is listed and the
    // numbers match, no listed name lacks its file.
    ASSERT_EQ(copied.size(), manifest["files"].size());
    for (const auto& [rel, digest] : copied) {
        // A name missing from the manifest yields "" here, which equals no digest, so it is
        // reported as a mismatch.
        EXPECT_EQ(manifest["files"].value(rel, ""), digest) << rel;
        EXPECT_EQ(read_file(out / "app" / rel), read_file(pub.source_app() / rel)) << rel;
    }

    // The archive: entries relative to the runtime root, deflated, modes kept.
    const std::string zip_bytes = read_file(out / "runtime" / "runtime.zip");
    const std::string zip_sha = sha256_hex(zip_bytes);
    int error = 0;
    // zip_discard closes the archive without writing, which suits a read-only check. A failed
    // zip_open gives null, and unique_ptr does not call its deleter on null.
    std::unique_ptr<zip_t, decltype(&zip_discard)> zip(
        zip_open((out / "runtime" / "runtime.zip").c_str(), ZIP_RDONLY, &error), &zip_discard);
    ASSERT_TRUE(zip);
    std::map<std::string, zip_uint32_t> modes;
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip.get(), 0); ++i) {
        zip_stat_t zs;
        ASSERT_EQ(zip_stat_index(zip.get(), static_cast<zip_uint64_t>(i), 0, &zs), 0);
        EXPECT_EQ(zs.comp_method, ZIP_CM_DEFLATE) << zs.name;
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        ASSERT_EQ(zip_file_get_external_attributes(zip.get(), static_cast<zip_uint64_t>(i), 0,
                                                   &opsys, &attributes),
                  0);
        EXPECT_EQ(opsys, ZIP_OPSYS_UNIX) << zs.name;
        // For entries made on Unix the upper 16 bits of the attributes hold st_mode. A regular
        // file with mode 0100644 is stored as that value shifted left by 16, and the mask brings
        // back 0644.
        modes[zs.name] = (attributes >> 16) & 0777;
    }
    // Comparing whole maps also rules out extra entries, such as one for the Lib folder itself.
    EXPECT_EQ(modes,
              (std::map<std::string, zip_uint32_t>{{"Lib/os.py", 0644}, {"python.exe", 0700}}));

    const auto runtime = ordered_json::parse(read_file(out / "runtime_manifest.json"));
    EXPECT_EQ(runtime["runtime_sha256"], zip_sha);
    // Without --runtime-version the version is the first 32 digits of the archive's digest, so a
    // changed archive gets a new version.
    EXPECT_EQ(runtime["runtime_version"], zip_sha.substr(0, 32));
    EXPECT_EQ(runtime["app_version"], "2.4.0");
    const auto version = ordered_json::parse(read_file(out / "version.json"));
    EXPECT_EQ(version,
              (ordered_json{{"runtime_version", zip_sha.substr(0, 32)}, {"app_version", "2.4.0"}}));

    // Publishing again replaces app/ whole: a removed source file does not linger.
    fs::remove(pub.source_app() / "a" / "b.png");
    // Publishes into the same folder again, now with one source file fewer.
    pub.publish(out, {"--signed-at", "2026-03-02T08:00:00Z"});
    EXPECT_FALSE(fs::exists(out / "app" / "a" / "b.png"));
    EXPECT_FALSE(
        ordered_json::parse(read_file(out / "app_manifest.json"))["files"].contains("a/b.png"));
}

TEST(PublisherTool, OptionsShapeTheSignedAndUnsignedRecords) {
    const ChannelPublisher pub(ChannelPublisher::Sources::sample);
    TempDir tmp;
    const fs::path out = tmp.path() / "ch";
    // The two versions differ on purpose: 7 must end up in the signed records and 8 in
    // version.json, so a mix-up between the options would show.
    pub.publish(out, {"--no-meta-signature", "--empty-runtime-sha256", "--app-version", "7",
                      "--runtime-version", "rt-1", "--version-app-version", "8", "--runtime-prefix",
                      "talvero-user"});
    const auto manifest = ordered_json::parse(read_file(out / "app_manifest.json"));
    EXPECT_FALSE(manifest.contains("meta_signature"));
    // Leaving out meta_signature does not disturb the signature over the file map.
    EXPECT_EQ(update_verify::verify_manifest(manifest, pub.public_key_hex()).outcome,
              update_verify::Check::ok);
    // The empty digest is signed as empty text and is still a valid delivery.
    const auto delivery = update_verify::verify_manifest_delivery(manifest, pub.public_key_hex());
    ASSERT_EQ(delivery.outcome, update_verify::Check::ok);
    EXPECT_EQ(delivery.content["runtime_sha256"], "");
    EXPECT_EQ(delivery.content["runtime_version"], "rt-1");
    EXPECT_EQ(delivery.content["app_version"], "7");

    const auto runtime = ordered_json::parse(read_file(out / "runtime_manifest.json"));
    const auto fields = update_verify::verify_runtime_manifest(runtime, pub.public_key_hex());
    ASSERT_EQ(fields.outcome, update_verify::Check::ok);
    // Comparing the dumped text fixes the order of the members as well as their values.
    EXPECT_EQ(fields.content.dump(),
              R"({"runtime_sha256":"","runtime_version":"rt-1","app_version":"7"})");

    const auto version = ordered_json::parse(read_file(out / "version.json"));
    EXPECT_EQ(version.dump(),
              R"({"runtime_version":"rt-1","app_version":"8","runtime_prefix":"talvero-user"})");
}

// The channel a delivery is bound to: the output folder's last name however it is
// written, or the one given; none at all for a channel as published before the binding.
TEST(PublisherTool, DeliveryIsSignedForItsChannel) {
    const ChannelPublisher pub(ChannelPublisher::Sources::sample);
    TempDir tmp;
    // The second row's path ends in a separator, so its own last component is empty and the
    // channel must come from the folder before it. The third row uses a folder called "out" to
    // show that --channel wins over the folder name.
    const struct {
        const char* label;
        fs::path out;
        std::vector<std::string> extra;
        const char* channel;  // nullptr: no delivery_signature
    } cases[] = {
        {"last name", tmp.path() / "talvero-user", {}, "talvero-user"},
        {"with a trailing separator",
         tmp.path() / "talvero-user-beta" / "",
         {},
         "talvero-user-beta"},
        {"given", tmp.path() / "out", {"--channel", "talvero-user-beta"}, "talvero-user-beta"},
        {"left out", tmp.path() / "old", {"--no-delivery-signature"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args = {"publish",
                                         "--key",
                                         pub.private_key().string(),
                                         "--app",
                                         pub.source_app().string(),
                                         "--runtime",
                                         pub.source_runtime().string(),
                                         "--out",
                                         c.out.string()};
        // The extra options follow the common ones, and --out is passed exactly as the row spells
        // it, trailing separator included.
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        run_publisher(args);
        const auto manifest = ordered_json::parse(read_file(c.out / "app_manifest.json"));
        const auto delivery =
            update_verify::verify_manifest_delivery(manifest, pub.public_key_hex());
        if (c.channel == nullptr) {
            // A manifest without the signature is "absent", not "bad", and the fields that belong
            // to the delivery are left out along with it.
            EXPECT_EQ(delivery.outcome, update_verify::Check::absent);
            for (const char* member :
                 {"delivery_signature", "channel", "runtime_sha256", "runtime_version"}) {
                EXPECT_FALSE(manifest.contains(member)) << member;
            }
            continue;
        }
        ASSERT_EQ(delivery.outcome, update_verify::Check::ok);
        EXPECT_EQ(delivery.content["channel"], c.channel);
        const auto runtime = ordered_json::parse(read_file(c.out / "runtime_manifest.json"));
        // The runtime fields sit in two separately signed files; they must agree for both to
        // describe the same release.
        EXPECT_EQ(delivery.content["runtime_sha256"], runtime["runtime_sha256"]);
        EXPECT_EQ(delivery.content["runtime_version"], runtime["runtime_version"]);
        EXPECT_EQ(delivery.content["files"], manifest["files"]);
    }
}

}  // namespace
