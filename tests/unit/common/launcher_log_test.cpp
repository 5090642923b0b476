// The launcher log on real files: the line form, what may not reach it, the
// rotation at the limit, a folder it cannot write, and writers on many threads.
#include "common/launcher_log.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace log = talvero::launcher_log;
using talvero::test::read_file;
using talvero::test::TempDir;

// Gives no lines for a file that is missing. Binary mode and getline split at "\n" alone, so a
// stray "\r" stays visible in the line.
std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file, std::ios::binary);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The event of a line, the "[timestamp] " cut off.
std::string event_of(const std::string& line) {
    // The first "] " closes the timestamp; a later one belongs to the event and stays. A line
    // without any is returned whole.
    const auto close = line.find("] ");
    return close == std::string::npos ? line : line.substr(close + 2);
}

// The log is one for the whole process, so each test points it at its own temporary folder.
// TearDown turns it away again before dir_ is destroyed.
class LauncherLog : public ::testing::Test {
protected:
    void SetUp() override { log::open(data_dir()); }
    void TearDown() override { log::open({}); }
    // Two levels below the temporary folder, and neither is made by SetUp, so the first event has
    // to create both.
    fs::path data_dir() const { return dir_ / "AppData" / "Talvero"; }
    fs::path file() const { return data_dir() / log::LOG_FILE_NAME; }
    TempDir dir_;
};

TEST_F(LauncherLog, FirstLineCreatesTheFolderAndAFileOnlyTheUserCanRead) {
    log::event("hello");
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The mask drops the file-type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto lines = lines_of(file());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0],
                                 std::regex(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\] hello)")))
        << lines[0];
}

TEST_F(LauncherLog, AnExistingFileIsAppendedToAndNarrowedToTheUser) {
    fs::create_directories(data_dir());
    talvero::test::write_file(file(), "earlier line\n");
    fs::permissions(file(), fs::perms(0644));
    // Opened again now that the file exists, as on a later start. Its 0644 mode has to be down to
    // 0600 by the time the event is written.
    log::open(data_dir());
    log::event("later");
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms(0600));
    const auto lines = lines_of(file());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_EQ(event_of(lines[1]), "later");
}

TEST_F(LauncherLog, EveryEventIsOneLineOfUtf8) {
    struct Case {
        std::string event;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"two\nlines", "two\\nlines"},
        {"cr\r\nlf", "cr\\r\\nlf"},
        {std::string("nul\0tab\tesc\x1b del\x7f", 17), "nul\\u0000tab\\u0009esc\\u001b del\\u007f"},
        {"Instalarea a fost oprită — „helpers.py”…", "Instalarea a fost oprită — „helpers.py”…"},
        {"bad \xff byte, cut \xc3", "bad \xEF\xBF\xBD byte, cut \xEF\xBF\xBD"},
        {"overlong \xc0\xaf surrogate \xed\xa0\x80",
         "overlong \xEF\xBF\xBD\xEF\xBF\xBD surrogate "
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) log::event(c.event);
    const auto lines = lines_of(file());
    // An event that spilled onto a second line would raise this count and shift the comparisons
    // below.
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(event_of(lines[i]), cases[i].written) << i;
}

TEST_F(LauncherLog, AnOverlongEventIsCutBetweenCharacters) {
    std::string text;
    while (text.size() < 3 * log::MAX_EVENT_BYTES) text += "ăî";
    log::event(text);
    const auto lines = lines_of(file());
    ASSERT_EQ(lines.size(), 1u);
    const std::string event = event_of(lines[0]);
    EXPECT_LE(event.size(), log::MAX_EVENT_BYTES);
    // The letters take 2 bytes and the ellipsis 3, so a cut at the last whole letter falls at most
    // 1 byte short of the limit; the check allows 7. The ellipsis counts towards the limit.
    EXPECT_GT(event.size(), log::MAX_EVENT_BYTES - 8);
    // Which letter comes last depends on the limit, so both are accepted. Half a letter before the
    // ellipsis matches neither.
    EXPECT_TRUE(event.ends_with("ăî…") || event.ends_with("ă…")) << event.substr(event.size() - 10);
}

