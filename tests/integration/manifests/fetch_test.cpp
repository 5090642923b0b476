// fetch_signed_manifest and fetch_signed_runtime_manifest against the local storage
// service: what each answer becomes, what reaches the security log, and one GET
// per fetch with the bearer header.
#include "published_channel.h"

#include "storage_service.h"
#include "update_verify/update_verify.h"

#include "account/identity.h"
#include "common/deployment.h"
#include "platform/system.h"
#include "storage/manifests.h"
#include "storage/security_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace storage = talvero::storage;
using nlohmann::ordered_json;
using talvero::storage::Outcome;
using talvero::test::Fault;
using talvero::test::read_file;
using talvero::test::StorageService;

// Serves both as the channel name passed to the fetches and as the folder of its objects in the
// bucket.
const std::string PREFIX = "talvero-user";
const std::string APP = PREFIX + "/app_manifest.json";
const std::string RUNTIME = PREFIX + "/runtime_manifest.json";
// The log is compared with these texts exactly, diacritics included. The first two go with a
// refused manifest; LOG_META_ABSENT can also go with one that is accepted.
const std::string LOG_META_BAD =
    "bootstrapper: manifest cu semnătură de VERSIUNE invalidă — update refuzat";
const std::string LOG_DELIVERY_BAD =
    "bootstrapper: manifest cu semnătură de LIVRARE invalidă — update refuzat";
const std::string LOG_META_ABSENT =
    "bootstrapper: manifest fără semnătură de versiune (deploy vechi) — fără apărare la "
    "retrogradare";

// set_deployment keeps every replaced value alive for the process (references to it
// may be held); holding them here keeps them reachable for the leak checker.
void use_deployment(talvero::Deployment d) {
    // The vector is never freed, so at exit it is still reachable, and through it every value it
    // holds.
    static auto* replaced = new std::vector<const talvero::Deployment*>();
    // Taken before the switch, because afterwards deployment() refers to the new value.
    replaced->push_back(&talvero::deployment());
    talvero::set_deployment(std::move(d));
}

// Each test gets its own storage service and data folder, while the publisher, and with it the
// signing key, is shared by the suite. A test publishes or puts objects into the bucket, fetches
// them, then looks at the result, the security log and the service's requests.
class ManifestFetch : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        publisher_ =
            new talvero::test::ChannelPublisher(talvero::test::ChannelPublisher::Sources::sample);
    }
    static void TearDownTestSuite() {
        delete publisher_;
        publisher_ = nullptr;
    }

    void SetUp() override {
        talvero::Deployment d = svc_.deployment();
        // Ties the two halves together: the code under test verifies with the key that the
        // publisher signs with. Without this line no published manifest would pass.
        d.public_key_hex = publisher_->public_key_hex();
        use_deployment(d);
        // TOKEN is global and would otherwise carry state from one test into the next.
        talvero::account::TOKEN.reset();
        token_ = svc_.id_token();
    }
    void TearDown() override { use_deployment(talvero::Deployment::compiled()); }

    // Publishes the channel into the bucket.
    void publish(std::initializer_list<std::string> extra = {}) {
        publisher_->publish(svc_.root() / PREFIX, extra);
        // Empties the service's request log, so that requests() later counts only what the fetches
        // did.
        svc_.clear_log();
    }
    ordered_json object(const std::string& name) {
        return ordered_json::parse(read_file(svc_.root() / name));
    }
    // Writes the JSON again with an indent of 2. Signatures survive this because they cover the
    // canonical bytes of the values, not the file's layout.
    void put(const std::string& name, const ordered_json& value) { svc_.put(name, value.dump(2)); }

    // Each entry's message, the timestamps checked and cut off.
    std::vector<std::string> log_messages() {
        const fs::path file = data_.path() / "Talvero" / "update_security.log";
        std::vector<std::string> out;
        // A missing file counts as an empty log, so callers can check for "no entries" without
        // caring whether the file was created.
        if (!fs::exists(file)) return out;
        const std::string text = read_file(file);
        // Each entry ends with the system's line end.
        const std::regex entry(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\] ([^\r\n]*))" +
                               std::string(talvero::platform::text_line_end()));
        std::size_t consumed = 0;
        // A regex search skips text that does not match, so each match must begin where the one
        // before ended. With entries of 80 and 90 bytes the second must start at 80, and consumed
        // ends at 170, the size of the file. Any malformed text between or after entries breaks
        // one of the two checks.
        for (auto it = std::sregex_iterator(text.begin(), text.end(), entry);
             it != std::sregex_iterator(); ++it) {
            EXPECT_EQ(static_cast<std::size_t>(it->position()), consumed) << text;
            consumed = static_cast<std::size_t>(it->position() + it->length());
            out.push_back((*it)[1].str());
        }
        EXPECT_EQ(consumed, text.size()) << text;
        return out;
    }

    storage::AppManifestResult fetch_app() {
        // Only this fetch receives the data folder, where the security log lies; the runtime fetch
        // has no such parameter.
        return storage::fetch_signed_manifest(token_, PREFIX, data_.path() / "Talvero");
    }
    storage::RuntimeManifestResult fetch_runtime() {
        return storage::fetch_signed_runtime_manifest(token_, PREFIX);
    }

    // A refused or missing manifest must hand out nothing, not even its valid parts. Each member
    // is an empty object, not null.
    static void expect_empty(const storage::AppManifestResult& r, const std::string& label) {
        EXPECT_EQ(r.files, ordered_json::object()) << label;
        EXPECT_EQ(r.identity, ordered_json::object()) << label;
        EXPECT_EQ(r.delivery, ordered_json::object()) << label;
    }

    static inline talvero::test::ChannelPublisher* publisher_ = nullptr;
    StorageService svc_;
    talvero::test::TempDir data_;
    std::string token_;
};

