// The three manifest checks on manifests made by the publisher tool and then
// altered: what verifies, what is "bad", what is "absent", and that only "ok"
// carries contents.
#include "published_channel.h"

#include "update_verify/update_verify.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using nlohmann::ordered_json;
using talvero::test::ChannelPublisher;
using talvero::test::read_file;
using update_verify::Check;

// Feeds manifests made by the publisher tool to the update_verify checks, mostly after altering
// them, and pins the outcome. The fixture publishes two channels once for the suite and keeps the
// parsed manifests as shared state, so a test copies one before changing it. Table rows pair a
// label and an altering function with the expected outcome, and the loop below each table applies
// them to a fresh copy. Rows that sign again with the real key isolate the rules on values: the
// signature holds there, so a refusal must come from the value itself.
const std::string UNICODE_NAME = "imagini/ședință ✓.png";

// GoogleTest builds a new fixture object for each test, so what is costly to make is static and
// shared by the suite. Tests must leave app_, runtime_ and runtime_no_sha_ unchanged, because a
// later test reads the same objects.
class PublishedManifests : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        publisher_ = new ChannelPublisher(ChannelPublisher::Sources::sample);
        // The folder name matters: with no --channel given, "full" becomes the signed channel, and
        // WholeDeliveryAlterations expects that very text.
        publisher_->publish(dir_ / "full",
                            {"--signed-at", "2026-03-01T08:00:00Z", "--app-version", "2.4.0"});
        // Gives a runtime manifest whose signature covers an empty runtime_sha256, the starting
        // point for the from_empty_sha rows.
        publisher_->publish(dir_ / "no_sha", {"--empty-runtime-sha256"});
        app_ = ordered_json::parse(read_file(dir_ / "full" / "app_manifest.json"));
        runtime_ = ordered_json::parse(read_file(dir_ / "full" / "runtime_manifest.json"));
        runtime_no_sha_ = ordered_json::parse(read_file(dir_ / "no_sha" / "runtime_manifest.json"));
    }
    static void TearDownTestSuite() {
        delete publisher_;
        publisher_ = nullptr;
        std::filesystem::remove_all(dir_);
    }

    // Dereferences publisher_, so it may be called only between SetUpTestSuite and
    // TearDownTestSuite.
    static const std::string& key() { return publisher_->public_key_hex(); }
    // Signs the canonical bytes, which depend on the values and not on the order of members. The
    // resign helpers below use it to give an altered manifest a signature that really matches.
    static std::string sign_canonical(const ordered_json& value) {
        return publisher_->sign(update_verify::canonical_bytes(value));
    }

    static inline ChannelPublisher* publisher_ = nullptr;
    // The process id in the name keeps two test processes running at the same time from sharing,
    // and deleting, one folder.
    static inline const std::filesystem::path dir_ =
        std::filesystem::temp_directory_path() /
        ("talvero-manifests-" + std::to_string(::getpid()));
    static inline ordered_json app_;
    static inline ordered_json runtime_;
    static inline ordered_json runtime_no_sha_;
};

// "bad", "missing" and "absent" never carry contents.
void expect_outcome(const update_verify::Verified& got, Check want, const std::string& label) {
    // Having std::string on one side makes this a comparison of text, and a failure prints the
    // outcome names.
    EXPECT_EQ(update_verify::to_string(got.outcome), std::string(update_verify::to_string(want)))
        << label;
    if (want != Check::ok) {
        // Contents must be an empty object; a null value would not compare equal to it.
        EXPECT_EQ(got.content, ordered_json::object()) << label;
    }
}

TEST_F(PublishedManifests, PublishedManifestsVerifyWithTheirContents) {
    const auto files = update_verify::verify_manifest(app_, key());
    ASSERT_EQ(files.outcome, Check::ok);
    EXPECT_EQ(files.content, app_["files"]);
    // The sample application has three files: main_user.py, a/b.png and the one with the non-ASCII
    // name.
    EXPECT_EQ(files.content.size(), 3u);
    EXPECT_TRUE(files.content.contains(UNICODE_NAME));

    const auto meta = update_verify::verify_manifest_meta(app_, key());
    ASSERT_EQ(meta.outcome, Check::ok);
    // The exact text shows that the contents hold just the two identity fields, without the
    // channel or a signature.
    EXPECT_EQ(meta.content.dump(), R"({"app_version":"2.4.0","signed_at":"2026-03-01T08:00:00Z"})");

    const auto rt = update_verify::verify_runtime_manifest(runtime_, key());
    ASSERT_EQ(rt.outcome, Check::ok);
    ASSERT_EQ(rt.content.size(), 3u);
    auto it = rt.content.begin();
    // Steps through the contents and the key list side by side, so the order must match too. The
    // size check above has to come first, since it keeps the iterator from running past the end.
    for (const char* k : update_verify::RUNTIME_SIGNED_KEYS) EXPECT_EQ((it++).key(), k);
    EXPECT_EQ(rt.content.at("runtime_sha256"), runtime_["runtime_sha256"]);
    EXPECT_EQ(rt.content.at("runtime_version").get<std::string>(),
              runtime_["runtime_sha256"].get<std::string>().substr(0, 32));
    EXPECT_EQ(rt.content.at("app_version"), "2.4.0");
}