TEST(LauncherLogForms, UrlsLoseTheirSecrets) {
    struct Case {
        std::string url;
        std::string logged;
    };
    // The values of key, token, access_token and pageToken give way to an ellipsis, while alt and
    // prefix stay readable. A user name with password and a fragment go altogether. An empty value
    // stays empty, a parameter without "=" stays as it is, and %2F is not decoded.
    const std::vector<Case> cases = {
        {"https://identitytoolkit.googleapis.com/v1/"
         "accounts:signInWithPassword?key=AIzaSyA-secret_key",
         "https://identitytoolkit.googleapis.com/v1/accounts:signInWithPassword?key=…"},
        {"https://securetoken.googleapis.com/v1/token?key=AIzaSecret",
         "https://securetoken.googleapis.com/v1/token?key=…"},
        {"http://127.0.0.1:9/v0/b/b.app/o/talvero-user%2Fversion.json?alt=media",
         "http://127.0.0.1:9/v0/b/b.app/o/talvero-user%2Fversion.json?alt=media"},
        {"http://127.0.0.1:9/v0/b/b.app/o?prefix=talvero-user/app/&pageToken=eyJzZWNyZXQ",
         "http://127.0.0.1:9/v0/b/b.app/o?prefix=talvero-user/app/&pageToken=…"},
        {"https://h/o?alt=media&token=abc&access_token=def&x",
         "https://h/o?alt=media&token=…&access_token=…&x"},
        {"https://user:pa55@h:8/p?key=k#frag-secret", "https://h:8/p?key=…"},
        {"https://h/p?key=&alt=media", "https://h/p?key=&alt=media"},
        {"https://h/plain/path", "https://h/plain/path"},
    };
    for (const auto& c : cases) EXPECT_EQ(log::url_for_log(c.url), c.logged) << c.url;
}

TEST(LauncherLogForms, AnAddressBecomesItsDomainAndAShortHash) {
    // The same for any spelling of the one address, different for another.
    const std::string logged = log::email_for_log("  Ana.Pop@Example.COM ");
    EXPECT_TRUE(std::regex_match(logged, std::regex(R"(@example\.com #[0-9a-f]{8})"))) << logged;
    EXPECT_EQ(log::email_for_log("ana.pop@example.com"), logged);
    // One more letter before the at sign changes the hash; the domain is the same.
    EXPECT_NE(log::email_for_log("ana.popa@example.com"), logged);
    EXPECT_EQ(logged.find("ana"), std::string::npos);
    EXPECT_TRUE(log::email_for_log("no-at-sign").starts_with("(no domain) #"));
}

TEST_F(LauncherLog, PastTheLimitTheFileBecomesTheEarlierOne) {
    // A line is 26 bytes of timestamp, "line N ", the payload and a line feed, under 1100 in all.
    // The loop adds a line only while more than 2 * 1100 bytes are free, so it cannot reach the
    // limit itself.
    const std::string payload(1000, 'x');
    std::uint64_t written = 0;
    int n = 0;
    // Just short of the limit: every line still fits.
    while (written + 2 * 1100 < log::MAX_LOG_BYTES) {
        log::event("line " + std::to_string(n++) + " " + payload);
        // The size is read from disk after each event, so a line must have reached the file when
        // event() returns.
        written = fs::file_size(file());
    }
    EXPECT_FALSE(fs::exists(data_dir() / log::OLD_LOG_FILE_NAME));
    // At most 2200 bytes are free here, and ten more lines need over 10,000, so the file has to
    // rotate among them.
    const int first_pass = n;
    while (n < first_pass + 10) log::event("line " + std::to_string(n++) + " " + payload);

    ASSERT_TRUE(fs::exists(data_dir() / log::OLD_LOG_FILE_NAME));
    const auto older = lines_of(data_dir() / log::OLD_LOG_FILE_NAME);
    const auto current = lines_of(file());
    EXPECT_LE(fs::file_size(data_dir() / log::OLD_LOG_FILE_NAME), log::MAX_LOG_BYTES);
    // Together with the check above: the file moves aside before the line that would not fit, and
    // no earlier than that.
    EXPECT_GT(fs::file_size(data_dir() / log::OLD_LOG_FILE_NAME), log::MAX_LOG_BYTES - 1100);
    // No line lost and none split between the two files.
    ASSERT_EQ(older.size() + current.size(), static_cast<std::size_t>(n));
    EXPECT_TRUE(event_of(older.front()).starts_with("line 0 "));
    EXPECT_TRUE(
        event_of(current.front()).starts_with("line " + std::to_string(older.size()) + " "));
    EXPECT_EQ(event_of(current.back()), "line " + std::to_string(n - 1) + " " + payload);
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms(0600));

    // A second rotation replaces the earlier file: one earlier file is kept.
    while (fs::file_size(file()) + 1100 <= log::MAX_LOG_BYTES) log::event("more " + payload);
    log::event("after the second rotation " + payload);
    // What was the current file is now the earlier one, so it opens with the line that stood first
    // there.
    EXPECT_TRUE(event_of(lines_of(data_dir() / log::OLD_LOG_FILE_NAME).front())
                    .starts_with("line " + std::to_string(older.size()) + " "));
    EXPECT_EQ(lines_of(file()).size(), 1u);
    std::size_t logs = 0;
    // Each match adds 1. The current file and one earlier make 2; a third generation would make 3.
    for (const auto& e : fs::directory_iterator(data_dir()))
        logs += e.path().filename().string().starts_with("launcher.log");
    EXPECT_EQ(logs, 2u);
}