TEST_F(ManifestFetch, PublishedChannelIsOkWithItsMapIdentityAndFields) {
    publish({"--signed-at", "2026-03-01T08:00:00Z", "--app-version", "2.4.0"});

    const auto app = fetch_app();
    ASSERT_EQ(app.outcome, Outcome::ok);
    EXPECT_EQ(app.files, object(APP)["files"]);
    // Comparing the dumped text also fixes the key order, app_version before signed_at, and shows
    // that nothing else is in the identity.
    EXPECT_EQ(app.identity.dump(), R"({"app_version":"2.4.0","signed_at":"2026-03-01T08:00:00Z"})");

    const auto rt = fetch_runtime();
    ASSERT_EQ(rt.outcome, Outcome::ok);
    const ordered_json published = object(RUNTIME);
    // Just these three fields come back, in this order; the manifest's signature is not passed on.
    EXPECT_EQ(rt.fields, (ordered_json{{"runtime_sha256", published["runtime_sha256"]},
                                       {"runtime_version", published["runtime_version"]},
                                       {"app_version", "2.4.0"}}));

    EXPECT_TRUE(log_messages().empty());  // a fully signed delivery is logged by nobody here

    // One GET per fetch, at the object's address, with an accepted bearer token.
    const auto requests = svc_.requests();
    // Exactly two, so a retry or an extra request would fail here.
    ASSERT_EQ(requests.size(), 2u);
    // The slash in the object name is sent as %2F, which keeps the whole name one segment of the
    // path. The order is that of the two fetches above.
    const std::vector<std::string> names = {"talvero-user%2Fapp_manifest.json",
                                            "talvero-user%2Fruntime_manifest.json"};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(requests[i].method, "GET");
        EXPECT_EQ(requests[i].target, "/v0/b/" + svc_.bucket() + "/o/" + names[i] + "?alt=media");
        EXPECT_EQ(requests[i].auth, "ok");
    }
}

TEST_F(ManifestFetch, RefusalsAndTransportFailuresAreMissing) {
    publish();
    struct Case {
        const char* label;
        Fault fault;
    };
    // The status decides before the body does: the 500 carries valid JSON and is still missing. A
    // transfer that breaks off after 20 bytes is a transport failure, unlike the incomplete JSON
    // of the next test, which arrives whole and is bad.
    const std::vector<Case> cases = {
        {"403", {.target = "*", .status = 403}},
        {"404", {.target = "*", .status = 404}},
        {"500", {.target = "*", .status = 500, .body = "{\"files\": {}}"}},
        {"body cut short", {.target = "*", .cut_after = 20}},
    };
    for (const auto& c : cases) {
        // Faults are cleared first so that only this row's fault is in force.
        svc_.clear_faults();
        svc_.set_fault(c.fault);
        const auto app = fetch_app();
        EXPECT_EQ(app.outcome, Outcome::missing) << c.label;
        expect_empty(app, c.label);
        const auto rt = fetch_runtime();
        EXPECT_EQ(rt.outcome, Outcome::missing) << c.label;
        EXPECT_EQ(rt.fields, ordered_json::object()) << c.label;
    }
    svc_.clear_faults();

    // A channel without manifests: the service's own 404.
    const auto none =
        storage::fetch_signed_manifest(token_, "no-such-channel", data_.path() / "Talvero");
    EXPECT_EQ(none.outcome, Outcome::missing);
    EXPECT_EQ(storage::fetch_signed_runtime_manifest(token_, "no-such-channel").outcome,
              Outcome::missing);

    // No service at all.
    talvero::Deployment gone = talvero::deployment();
    {
        // Lives only inside this block. Its address is kept after it has gone, so the fetches
        // below go to a place where nobody answers.
        StorageService other;
        gone.storage_url = other.base_url();
    }
    use_deployment(gone);
    EXPECT_EQ(fetch_app().outcome, Outcome::missing);
    EXPECT_EQ(fetch_runtime().outcome, Outcome::missing);

    EXPECT_TRUE(log_messages().empty());
}