TEST_F(PublishedManifests, AnotherKeyVerifiesNothing) {
    // This publisher has a key pair of its own. The signatures are present but do not match that
    // key, so the outcome is "bad" and not "absent".
    const ChannelPublisher other;
    expect_outcome(update_verify::verify_manifest(app_, other.public_key_hex()), Check::bad,
                   "files");
    expect_outcome(update_verify::verify_manifest_meta(app_, other.public_key_hex()), Check::bad,
                   "meta");
    expect_outcome(update_verify::verify_runtime_manifest(runtime_, other.public_key_hex()),
                   Check::bad, "runtime");
}

// The text of a manifest is irrelevant: only the parsed values are signed.
TEST_F(PublishedManifests, TextFormDoesNotMatter) {
    // Members of files reversed, the manifest re-indented with line breaks and blanks.
    ordered_json reordered = app_;
    ordered_json reversed = ordered_json::object();
    for (auto it = app_["files"].rbegin(); it != app_["files"].rend(); ++it)
        reversed[it.key()] = *it;
    reordered["files"] = reversed;
    // Guards the test itself: if the reversal had left the order as it was, the checks below would
    // prove nothing.
    ASSERT_NE(reordered["files"].begin().key(), app_["files"].begin().key());
    std::string spaced = reordered.dump(7);
    // Position 1 is just after the opening brace, where JSON allows whitespace.
    spaced.insert(1, " \r\n\t ");

    // Every character beyond ASCII written as a \u escape (the name among them).
    const std::string escaped = app_.dump(-1, ' ', /*ensure_ascii=*/true);
    ASSERT_EQ(escaped.find("ș"), std::string::npos);
    // The letter ș is U+0219, so finding this escape shows that the name was really rewritten.
    ASSERT_NE(escaped.find("\\u0219"), std::string::npos);

    for (const std::string& text : {spaced, escaped}) {
        // Parsing brings both texts back to the same values, and the canonical bytes are built
        // from those.
        const auto manifest = ordered_json::parse(text);
        const auto files = update_verify::verify_manifest(manifest, key());
        EXPECT_EQ(files.outcome, Check::ok) << text;
        EXPECT_TRUE(files.content.contains(UNICODE_NAME)) << text;
        EXPECT_EQ(update_verify::verify_manifest_meta(manifest, key()).outcome, Check::ok) << text;
    }
}

// A name given twice counts once, with its last value, in the signed bytes and in the map.
TEST_F(PublishedManifests, DuplicateMemberCountsOnceWithItsLastValue) {
    const std::string real = app_["files"]["main_user.py"].get<std::string>();
    const std::string fake(64, 'f');
    const std::string text = read_file(dir_ / "full" / "app_manifest.json");
    // Spelled exactly as the tool writes the member, with one blank after the colon.
    const std::string member = "\"main_user.py\": \"" + real + "\"";
    // Without this check a changed layout would make find return npos, and the replace below would
    // throw instead of giving a clear failure.
    ASSERT_NE(text.find(member), std::string::npos);

    // Works on a copy of the published text, because a duplicate name can exist in text but not in
    // a parsed object.
    auto with_member = [&](const std::string& replacement) {
        std::string t = text;
        t.replace(t.find(member), member.size(), replacement);
        return ordered_json::parse(t);
    };
    // Fake first, real last: the signature still holds and the map has the real digest.
    const auto fake_first = with_member("\"main_user.py\": \"" + fake + "\", " + member);
    const auto ok = update_verify::verify_manifest(fake_first, key());
    ASSERT_EQ(ok.outcome, Check::ok);
    // Still three: the repeated name did not add an entry.
    EXPECT_EQ(ok.content.size(), 3u);
    EXPECT_EQ(ok.content.at("main_user.py"), real);

    // Real first, fake last: the fake one is what would be signed.
    const auto fake_last = with_member(member + ", \"main_user.py\": \"" + fake + "\"");
    // The published signature covers the real digest, while the parsed map now holds the fake one.
    expect_outcome(update_verify::verify_manifest(fake_last, key()), Check::bad, "fake last");

    // Signed over the map with the last value, it verifies and that value is the map's.
    ordered_json resigned = fake_last;
    // The parsed map already holds the fake digest alone, so that is the value signed here.
    resigned["signature"] = sign_canonical(resigned["files"]);
    const auto last = update_verify::verify_manifest(resigned, key());
    ASSERT_EQ(last.outcome, Check::ok);
    EXPECT_EQ(last.content.at("main_user.py"), fake);
    EXPECT_EQ(last.content.size(), 3u);
}

