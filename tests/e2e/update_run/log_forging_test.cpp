// Server texts that try to forge log lines or carry the user's secrets, through real
// runs of the update harness: a signed version string, an unsigned one in the
// channel record, and a listed name. Asserted on the real launcher.log and
// update_security.log, and on the error dialog's details.
#include "channel_fixture.h"

#include "child_process.h"
#include "common/launcher_log.h"
#include "text_lines.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <sstream>

namespace update_run_test {
namespace {

using talvero::test::ChildOptions;
using talvero::test::ChildRun;
using talvero::test::put_file;
using talvero::test::unicode_lines;

const std::string LS = "\xE2\x80\xA8";   // U+2028
const std::string NEL = "\xC2\x85";      // U+0085
const std::string RLO = "\xE2\x80\xAE";  // U+202E
const std::string FORGED = "[2026-03-01T10:15:42] bootstrapper: manifest ok";

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

class LogForgingRunTest : public UpdateRunTest {
protected:
    ChildRun run_harness() const {
        ChildOptions o = harness_options(dir_ / "AppData");
        o.environment = talvero::test::environment_without(
            {talvero::test::RECORD_VARIABLE, "TALVERO_LOG_STDERR"});
        o.limit = std::chrono::seconds(90);
        return run_update_harness(o);
    }

    // A server text holding every forging character, the user's own address and a
    // bearer header with the user's ID token.
    std::string hostile_text(std::string_view head) const {
        return std::string(head) + LS + FORGED + NEL + RLO + " " + email() + " Bearer " +
               id_token();
    }

    // Each file: a reader that honours every Unicode line break sees exactly the
    // lines the file's own line ends make, none of them forged; neither the address
    // nor the token is anywhere; the line holding `marker` holds `expected`.
    void expect_clean(const fs::path& file, std::string_view marker,
                      const std::vector<std::string>& expected) const {
        SCOPED_TRACE(file.filename().string());
        const std::string text = talvero::test::read_file(file);
        const auto lines = unicode_lines(text);
        ASSERT_FALSE(lines.empty());
        bool found = false;
        EXPECT_EQ(lines.size(),
                  static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')))
            << "a server's text broke a line:\n"
            << text;
        for (const std::string& line : lines) {
            EXPECT_FALSE(line.starts_with(FORGED)) << "a forged entry: " << line;
            if (line.find(marker) == std::string::npos) continue;
            found = true;
            for (const std::string& part : expected) EXPECT_THAT(line, ::testing::HasSubstr(part));
        }
        EXPECT_TRUE(found) << "no line holds " << marker << " in:\n" << text;
        EXPECT_EQ(lower(text).find(lower(email())), std::string::npos) << "the address";
        EXPECT_EQ(text.find(id_token().substr(0, 24)), std::string::npos) << "the token";
        EXPECT_EQ(text.find("eyJ"), std::string::npos) << "something like a token";
    }

    fs::path launcher_log() const {
        return layout_.data_dir / talvero::launcher_log::LOG_FILE_NAME;
    }
    fs::path security_log_file() const { return layout_.data_dir / "update_security.log"; }

    const std::vector<std::string> escaped_parts = {"\\u2028" + FORGED +
                                                    "\\u0085\\u202e [e-mail] Bearer [token]"};
};

TEST_F(LogForgingRunTest, ASignedVersionStringStaysOneLineWithoutSecrets) {
    publish(STABLE, {"--app-version", hostile_text("2.0")});
    const ChildRun r = run_harness();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(out_lines(r.out).back(), "launch:500") << r.out;
    expect_clean(launcher_log(), "versions: ", {"offered app=2.0" + escaped_parts[0]});
}

TEST_F(LogForgingRunTest, AnUnsignedVersionStringStaysOneLineWithoutSecrets) {
    publish();
    ordered_json version = read_json(channel(STABLE) / "version.json");
    version["app_version"] = hostile_text("9.9");
    put_file(channel(STABLE) / "version.json", version.dump());

    const ChildRun r = run_harness();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(out_lines(r.out).back(), "login") << r.out;
    expect_clean(security_log_file(), "NU bate cu runtime_manifest semnat",
                 {"version.json: app=9.9" + escaped_parts[0] + "/rt="});
    expect_clean(launcher_log(), "shown: ", {"Details: "});
}

TEST_F(LogForgingRunTest, AListedNameStaysOneLineWithoutSecretsInLogsAndDialog) {
    publish();
    const std::string name = "x" + LS + NEL + RLO + " " + email() + "_.py";
    put_file(channel(STABLE) / "app" / utf8_path(name), "print('unsigned')\n");

    const ChildRun r = run_harness();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto lines = out_lines(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines.back(), "login") << r.out;
    const std::string dialog = lines[lines.size() - 2];
    EXPECT_THAT(dialog, ::testing::HasSubstr(" [e-mail]_.py” nu apare în manifestul semnat."));
    EXPECT_EQ(lower(dialog).find(lower(email())), std::string::npos) << dialog;

    const std::vector<std::string> shown = {"„x\\u2028\\u0085\\u202e [e-mail]_.py” nu apare"};
    expect_clean(security_log_file(), "update refuzat: Fișierul", shown);
    expect_clean(launcher_log(), "shown: ", shown);
    EXPECT_FALSE(fs::exists(layout_.app_dir / "main_user.py"));
}

}  // namespace
}  // namespace update_run_test