TEST_F(ManifestFetch, BodiesThatAreNotJsonAreBad) {
    publish();
    const std::vector<std::pair<const char*, std::string>> bodies = {
        {"HTML page", "<!DOCTYPE html><html><body><h1>Sign in</h1></body></html>"},
        {"empty", ""},
        {"JSON cut short", "{\"files\": {\"main_user.py\": \"00\""},
        {"lone surrogate", R"({"files": {"\ud800": "00"}, "signature": "00"})"},
    };
    for (const auto& [label, body] : bodies) {
        svc_.put(APP, body);
        svc_.put(RUNTIME, body);
        const auto app = fetch_app();
        EXPECT_EQ(app.outcome, Outcome::bad) << label;
        expect_empty(app, label);
        const auto rt = fetch_runtime();
        EXPECT_EQ(rt.outcome, Outcome::bad) << label;
        EXPECT_EQ(rt.fields, ordered_json::object()) << label;
    }
    // Served with status 200 by a fault rather than as the object.
    svc_.set_fault({.target = "*", .status = 200, .body = "<html>maintenance</html>"});
    EXPECT_EQ(fetch_app().outcome, Outcome::bad);
    EXPECT_EQ(fetch_runtime().outcome, Outcome::bad);

    EXPECT_TRUE(log_messages().empty());  // nothing was verified, so nothing is logged here
}

// The delivery-identity and whole-delivery entries, and what the outcome is, for each
// kind of refused or weaker application manifest.
TEST_F(ManifestFetch, DeliveryIdentityDecidesTheEntries) {
    // Each publish overwrites the manifest in the bucket, so the object is read into a variable
    // before the next one. The three bases are: identity signed but delivery not, neither signed,
    // and everything signed.
    publish({"--signed-at", "2026-03-01T08:00:00Z", "--no-delivery-signature"});
    const ordered_json signed_manifest = object(APP);
    publish({"--no-meta-signature", "--no-delivery-signature"});
    const ordered_json unsigned_identity = object(APP);
    publish({"--signed-at", "2026-03-01T08:00:00Z"});
    const ordered_json bound = object(APP);
    // The file map and its own signature of another release, the rest this one's.
    ordered_json recombined = bound;
    recombined["files"] = {{"main_user.py", std::string(64, '1')}};
    // The new file map gets a valid signature of its own, while identity and delivery signature
    // stay those of bound. Each simple signature therefore holds, and only the delivery signature,
    // which covers the files too, shows that the parts do not belong together.
    recombined["signature"] = publisher_->sign(update_verify::canonical_bytes(recombined["files"]));

    // The helpers take the manifest by value, so the bases stay intact for other rows. They change
    // content and keep the old signatures, which then no longer match.
    const auto broken_files = [](ordered_json m) {
        m["files"]["main_user.py"] = std::string(64, '0');
        return m;
    };
    const auto broken_identity = [](ordered_json m) {
        m["signed_at"] = "2030-01-01T00:00:00Z";
        return m;
    };
    // The identity signature stays in place, so a manifest without signed_at counts as having an
    // invalid identity, not an absent one.
    const auto no_signed_at = [](ordered_json m) {
        m.erase("signed_at");
        return m;
    };
    struct Case {
        const char* label;
        ordered_json manifest;
        Outcome outcome;
        // Whether signed_at is expected in the result; read only for rows with outcome ok.
        bool identity;
        std::vector<std::string> entries;
    };
    // The rows also fix the order of the checks. With identity and file list both bad, only the
    // identity entry appears; with an absent identity and a bad list, its entry is still written.
    // So the identity is judged first, and a bad file list adds no entry of its own.
    const std::vector<Case> cases = {
        {"both signatures valid", signed_manifest, Outcome::ok, true, {}},
        {"no delivery identity, file list valid",
         unsigned_identity,
         Outcome::ok,
         false,
         {LOG_META_ABSENT}},
        {"identity bad, file list valid",
         broken_identity(signed_manifest),
         Outcome::bad,
         false,
         {LOG_META_BAD}},
        {"signed_at absent, file list valid",
         no_signed_at(signed_manifest),
         Outcome::bad,
         false,
         {LOG_META_BAD}},
        {"identity bad, file list bad",
         broken_identity(broken_files(signed_manifest)),
         Outcome::bad,
         false,
         {LOG_META_BAD}},
        {"identity valid, file list bad", broken_files(signed_manifest), Outcome::bad, false, {}},
        {"no delivery identity, file list bad",
         broken_files(unsigned_identity),
         Outcome::bad,
         false,
         {LOG_META_ABSENT}},
        {"whole delivery signed", bound, Outcome::ok, true, {}},
        {"file list and identity valid, delivery over other files",
         recombined,
         Outcome::bad,
         false,
         {LOG_DELIVERY_BAD}},
    };
    // The cases share one data folder, so the log grows from row to row and the expectation must
    // grow with it: six entries after the ninth case.
    std::vector<std::string> expected_log;
    for (const auto& c : cases) {
        put(APP, c.manifest);
        const auto got = fetch_app();
        EXPECT_EQ(got.outcome, c.outcome) << c.label;
        if (c.outcome == Outcome::ok) {
            EXPECT_EQ(got.files, c.manifest["files"]) << c.label;
            // bound() must be true just for manifests with a delivery signature; among the
            // accepted rows that is only "whole delivery signed".
            EXPECT_EQ(got.bound(), c.manifest.contains("delivery_signature")) << c.label;
            if (got.bound()) {
                // The verified delivery names the channel it was made for, and this must be the
                // one that was asked for.
                EXPECT_EQ(got.delivery["channel"], PREFIX) << c.label;
                EXPECT_EQ(got.delivery["files"], c.manifest["files"]) << c.label;
            }
            if (c.identity) {
                EXPECT_EQ(got.identity["signed_at"], "2026-03-01T08:00:00Z") << c.label;
            } else {
                EXPECT_EQ(got.identity, ordered_json::object()) << c.label;
            }
        } else {
            expect_empty(got, c.label);
        }
        expected_log.insert(expected_log.end(), c.entries.begin(), c.entries.end());
        EXPECT_EQ(log_messages(), expected_log) << c.label;  // each case appends only its own
    }
}