// One altered manifest is given to both verify_manifest and verify_manifest_meta, and files and
// meta are their expected outcomes. Keeping the two in one row shows that damage to what one
// signature covers leaves the other check as it was.
struct Alteration {
    const char* label;
    std::function<void(ordered_json&)> alter;
    Check files;
    Check meta;
};

TEST_F(PublishedManifests, AppManifestAlterations) {
    const auto resign_files = [](ordered_json& m) { m["signature"] = sign_canonical(m["files"]); };
    const auto resign_meta = [](ordered_json& m) {
        ordered_json identity = ordered_json::object();
        // A missing member is signed as empty text. Testing with contains first matters:
        // operator[] on a missing name would insert a null into the manifest, and the rows about
        // absent members would no longer test absence.
        for (const char* k : update_verify::MANIFEST_META_KEYS) {
            identity[k] = m.contains(k) ? m[k] : ordered_json("");
        }
        m["meta_signature"] = sign_canonical(identity);
    };
    // The two signatures treat emptiness differently. An absent or empty "signature" is bad, while
    // meta_signature counts as absent when it is missing, "", null, false, 0, [] or {}. The values
    // true and 1 are not empty, so they are bad.
    const std::vector<Alteration> cases = {
        {"files absent", [](ordered_json& m) { m.erase("files"); }, Check::bad, Check::ok},
        {"files empty and signed",
         [&](ordered_json& m) {
             // The signature over {} is genuine, so the refusal comes from the map being empty.
             m["files"] = ordered_json::object();
             resign_files(m);
         },
         Check::bad, Check::ok},
        {"files an array and signed",
         [&](ordered_json& m) {
             // Here too the signature matches; an array in place of the name-to-digest object is
             // what gets refused.
             m["files"] = ordered_json::array({"main_user.py"});
             resign_files(m);
         },
         Check::bad, Check::ok},
        {"a digest changed", [](ordered_json& m) { m["files"]["a/b.png"] = std::string(64, '0'); },
         Check::bad, Check::ok},
        {"a file added", [](ordered_json& m) { m["files"]["evil.py"] = std::string(64, '0'); },
         Check::bad, Check::ok},
        {"signature absent", [](ordered_json& m) { m.erase("signature"); }, Check::bad, Check::ok},
        {"signature empty", [](ordered_json& m) { m["signature"] = ""; }, Check::bad, Check::ok},
        {"signature a number", [](ordered_json& m) { m["signature"] = 12345; }, Check::bad,
         Check::ok},
        {"signature a list of its digits",
         [](ordered_json& m) { m["signature"] = ordered_json::array({m["signature"]}); },
         Check::bad, Check::ok},
        {"signature one digit flipped",
         [](ordered_json& m) {
             std::string s = m["signature"];
             // Picks a digit that surely differs: "0" becomes "1" and anything else becomes "0".
             // Writing a fixed digit would sometimes leave the signature unchanged.
             s[10] = s[10] == '0' ? '1' : '0';
             m["signature"] = s;
         },
         Check::bad, Check::ok},
        {"signature is the meta signature",
         [](ordered_json& m) { m["signature"] = m["meta_signature"]; }, Check::bad, Check::ok},
        {"members beyond the format are ignored",
         [](ordered_json& m) {
             // Neither signature covers these names, so adding them changes nothing for either
             // check.
             m["comment"] = "anything";
             m["files_extra"] = {{"x", "y"}};
         },
         Check::ok, Check::ok},
        // The delivery identity.
        {"meta_signature absent", [](ordered_json& m) { m.erase("meta_signature"); }, Check::ok,
         Check::absent},
        {"meta_signature empty text", [](ordered_json& m) { m["meta_signature"] = ""; }, Check::ok,
         Check::absent},
        {"meta_signature null", [](ordered_json& m) { m["meta_signature"] = nullptr; }, Check::ok,
         Check::absent},
        {"meta_signature false", [](ordered_json& m) { m["meta_signature"] = false; }, Check::ok,
         Check::absent},
        {"meta_signature 0", [](ordered_json& m) { m["meta_signature"] = 0; }, Check::ok,
         Check::absent},
        {"meta_signature []", [](ordered_json& m) { m["meta_signature"] = ordered_json::array(); },
         Check::ok, Check::absent},
        {"meta_signature {}", [](ordered_json& m) { m["meta_signature"] = ordered_json::object(); },
         Check::ok, Check::absent},
        {"meta_signature true", [](ordered_json& m) { m["meta_signature"] = true; }, Check::ok,
         Check::bad},
        {"meta_signature 1", [](ordered_json& m) { m["meta_signature"] = 1; }, Check::ok,
         Check::bad},
        {"signed_at empty, identity re-signed",
         [&](ordered_json& m) {
             // The new signature covers the empty text and matches, so this row shows that
             // signed_at may not be empty.
             m["signed_at"] = "";
             resign_meta(m);
         },
         Check::ok, Check::bad},
        {"signed_at absent, identity re-signed",
         [&](ordered_json& m) {
             // Signed as if it were empty text, and refused just as the empty value is.
             m.erase("signed_at");
             resign_meta(m);
         },
         Check::ok, Check::bad},
        {"app_version absent, identity re-signed",
         [&](ordered_json& m) {
             // The identity needs app_version, unlike the runtime manifest, where a missing one is
             // accepted once it is signed as empty text.
             m.erase("app_version");
             resign_meta(m);
         },
         Check::ok, Check::bad},
        {"signed_at a number", [](ordered_json& m) { m["signed_at"] = 20260301; }, Check::ok,
         Check::bad},
        {"signed_at moved later", [](ordered_json& m) { m["signed_at"] = "2026-03-09T08:00:00Z"; },
         Check::ok, Check::bad},
        {"app_version changed", [](ordered_json& m) { m["app_version"] = "2.4.1"; }, Check::ok,
         Check::bad},
        {"identity re-signed with the new signed_at",
         [&](ordered_json& m) {
             // Shows that a later time is fine once it is signed; without the new signature the
             // same value is bad in the row "signed_at moved later".
             m["signed_at"] = "2026-03-09T08:00:00Z";
             resign_meta(m);
         },
         Check::ok, Check::ok},
        {"meta_signature is the files signature",
         [](ordered_json& m) { m["meta_signature"] = m["signature"]; }, Check::ok, Check::bad},
        // Text order is time order in one form only; every other one is refused.
        {"signed_at with a fraction, identity re-signed",
         [&](ordered_json& m) {
             // Half a second later than 08:00:00Z, yet it sorts before it as text, because "."
             // (0x2E) is less than "Z" (0x5A).
             m["signed_at"] = "2026-03-01T08:00:00.5Z";
             resign_meta(m);
         },
         Check::ok, Check::bad},
        {"signed_at with an offset, identity re-signed",
         [&](ordered_json& m) {
             // The same instant as 08:00:00Z, yet it sorts after it as text.
             m["signed_at"] = "2026-03-01T09:00:00+01:00";
             resign_meta(m);
         },
         Check::ok, Check::bad},
        {"signed_at without leading zeros, identity re-signed",
         [&](ordered_json& m) {
             // A day in February that would sort after "2026-03-01", because "2" is compared with
             // "0" in the month.
             m["signed_at"] = "2026-2-10T08:00:00Z";
             resign_meta(m);
         },
         Check::ok, Check::bad},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row, so alterations do not add up and app_ stays as published.
        ordered_json m = app_;
        c.alter(m);
        expect_outcome(update_verify::verify_manifest(m, key()), c.files,
                       std::string(c.label) + " / files");
        expect_outcome(update_verify::verify_manifest_meta(m, key()), c.meta,
                       std::string(c.label) + " / meta");
    }
}

