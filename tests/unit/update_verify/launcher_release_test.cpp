// The launcher's own release: the version form and order, the publisher's launcher
// command, and which offers a launcher takes. The manifests come from the real
// publisher tool and are then altered (and re-signed where the case needs a valid
// signature over the altered fields).
#include "digest.h"
#include "published_channel.h"

#include "update_verify/update_verify.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::ordered_json;
using talvero::test::ChannelPublisher;
using talvero::test::read_file;
using talvero::test::TempDir;
using talvero::test::write_file;
using update_verify::LauncherOffer;
using update_verify::LauncherVersion;

TEST(LauncherVersion, AcceptsOneToFourNumbersOfAtMost65535AndNothingElse) {
    struct Case {
        const char* text;
        std::optional<LauncherVersion> want;
    };
    // Parts left out count as 0, so "1" and "1.0" give the same version. Leading zeros are allowed
    // within five digits: "007" is 7, but "000001" is refused although its value is 1.
    const std::vector<Case> cases = {
        {"1", LauncherVersion{1, 0, 0, 0}},
        {"1.0", LauncherVersion{1, 0, 0, 0}},
        {"1.2.3.4", LauncherVersion{1, 2, 3, 4}},
        {"0.0.0.0", LauncherVersion{0, 0, 0, 0}},
        {"65535.65535.65535.65535", LauncherVersion{65535, 65535, 65535, 65535}},
        {"007.10", LauncherVersion{7, 10, 0, 0}},
        {"", std::nullopt},
        {"65536", std::nullopt},
        {"000001", std::nullopt},  // six digits
        {"1.2.3.4.5", std::nullopt},
        {"1.", std::nullopt},
        {".1", std::nullopt},
        {"1..2", std::nullopt},
        {" 1.0", std::nullopt},
        {"1.0 ", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {"1.0a", std::nullopt},
        {"v1.0", std::nullopt},
        {"1,0", std::nullopt},
        {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
    };
    for (const Case& c : cases) {
        EXPECT_EQ(update_verify::parse_launcher_version(c.text), c.want) << "'" << c.text << "'";
    }
}

// The signed four fields and their signature, as a manifest.
ordered_json signed_manifest(const ChannelPublisher& p, const ordered_json& fields) {
    // The signature is made over fields alone and added to the copy afterwards, so it never covers
    // itself. A change to a signed field after this call makes it invalid.
    ordered_json m = fields;
    m["signature"] = p.sign(update_verify::canonical_bytes(fields));
    return m;
}

// One publisher key and one channel folder serve the whole suite. Tests that run the launcher
// command change that folder on disk, so a test must set up the release it reads and not count on
// what another left behind.
class LauncherRelease : public ::testing::Test {
protected:
    // The publisher has to exist before it can fill the channel. The two programs are put beside
    // talvero-user, not in it, because they are input for the launcher command, which places its
    // own copies in the channel.
    static void SetUpTestSuite() {
        publisher_ = new ChannelPublisher(ChannelPublisher::Sources::sample);
        channel_ = new TempDir();
        publisher_->publish(channel_->path() / "talvero-user");
        write_file(channel_->path() / "Talvero.exe", "MZ windows build");
        // The literal is split after \x7f because a hex escape takes as many hex digits as follow,
        // and the E of ELF would be read as one more.
        write_file(channel_->path() / "talvero",
                   "\x7f"
                   "ELF linux build");
    }
    // Deleting a null pointer does nothing, so this also works if the set-up stopped before both
    // objects were made.
    static void TearDownTestSuite() {
        delete channel_;
        delete publisher_;
    }

    using fs_path = std::filesystem::path;
    static fs_path channel() { return channel_->path() / "talvero-user"; }
    // Adds the key and the output folder that each run needs, then the caller's options. A command
    // that the tool refuses comes out as std::runtime_error, which the refusal test expects.
    static std::string launcher(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"launcher", "--key", publisher_->private_key().string(),
                                         "--out", channel().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return talvero::test::run_publisher(args);
    }
    static std::string program(const char* name) { return (channel_->path() / name).string(); }

    // Static because the suite's set-up and tear-down are static functions; null until the set-up
    // has run.
    static inline ChannelPublisher* publisher_ = nullptr;
    static inline TempDir* channel_ = nullptr;
};

TEST_F(LauncherRelease, PublisherPlacesTheProgramsSignsTheirDigestsAndSetsTheHint) {
    launcher({"--version", "1.2.0", "--windows", program("Talvero.exe"), "--linux",
              program("talvero"), "--signed-at", "2026-04-01T09:00:00Z"});

    const auto version = ordered_json::parse(read_file(channel() / "version.json"));
    EXPECT_EQ(version.at("launcher_version"), "1.2.0");
    EXPECT_TRUE(version.contains("runtime_version") && version.contains("app_version"))
        << "the channel record keeps its members: " << version.dump();
    // ordered_json keeps the order of the file, so begin() is the first member as written.
    EXPECT_EQ(version.begin().key(), "runtime_version") << "and their order";

    const auto manifest = ordered_json::parse(read_file(channel() / "launcher_manifest.json"));
    const auto checked =
        update_verify::verify_launcher_manifest(manifest, publisher_->public_key_hex());
    ASSERT_EQ(checked.outcome, update_verify::Check::ok) << manifest.dump();
    // The digests are computed from the copies in the channel, which are the files a launcher
    // would download, not from the source programs.
    EXPECT_EQ(
        checked.content,
        ordered_json({{"launcher_version", "1.2.0"},
                      {"windows_sha256", talvero::test::sha256_hex(
                                             read_file(channel() / "launcher" / "Talvero.exe"))},
                      {"linux_sha256",
                       talvero::test::sha256_hex(read_file(channel() / "launcher" / "talvero"))},
                      {"signed_at", "2026-04-01T09:00:00Z"}}));
    // The digest check above would hold for any bytes that were placed, so this one ties the copy
    // to the source program.
    EXPECT_EQ(read_file(channel() / "launcher" / "talvero"),
              "\x7f"
              "ELF linux build");

    // A later release of the application keeps the launcher on offer.
    publisher_->publish(channel());
    // Publishing the application again writes to the same channel and must carry the launcher's
    // version over.
    EXPECT_EQ(ordered_json::parse(read_file(channel() / "version.json")).at("launcher_version"),
              "1.2.0");

    // One system's program only: the other's digest is empty and its old copy gone.
    launcher({"--version", "1.3", "--windows", program("Talvero.exe")});
    const auto windows_only = update_verify::verify_launcher_manifest(
        ordered_json::parse(read_file(channel() / "launcher_manifest.json")),
        publisher_->public_key_hex());
    ASSERT_EQ(windows_only.outcome, update_verify::Check::ok);
    EXPECT_EQ(windows_only.content.at("linux_sha256"), "");
    // This copy was placed by the first command in this test. Left behind, it would be a program
    // that the new manifest no longer vouches for.
    EXPECT_FALSE(std::filesystem::exists(channel() / "launcher" / "talvero"));
}

TEST_F(LauncherRelease, PublisherRefusesWhatNoLauncherWouldTake) {
    // In turn: five numbers, a number above 65535, no program for either system, and a signing
    // time that is only a date.
    for (const std::vector<std::string>& extra : std::vector<std::vector<std::string>>{
             {"--version", "1.2.0.0.1", "--linux", program("talvero")},
             {"--version", "70000", "--linux", program("talvero")},
             {"--version", "1.2"},
             {"--version", "1.2", "--linux", program("talvero"), "--signed-at", "2026-04-01"},
         }) {
        EXPECT_THROW(launcher(extra), std::runtime_error) << extra[1];
    }
}

// Which offers a launcher takes, judged for the Linux program.
TEST_F(LauncherRelease, OfferIsTakenOnlyWhenSignedForTheHintAboveTheRunningVersionWithAFullDigest) {
    const std::string full(64, 'a');
    const ordered_json base = {{"launcher_version", "1.2.0"},
                               {"windows_sha256", std::string(64, 'b')},
                               {"linux_sha256", full},
                               {"signed_at", "2026-04-01T09:00:00Z"}};
    // Returns a copy of base with one field replaced and no signature, so a case that needs a
    // valid one passes the result to signed_manifest.
    auto with = [&](const char* key, ordered_json value) {
        ordered_json f = base;
        f[key] = std::move(value);
        return f;
    };
    // Signed as the empty text, as an absent member is, and left out of the manifest.
    auto signed_without = [&](const char* key) {
        // The signature is made while the field is still there as empty text, and the field is
        // erased only then. It must therefore verify on a manifest that lacks the member.
        ordered_json m = signed_manifest(*publisher_, with(key, ""));
        m.erase(key);
        return m;
    };
    const ordered_json good = signed_manifest(*publisher_, base);
    // Keeps the signature made over the old digest, which no longer matches.
    ordered_json tampered = good;
    tampered["linux_sha256"] = std::string(64, 'c');
    ordered_json no_signature = good;
    no_signature.erase("signature");
    ordered_json number_signature = good;
    number_signature["signature"] = 1;
    // note is not one of the four signed fields, so the signature still holds and the offer must
    // be taken.
    ordered_json unsigned_member_changed = good;
    unsigned_member_changed["note"] = "not covered by the signature";

    struct Case {
        const char* name;
        ordered_json manifest;
        // The version that the unsigned channel record announces; it has to agree with the signed
        // one.
        const char* hint;
        // The version of the launcher that is judging the offer.
        const char* own;
        LauncherOffer want;
    };
    const std::vector<Case> cases = {
        {"accepted", good, "1.2.0", "1.0.0.0", LauncherOffer::take},
        {"hint equal as numbers", good, "1.2.0.0", "1.1.65535", LauncherOffer::take},
        {"an unsigned member beside", unsigned_member_changed, "1.2.0", "1.0", LauncherOffer::take},
        {"digest in upper case",
         signed_manifest(*publisher_, with("linux_sha256", "AAAA" + full.substr(4))), "1.2.0",
         "1.0", LauncherOffer::take},
        {"signed field changed", tampered, "1.2.0", "1.0", LauncherOffer::bad_signature},
        {"no signature", no_signature, "1.2.0", "1.0", LauncherOffer::bad_signature},
        {"signature not text", number_signature, "1.2.0", "1.0", LauncherOffer::bad_signature},
        {"not an object", ordered_json::array({good}), "1.2.0", "1.0",
         LauncherOffer::bad_signature},
        {"not JSON (null)", ordered_json(), "1.2.0", "1.0", LauncherOffer::bad_signature},
        {"signed version not a version",
         signed_manifest(*publisher_, with("launcher_version", "1.2.x")), "1.2.x", "1.0",
         LauncherOffer::bad_signature},
        {"signed version absent", signed_without("launcher_version"), "1.2.0", "1.0",
         LauncherOffer::bad_signature},
        {"signing time of another form",
         signed_manifest(*publisher_, with("signed_at", "2026-04-01")), "1.2.0", "1.0",
         LauncherOffer::bad_signature},
        {"digest not text", signed_manifest(*publisher_, with("linux_sha256", 7)), "1.2.0", "1.0",
         LauncherOffer::bad_signature},
        {"hint of another version", good, "1.3.0", "1.0", LauncherOffer::hint_differs},
        {"hint not a version", good, "latest", "1.0", LauncherOffer::hint_differs},
        {"equal to the running version", good, "1.2.0", "1.2", LauncherOffer::not_newer},
        {"a downgrade", good, "1.2.0", "1.10", LauncherOffer::not_newer},
        {"only the other system's program", signed_manifest(*publisher_, with("linux_sha256", "")),
         "1.2.0", "1.0", LauncherOffer::no_digest},
        {"digest absent", signed_without("linux_sha256"), "1.2.0", "1.0", LauncherOffer::no_digest},
        {"short digest", signed_manifest(*publisher_, with("linux_sha256", full.substr(0, 32))),
         "1.2.0", "1.0", LauncherOffer::no_digest},
        {"digest one digit too long",
         signed_manifest(*publisher_, with("linux_sha256", full + "a")), "1.2.0", "1.0",
         LauncherOffer::no_digest},
        {"digest not hexadecimal",
         signed_manifest(*publisher_, with("linux_sha256", std::string(63, 'a') + "g")), "1.2.0",
         "1.0", LauncherOffer::no_digest},
    };
    for (const Case& c : cases) {
        const auto v = update_verify::judge_launcher_offer(
            c.manifest, c.hint, c.own, "linux_sha256", publisher_->public_key_hex());
        // Compared by name, so that a failure prints the verdicts as words.
        EXPECT_EQ(update_verify::to_string(v.verdict),
                  std::string(update_verify::to_string(c.want)))
            << c.name;
        if (c.want == LauncherOffer::take) {
            // The upper-case case signs "AAAA" and 60 times 'a' and must still give 64 times 'a',
            // so the caller can compare it directly with a computed lower-case digest.
            EXPECT_EQ(v.sha256, full) << c.name << ": the digest as 64 lower-case digits";
        } else {
            // A refused offer hands out no digest, so a caller that overlooks the verdict has
            // nothing to match a download against.
            EXPECT_EQ(v.sha256, "") << c.name;
        }
    }

    // Another key's signature over the same fields.
    const ChannelPublisher other;
    // The manifest is sound in itself, but it is checked against the suite's key and not the one
    // that signed it.
    const auto foreign = update_verify::judge_launcher_offer(
        signed_manifest(other, base), "1.2.0", "1.0", "linux_sha256", publisher_->public_key_hex());
    EXPECT_EQ(foreign.verdict, LauncherOffer::bad_signature);
    // The Windows program's digest is the one a Windows launcher judges.
    const auto windows = update_verify::judge_launcher_offer(
        signed_manifest(*publisher_, with("linux_sha256", "")), "1.2.0", "1.0", "windows_sha256",
        publisher_->public_key_hex());
    // The same kind of manifest gave no_digest above when linux_sha256 was asked for. The field
    // name passed in decides which program is judged, and the empty digest of the other system
    // does not matter.
    EXPECT_EQ(windows.verdict, LauncherOffer::take);
    EXPECT_EQ(windows.sha256, std::string(64, 'b'));
}

}  // namespace