TEST_F(LauncherLog, AFileThatCannotBeRenamedStillKeepsTheLimit) {
    // The earlier file's name is taken by a folder that holds something: neither
    // removed nor replaced, so the full file cannot move aside.
    talvero::test::write_file(data_dir() / log::OLD_LOG_FILE_NAME / "kept", "x");
    const std::string payload(1000, 'y');
    // 1200 lines of 1027 bytes offer the log about 1.2 MB.
    for (int i = 0; i < 1200; ++i) log::event(payload);
    EXPECT_LE(fs::file_size(file()), log::MAX_LOG_BYTES);
    // The folder in the way keeps its content: making room for the log may not delete it.
    EXPECT_EQ(read_file(data_dir() / log::OLD_LOG_FILE_NAME / "kept"), "x");

    // Once the name is free again, the next rotation goes through.
    fs::remove_all(data_dir() / log::OLD_LOG_FILE_NAME);
    // The file is still full from the loop, so one event is enough to move it aside, and the new
    // file holds that event alone.
    log::open(data_dir());
    log::event(payload);
    EXPECT_TRUE(fs::is_regular_file(data_dir() / log::OLD_LOG_FILE_NAME));
    EXPECT_EQ(lines_of(file()).size(), 1u);
}

TEST_F(LauncherLog, AFolderThatCannotBeWrittenCostsTheLinesAndNothingElse) {
    // The data folder's place is taken by a file: nothing can be created there.
    fs::create_directories(data_dir().parent_path());
    talvero::test::write_file(data_dir(), "not a folder");
    log::open(data_dir());
    // Not one of these calls may throw, or the test fails: a log that cannot be written must not
    // stop its caller.
    for (int i = 0; i < 100; ++i) log::event("lost " + std::to_string(i));
    EXPECT_EQ(read_file(data_dir()), "not a folder");

    // Once the folder is there, the log is tried afresh on the next open.
    fs::remove(data_dir());
    log::open(data_dir());
    log::event("back");
    const auto lines = lines_of(file());
    // The 100 lost events are not saved up for later; only the new one is there.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(event_of(lines[0]), "back");
}

TEST_F(LauncherLog, LinesFromManyThreadsStayWhole) {
    constexpr int THREADS = 8;
    constexpr int EACH = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t] {
            // Each thread has its own letter and length, from 50 times "a" for thread 0 to 190
            // times "h" for thread 7, so text from two threads mixed in one line shows in either.
            for (int i = 0; i < EACH; ++i)
                log::event(
                    "worker " + std::to_string(t) + " line " + std::to_string(i) + " " +
                    std::string(static_cast<std::size_t>(50 + t * 20), static_cast<char>('a' + t)));
        });
    }
    for (auto& th : threads) th.join();
    const auto lines = lines_of(file());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * EACH));
    std::vector<int> next(THREADS, 0);
    // The pattern takes one digit for the worker and the letters a to h, so it must change if
    // THREADS goes above 8.
    const std::regex form(R"(\[[^\]]+\] worker (\d) line (\d+) ([a-h]+))");
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line;
        const int t = std::stoi(m[1]);
        // next holds the number due from each thread. Lines of different threads may come in any
        // order, but each thread's own must count up from 0 without gaps.
        EXPECT_EQ(std::stoi(m[2]), next[t]++) << "lines of one thread keep their order";
        EXPECT_EQ(m[3].str(),
                  std::string(static_cast<std::size_t>(50 + t * 20), static_cast<char>('a' + t)));
    }
}