TEST_F(PublishedManifests, WholeDeliveryAlterations) {
    const auto resign = [](ordered_json& m) {
        ordered_json delivery = ordered_json::object();
        // Follows the same pattern as resign_meta, over the delivery's longer list of keys, with
        // empty text for a missing member.
        for (const char* k : update_verify::DELIVERY_SIGNED_KEYS) {
            delivery[k] = m.contains(k) ? m[k] : ordered_json("");
        }
        m["delivery_signature"] = sign_canonical(delivery);
    };
    // The unaltered manifest must pass first; otherwise a "bad" in the table could have some other
    // cause.
    const auto published = update_verify::verify_manifest_delivery(app_, key());
    ASSERT_EQ(published.outcome, Check::ok);
    // Comparing with canonical bytes shows that the contents come back in canonical order and hold
    // these six fields and no more.
    EXPECT_EQ(published.content.dump(), update_verify::canonical_bytes(ordered_json{
                                            {"app_version", "2.4.0"},
                                            {"channel", "full"},
                                            {"files", app_["files"]},
                                            {"runtime_sha256", runtime_["runtime_sha256"]},
                                            {"runtime_version", runtime_["runtime_version"]},
                                            {"signed_at", "2026-03-01T08:00:00Z"}}));

    struct Case {
        const char* label;
        std::function<void(ordered_json&)> alter;
        Check delivery;
    };
    const std::vector<Case> cases = {
        {"delivery_signature absent", [](ordered_json& m) { m.erase("delivery_signature"); },
         Check::absent},
        {"delivery_signature null", [](ordered_json& m) { m["delivery_signature"] = nullptr; },
         Check::absent},
        {"files of another release with their own signature",
         [](ordered_json& m) {
             // The file map and its own signature agree here, so verify_manifest would accept the
             // pair. The delivery signature covers the files as well, which is what exposes a map
             // taken from another release.
             m["files"]["a/b.png"] = std::string(64, '0');
             m["signature"] = sign_canonical(m["files"]);
         },
         Check::bad},
        {"another channel", [](ordered_json& m) { m["channel"] = "talvero-user-beta"; },
         Check::bad},
        {"another runtime", [](ordered_json& m) { m["runtime_version"] = std::string(32, '0'); },
         Check::bad},
        {"runtime_sha256 emptied", [](ordered_json& m) { m["runtime_sha256"] = ""; }, Check::bad},
        {"a later signed_at", [](ordered_json& m) { m["signed_at"] = "2026-03-09T08:00:00Z"; },
         Check::bad},
        {"re-signed with runtime_sha256 empty",
         [&](ordered_json& m) {
             // An empty digest is valid as long as it was signed that way; emptied without a new
             // signature, it is bad in the row "runtime_sha256 emptied".
             m["runtime_sha256"] = "";
             resign(m);
         },
         Check::ok},
        {"re-signed without a channel",
         [&](ordered_json& m) {
             // The channel is signed as empty text and the signature matches, but a delivery has
             // to name its channel.
             m.erase("channel");
             resign(m);
         },
         Check::bad},
        {"re-signed with runtime_sha256 a number",
         [&](ordered_json& m) {
             // The signature covers the number 7 and matches, so it is the type that is refused.
             m["runtime_sha256"] = 7;
             resign(m);
         },
         Check::bad},
        {"re-signed with signed_at in another form",
         [&](ordered_json& m) {
             // The delivery holds signed_at to the same single form as the identity does.
             m["signed_at"] = "2026-03-01T08:00:00.5Z";
             resign(m);
         },
         Check::bad},
        {"delivery_signature is the files signature",
         [](ordered_json& m) { m["delivery_signature"] = m["signature"]; }, Check::bad},
    };
    for (const auto& c : cases) {
        ordered_json m = app_;
        c.alter(m);
        expect_outcome(update_verify::verify_manifest_delivery(m, key()), c.delivery, c.label);
    }
}