TEST_F(ManifestFetch, RuntimeManifestOutcomesWriteNoEntries) {
    publish({"--empty-runtime-sha256"});
    ordered_json m = object(RUNTIME);
    // The manifest was signed with an empty runtime_sha256. Removing the key keeps the signature
    // valid, so an absent field is verified as the empty string, and it also comes back as "" and
    // not as a missing key.
    m.erase("runtime_sha256");
    put(RUNTIME, m);
    const auto no_sha = fetch_runtime();
    ASSERT_EQ(no_sha.outcome, Outcome::ok);
    EXPECT_EQ(no_sha.fields["runtime_sha256"], "");

    // Changed without signing again, so the signature no longer fits and all fields are withheld.
    m["runtime_version"] = "0000000000000000";
    put(RUNTIME, m);
    const auto tampered = fetch_runtime();
    EXPECT_EQ(tampered.outcome, Outcome::bad);
    EXPECT_EQ(tampered.fields, ordered_json::object());

    // Neither an accepted nor a refused runtime manifest leaves a trace: even the log's folder was
    // not created.
    EXPECT_FALSE(fs::exists(data_.path() / "Talvero"));
}

TEST(SecLog, PrefixesTheLaunchersNameAndNeverThrows) {
    talvero::test::TempDir tmp;
    storage::_sec_log(tmp.path() / "Talvero", "runtime refuzat: hash invalid pentru runtime.zip");
    const std::string log = read_file(tmp.path() / "Talvero" / "update_security.log");
    // regex_match must cover the whole text, so the file holds exactly one entry with its line
    // end. The 19 characters in brackets are a timestamp such as 2026-03-01T08:00:00.
    EXPECT_TRUE(std::regex_match(
        log,
        std::regex(
            R"(\[[0-9T:-]{19}\] bootstrapper: runtime refuzat: hash invalid pentru runtime\.zip)" +
            std::string(talvero::platform::text_line_end()))))
        << log;

    // A regular file stands where the log's folder should be, so the entry cannot be written. It
    // is lost without an exception, and the file keeps its content.
    talvero::test::write_file(tmp.path() / "file", "x");
    EXPECT_NO_THROW(storage::_sec_log(tmp.path() / "file", "lost"));
    EXPECT_EQ(read_file(tmp.path() / "file"), "x");
}

}  // namespace