TEST_F(LauncherLog, TheStartLineWaitsForTheDataFolderUntilTheNextEvent) {
    // None of the folders under this base exists yet. start() also moves the log from the
    // fixture's folder to this layout's.
    const auto layout = talvero::InstallLayout::under(dir_ / "Fresh");
    // Start and exit alone: the data folder is not made for them.
    log::start(layout);
    // With no event in between, the waiting start line is dropped along with the exit line.
    log::finish(0);
    EXPECT_FALSE(fs::exists(layout.data_dir));

    log::start(layout);
    EXPECT_FALSE(fs::exists(layout.data_dir));
    // The first event makes the folder, and the waiting start line goes in ahead of it.
    log::event("sign-in: ok");
    log::finish(0);
    std::vector<std::string> events;
    for (const auto& l : lines_of(layout.data_dir / log::LOG_FILE_NAME))
        events.push_back(event_of(l));
    // The first start and exit left nothing behind, or there would be more than these 3.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(events[0].starts_with("start: Talvero ")) << events[0];
    EXPECT_NE(events[0].find("; install " + (dir_ / "Fresh" / "TalveroUser").string() + "; data " +
                             layout.data_dir.string()),
              std::string::npos)
        << events[0];
    EXPECT_EQ(events[1], "sign-in: ok");
    EXPECT_EQ(events[2], "exit 0");

    // With the folder there, the start line is written at once.
    log::start(layout);
    // The 3 lines from before and the new start line, without waiting for an event.
    EXPECT_EQ(lines_of(layout.data_dir / log::LOG_FILE_NAME).size(), 4u);
}

TEST_F(LauncherLog, StepsSayHowTheyEnded) {
    { const log::Step step("quick"); }
    try {
        // A step writes its last line when it is destroyed. Here that happens as the exception
        // leaves the block, and the line must say "failed" instead of "end".
        const log::Step step("thrown");
        throw std::runtime_error("boom");
    } catch (const std::exception&) {
    }
    // A 404 is still an answer and is logged by its number. Status 0 in the next call stands for
    // no answer, so the reason takes its place. Both addresses lose their secrets on the way.
    log::request("GET", "https://h/o?alt=media&token=t0k3n", 404, 12, std::chrono::milliseconds(7));
    log::request("POST", "https://h/v1/token?key=k3y", 0, 0, std::chrono::milliseconds(15000),
                 "Timeout was reached");
    std::vector<std::string> events;
    for (const auto& l : lines_of(file())) events.push_back(event_of(l));
    // Two lines for each of the two steps and one for each request.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0], "step quick: start");
    EXPECT_TRUE(std::regex_match(events[1], std::regex(R"(step quick: end, \d+ ms)"))) << events[1];
    EXPECT_EQ(events[2], "step thrown: start");
    EXPECT_TRUE(std::regex_match(events[3], std::regex(R"(step thrown: failed, \d+ ms)")))
        << events[3];
    EXPECT_EQ(events[4], "GET https://h/o?alt=media&token=… -> 404, 12 B, 7 ms");
    EXPECT_EQ(events[5],
              "POST https://h/v1/token?key=… -> failed (Timeout was reached), 0 B, 15000 ms");
}

// A crash leaves its cause and where it happened in the log, as the process's last
// line, whether or not the start line was still waiting for the data folder.
TEST_F(LauncherLog, ACrashLeavesWhatWasThrownAndTheStack) {
    // The statement runs in a child process, so this one survives and keeps its own crash
    // handling. The pattern is matched against the child's error output. An exception that leaves
    // a thread's function ends the process through std::terminate, out of reach of any catch
    // around join().
    EXPECT_DEATH(
        {
            log::record_crashes();
            log::event("before");
            // Out of a thread's function, as from a download worker.
            std::thread([] { throw std::length_error("vector::reserve"); }).join();
        },
        R"(crash: terminated by an exception: vector::reserve; stack: \S+\+0x[0-9a-f]+)");
    // Written by the child and read here, so both lines were in the file before the process died.
    const auto lines = lines_of(file());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(event_of(lines[0]), "before");
    // Stricter than the pattern above: the event must hold nothing else, and the stack at least
    // two entries.
    EXPECT_TRUE(std::regex_search(
        event_of(lines[1]),
        std::regex(
            R"(^crash: terminated by an exception: vector::reserve; stack: \S+\+0x[0-9a-f]+( \S+\+0x[0-9a-f]+)+$)")))
        << lines[1];
}

}  // namespace
