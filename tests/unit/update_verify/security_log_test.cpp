// The security-log writer on real files.
#include "platform/system.h"
#include "update_verify/update_verify.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using talvero::test::read_file;
using talvero::test::TempDir;
using talvero::test::write_file;

std::string local_now() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local));
}

const std::string EOL(talvero::platform::text_line_end());

TEST(SecurityLog, FirstEntryCreatesTheDataDirAndStampsLocalTime) {
    TempDir tmp;
    const fs::path data_dir = tmp.path() / "no" / "such" / "Talvero";
    const std::string msg = "bootstrapper: manifest semnat LIPSĂ pe talvero-user — update refuzat";

    const std::string before = local_now();
    update_verify::log_security(data_dir, msg);
    const std::string after = local_now();

    const std::string log = read_file(data_dir / "update_security.log");
    const std::regex entry(R"(\[(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})\] (.*))" + EOL);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(log, m, entry)) << log;
    EXPECT_EQ(m[2].str(), msg);  // unchanged, raw UTF-8, nothing quoted
    EXPECT_LE(before, m[1].str());
    EXPECT_LE(m[1].str(), after);
}

TEST(SecurityLog, AppendsAfterEarlierContentAndNeverChangesIt) {
    TempDir tmp;
    const std::string earlier = std::string("older entry without a line end \xE2\x80\x94 \x01", 36);
    write_file(tmp.path() / "update_security.log", earlier);

    update_verify::log_security(tmp.path(), "first");
    update_verify::log_security(tmp.path(), "second");

    const std::string log = read_file(tmp.path() / "update_security.log");
    ASSERT_EQ(log.compare(0, earlier.size(), earlier), 0);
    const std::regex entries(R"(\[[0-9T:-]{19}\] first)" + EOL + R"(\[[0-9T:-]{19}\] second)" +
                             EOL);
    EXPECT_TRUE(std::regex_match(log.substr(earlier.size()), entries)) << log;
}

// A placeholder from outside (version.json is unsigned) cannot end an entry early
// or begin a forged one: control characters are written escaped, and every entry
// is exactly one line that begins with its own timestamp.
TEST(SecurityLog, ControlCharactersAreEscapedSoEachEntryIsOneLine) {
    struct Row {
        const char* what;
        std::string msg;
        std::string written;
    };
    const std::vector<Row> rows = {
        {"a forged entry after a line feed",
         "version.json: app=1.0\n[2026-03-01T10:15:42] bootstrapper: manifest ok/rt=a",
         "version.json: app=1.0\\n[2026-03-01T10:15:42] bootstrapper: manifest ok/rt=a"},
        {"carriage return and CR LF", "a\rb\r\nc", "a\\rb\\r\\nc"},
        {"other C0 characters, DEL and C1",
         std::string("t\tn\x01z", 5) + std::string(1, '\0') + "\x1b\x7f\xc2\x85\xc2\x9f.",
         "t\\u0009n\\u0001z\\u0000\\u001b\\u007f\\u0085\\u009f."},
        {"letters beyond ASCII stay as they are", "RETROGRADARE refuzată — ș\xc2\xa0Ș",
         "RETROGRADARE refuzată — ș\xc2\xa0Ș"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir tmp;
        update_verify::log_security(tmp.path(), row.msg);
        update_verify::log_security(tmp.path(), "next");
        const std::string log = read_file(tmp.path() / "update_security.log");
        std::smatch m;
        const std::regex two(R"(\[[0-9T:-]{19}\] ([^\n]*))" + EOL + R"(\[[0-9T:-]{19}\] next)" +
                             EOL);
        ASSERT_TRUE(std::regex_match(log, m, two)) << log;
        EXPECT_EQ(m[1].str(), row.written);
    }
}

TEST(SecurityLog, AnEntryThatCannotBeWrittenIsLostQuietly) {
    TempDir tmp;
    // The data directory's place is taken by a regular file (root ignores modes).
    const fs::path blocked = tmp.path() / "Talvero";
    write_file(blocked, "not a folder");
    EXPECT_NO_THROW(update_verify::log_security(blocked, "lost"));
    EXPECT_EQ(read_file(blocked), "not a folder");

    // The log's own name is taken by a folder.
    const fs::path data_dir = tmp.path() / "data";
    fs::create_directories(data_dir / "update_security.log");
    EXPECT_NO_THROW(update_verify::log_security(data_dir, "lost"));
    EXPECT_TRUE(fs::is_directory(data_dir / "update_security.log"));

    // A message with no UTF-8 form is not written, and later entries are tried afresh.
    const fs::path fine = tmp.path() / "fine";
    update_verify::log_security(fine, "half \xED\xA0\x80 surrogate");
    EXPECT_FALSE(fs::exists(fine / "update_security.log"));
    update_verify::log_security(fine, "after");
    const std::regex entry(R"(\[[0-9T:-]{19}\] after)" + EOL);
    EXPECT_TRUE(std::regex_match(read_file(fine / "update_security.log"), entry));
}

// A write cut short (here by a file-size limit, as a full disk would) leaves the
// file as it was: nothing of the failed entry reaches it.
TEST(SecurityLog, AShortWriteLeavesNoPartOfTheEntry) {
    TempDir tmp;
    const std::string earlier = "[2026-03-01T10:15:42] bootstrapper: earlier" + EOL;
    write_file(tmp.path() / "update_security.log", earlier);

    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlim_t limit = earlier.size() + 10;
        const rlimit rl{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(3);
        update_verify::log_security(tmp.path(), std::string(200, 'x'));
        ::_exit(0);  // reaching here means nothing was thrown
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(tmp.path() / "update_security.log"), earlier);
}

}  // namespace