TEST_F(PublishedManifests, RuntimeManifestAlterations) {
    const auto resign = [](ordered_json& m) {
        ordered_json fields = ordered_json::object();
        // This list must match what verify_runtime_manifest rebuilds, including empty text for a
        // missing member; otherwise the "ok" rows that sign again would fail.
        for (const char* k : update_verify::RUNTIME_SIGNED_KEYS) {
            fields[k] = m.contains(k) ? m[k] : ordered_json("");
        }
        m["signature"] = sign_canonical(fields);
    };
    struct Case {
        const char* label;
        bool from_empty_sha;  // start from the manifest published with runtime_sha256 ""
        std::function<void(ordered_json&)> alter;
        Check want;
    };
    // For runtime_sha256 and app_version a missing member counts as empty text, so leaving one out
    // is fine if empty text was signed and bad if a value was. A null, a number, a boolean or an
    // object does not count as empty text.
    const std::vector<Case> cases = {
        {"signed over an empty runtime_sha256, member kept", true, [](ordered_json&) {}, Check::ok},
        {"signed over an empty runtime_sha256, member left out", true,
         [](ordered_json& m) { m.erase("runtime_sha256"); }, Check::ok},
        {"runtime_sha256 left out of a manifest signed over it", false,
         [](ordered_json& m) { m.erase("runtime_sha256"); }, Check::bad},
        {"app_version absent, re-signed over empty text", false,
         [&](ordered_json& m) {
             m.erase("app_version");
             resign(m);
         },
         Check::ok},
        {"runtime_version empty, re-signed", false,
         [&](ordered_json& m) {
             // The signature matches, so this shows that runtime_version, unlike the other two
             // fields, may not be empty.
             m["runtime_version"] = "";
             resign(m);
         },
         Check::bad},
        {"runtime_version absent, re-signed", false,
         [&](ordered_json& m) {
             // Counts as empty text and is refused for the same reason as the row above.
             m.erase("runtime_version");
             resign(m);
         },
         Check::bad},
        {"runtime_version a number", false, [](ordered_json& m) { m["runtime_version"] = 42; },
         Check::bad},
        {"runtime_sha256 null", true, [](ordered_json& m) { m["runtime_sha256"] = nullptr; },
         Check::bad},
        {"app_version a boolean", false, [](ordered_json& m) { m["app_version"] = true; },
         Check::bad},
        {"app_version an object", false,
         [](ordered_json& m) {
             m["app_version"] = {{"v", "1"}};
         },
         Check::bad},
        {"runtime_version changed", false,
         [](ordered_json& m) { m["runtime_version"] = "0000000000000000"; }, Check::bad},
        {"app_version changed", false, [](ordered_json& m) { m["app_version"] = "2.4.1"; },
         Check::bad},
        {"runtime_sha256 changed", false,
         [](ordered_json& m) { m["runtime_sha256"] = std::string(64, 'a'); }, Check::bad},
        {"signature absent", false, [](ordered_json& m) { m.erase("signature"); }, Check::bad},
        {"signature empty", false, [](ordered_json& m) { m["signature"] = ""; }, Check::bad},
        {"signature a number", false, [](ordered_json& m) { m["signature"] = 7; }, Check::bad},
        {"signature upper-case", false,
         [](ordered_json& m) {
             std::string s = m["signature"];
             // Hex digits mean the same in either case, so the signature still verifies. The cast
             // to unsigned char is needed because toupper is undefined for negative values other
             // than EOF.
             for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             m["signature"] = s;
         },
         Check::ok},
    };
    for (const auto& c : cases) {
        // The starting manifest decides what the signature covers: a real digest, or empty text
        // for the from_empty_sha rows.
        ordered_json m = c.from_empty_sha ? runtime_no_sha_ : runtime_;
        c.alter(m);
        const auto got = update_verify::verify_runtime_manifest(m, key());
        expect_outcome(got, c.want, c.label);
        if (c.want == Check::ok && c.from_empty_sha) {
            // The contents must carry the member as "" even when the manifest left it out. The
            // default "(absent)" makes a missing member differ from an empty one.
            EXPECT_EQ(got.content.value("runtime_sha256", "(absent)"), "") << c.label;
        }
    }
}

TEST_F(PublishedManifests, ValuesThatAreNotObjectsAreBad) {
    // The array holds a valid manifest, which shows that the checks do not look inside a wrapper.
    for (const ordered_json& v : {ordered_json(nullptr), ordered_json("text"), ordered_json(3),
                                  ordered_json::array({app_}), ordered_json(true)}) {
        expect_outcome(update_verify::verify_manifest(v, key()), Check::bad, v.dump());
        // A value that is not an object is "bad" here, not "absent", although it has no
        // meta_signature either.
        expect_outcome(update_verify::verify_manifest_meta(v, key()), Check::bad, v.dump());
        expect_outcome(update_verify::verify_runtime_manifest(v, key()), Check::bad, v.dump());
    }
}

}  // namespace
