/*
 * Checks the system credential store against a live Secret Service on the session bus, and against
 * buses that are absent, silent or locked. The live tests share one fixed entry, cleared before
 * and after each, and compare the store's view with that of outside clients, secret-tool and
 * dbus-send. Where another process or another environment is needed, a probe program runs as a
 * child and its printed results and times are parsed. Since the entry is removed without being
 * restored, the bus should belong to a session whose keyring may lose it.
 */
#include "platform/credential_store.h"
#include "account/prefs.h"

#include "child_process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using talvero::test::ChildOptions;
using talvero::test::run_child;

namespace {

const fs::path SECRET_TOOL = "/usr/bin/secret-tool";

struct ProbeLine {
    std::string result;  // e.g. "get none", "put 1"
    long long ms = 0;
};

// Splits at the last blank, because a result holds blanks itself: "get none 12" becomes "get none"
// and 12. A line without a blank is skipped; one whose last word does not start with a number
// makes std::stoll throw.
std::vector<ProbeLine> parse_probe(const std::string& out) {
    std::vector<ProbeLine> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const auto blank = line.rfind(' ');
        if (blank == std::string::npos) continue;
        lines.push_back({line.substr(0, blank), std::stoll(line.substr(blank + 1))});
    }
    return lines;
}

std::vector<std::string> current_env() {
    // Nothing is left out, so children inherit DBUS_SESSION_BUS_ADDRESS and reach the same service
    // as the test.
    return talvero::test::environment_without({});
}

// secret-tool, another Secret Service client, on the same session bus.
talvero::test::ChildRun secret_tool(std::vector<std::string> args) {
    ChildOptions o;
    o.args = std::move(args);
    o.environment = current_env();
    // Bounds a client that would otherwise wait forever, for example on an unlock prompt.
    o.limit = std::chrono::seconds(20);
    return run_child(SECRET_TOOL, o);
}

// A method call on the Secret Service; the reply as dbus-send prints it.
std::string dbus_send(std::vector<std::string> call) {
    ChildOptions o;
    o.args = {"--session", "--print-reply", "--dest=org.freedesktop.secrets"};
    o.args.insert(o.args.end(), call.begin(), call.end());
    o.environment = current_env();
    o.limit = std::chrono::seconds(20);
    const auto run = run_child("/usr/bin/dbus-send", o);
    // Not fatal: the output is returned even after a failure, so callers assert on the number of
    // paths they find in it.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
}

// The object paths in a printed reply, in order.
std::vector<std::string> object_paths(const std::string& reply) {
    std::vector<std::string> paths;
    const std::string mark = "object path \"";
    // Takes the text between the mark and the next quote. SearchItems replies with two lists,
    // unlocked and locked items, and the paths of both end up in one vector.
    for (auto at = reply.find(mark); at != std::string::npos; at = reply.find(mark, at + 1)) {
        const auto begin = at + mark.size();
        paths.push_back(reply.substr(begin, reply.find('"', begin) - begin));
    }
    return paths;
}

// Attribute names and values in turn, as secret-tool takes them. The SearchItems call and the
// shell command below spell out the same pairs, so a change here must be made there too.
const std::vector<std::string> OUR_ENTRY = {"xdg:schema", "com.talvero.Launcher", "entry",
                                            "refresh_token"};

std::vector<std::string> with_entry(std::vector<std::string> head) {
    head.insert(head.end(), OUR_ENTRY.begin(), OUR_ENTRY.end());
    return head;
}

class SecretService : public ::testing::Test {
protected:
    // An entry left by a run that was cut short would break the first get, so it is removed here
    // as well as in TearDown.
    void SetUp() override {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!bus || !*bus) {
            GTEST_SKIP() << "no session bus: run through tests/support/with-session (ctest does)";
        }
        store->remove();
    }
    // GoogleTest calls this after a skip in SetUp too, so remove must also cope with having no
    // session bus.
    void TearDown() override { store->remove(); }

    std::unique_ptr<talvero::platform::CredentialStore> store =
        talvero::platform::open_system_credential_store();
};

}  // namespace

TEST_F(SecretService, PutGetReplaceRemove) {
    EXPECT_EQ(store->get(), std::nullopt);
    // Non-ASCII letters, quotes and blanks must come back byte for byte.
    const std::string token = "AMf-vBx_ă…\"quoted\" and blanks";
    ASSERT_TRUE(store->put(token));
    EXPECT_EQ(store->get(), token);
    ASSERT_TRUE(store->put("second"));
    EXPECT_EQ(store->get(), "second");
    EXPECT_TRUE(store->remove());
    EXPECT_EQ(store->get(), std::nullopt);
    EXPECT_TRUE(store->remove()) << "an absent entry is no error";
}

TEST_F(SecretService, OneEntryUnderTheFixedNameInTheDefaultCollection) {
    ASSERT_TRUE(store->put("first"));
    // The second value differs from the first, so the lookup shows that the newer one won, and the
    // item count further down that no second item was made.
    ASSERT_TRUE(store->put("visible"));
    const auto lookup = secret_tool(with_entry({"lookup"}));
    EXPECT_EQ(lookup.exit_code, 0) << lookup.err;
    EXPECT_EQ(lookup.out, "visible");

    // Replacing kept one item, and it lives in the default collection.
    const auto default_collection =
        object_paths(dbus_send({"/org/freedesktop/secrets",
                                "org.freedesktop.Secret.Service.ReadAlias", "string:default"}));
    ASSERT_EQ(default_collection.size(), 1u);
    const auto items = object_paths(
        dbus_send({"/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SearchItems",
                   "dict:string:string:xdg:schema,com.talvero.Launcher,entry,refresh_token"}));
    ASSERT_EQ(items.size(), 1u);
    // True only if the item path starts with the collection path. The added slash keeps a
    // collection whose name merely begins the same, such as login2 beside login, from matching.
    EXPECT_EQ(items[0].rfind(default_collection[0] + "/", 0), 0u) << items[0];

    // And an item another client made under that name is ours.
    const fs::path sh = "/bin/sh";
    ChildOptions store_it;
    // printf adds no newline, which would become part of the secret. The label differs on purpose:
    // the entry is found by its attributes alone.
    store_it.args = {"-c",
                     "printf from-outside | secret-tool store --label=other xdg:schema "
                     "com.talvero.Launcher entry refresh_token"};
    store_it.environment = current_env();
    ASSERT_EQ(run_child(sh, store_it).exit_code, 0);
    // The same store object held "visible" before, so this value has to come from the service and
    // not from memory.
    EXPECT_EQ(store->get(), "from-outside");

    EXPECT_TRUE(store->remove());
    EXPECT_NE(secret_tool(with_entry({"lookup"})).exit_code, 0);
}

TEST_F(SecretService, TheEntryOutlivesTheProcessThatWroteIt) {
    ChildOptions o;
    o.args = {"put:from-child"};
    o.environment = current_env();
    const auto put = run_child(TALVERO_PROBE, o);
    ASSERT_EQ(put.exit_code, 0) << put.err;
    // The child has already exited, so the secret must be held by the service and not by the
    // connection that wrote it.
    EXPECT_EQ(store->get(), "from-child");

    ASSERT_TRUE(store->remove());
    o.args = {"get"};
    const auto lines = parse_probe(run_child(TALVERO_PROBE, o).out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].result, "get none");
}

TEST_F(SecretService, PreferencesKeepTheTokenInTheStoreOnly) {
    talvero::test::TempDir tmp;
    const auto file = tmp / "prefs.json";
    // Starts from a file that still holds a token in plain text, next to a key that has nothing to
    // do with the login.
    talvero::test::write_file(file, R"({"cleanup_exe": "x", "refresh_token": "legacy"})");
    {
        talvero::account::PrefsStore prefs(file, *store);
        prefs.save_prefs(Json{{"email", "a@b.ro"}, {"refresh_token", "rt-real"}});
    }
    // Saving merges into the file: cleanup_exe stays, email is added, and the old token is gone
    // while the new one went to the store.
    EXPECT_EQ(talvero::test::read_file(file), R"({"cleanup_exe": "x", "email": "a@b.ro"})");
    EXPECT_EQ(secret_tool(with_entry({"lookup"})).out, "rt-real");

    // A second store and a second PrefsStore share no memory with the first pair, so the token can
    // only come from the service.
    auto fresh = talvero::platform::open_system_credential_store();
    talvero::account::PrefsStore again(file, *fresh);
    EXPECT_EQ(again.load_prefs()["refresh_token"], "rt-real");

    again.clear_login_prefs();
    // Clearing the login takes out the email and the stored token but keeps the unrelated key.
    EXPECT_EQ(talvero::test::read_file(file), R"({"cleanup_exe": "x"})");
    EXPECT_NE(secret_tool(with_entry({"lookup"})).exit_code, 0);
    EXPECT_FALSE(again.load_prefs().contains("refresh_token"));
}

// A unix socket that takes connections into its backlog and never says a word:
// a session bus that hangs.
class SilentBus {
public:
    explicit SilentBus(const fs::path& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // addr is zeroed and one byte is held back, so the copied path stays terminated.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        // accept is never called: the kernel completes connections into the backlog, so a client
        // connects and then waits for an answer that does not come.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 64) != 0) {
            throw std::runtime_error("cannot listen on " + path.string());
        }
    }
    ~SilentBus() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentBus(const SilentBus&) = delete;
    SilentBus& operator=(const SilentBus&) = delete;

private:
    fs::path path_;
    int fd_ = -1;
};

// Each case runs the probe in a child with an environment of its own, so the test's own session
// bus is neither changed nor used.
TEST(UnreachableSecretService, BehavesAsAnEmptyStoreWithinTheBound) {
    talvero::test::TempDir tmp;
    SilentBus silent(tmp / "silent.sock");
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "run");
    // A runtime directory is expected to be open to its owner only.
    fs::permissions(tmp / "run", fs::perms::owner_all);

    // Taking out the bus address alone is not enough: D-Bus clients may also find a bus through
    // XDG_RUNTIME_DIR or the display. HOME is replaced to keep the user's own keyrings out of
    // reach.
    const auto base = talvero::test::environment_without(
        {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "HOME", "DISPLAY", "WAYLAND_DISPLAY"});
    auto with = [&](std::vector<std::string> extra) {
        auto env = base;
        env.push_back("HOME=" + (tmp / "home").string());
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    };
    // Order matters: the second get shows that the refused put left nothing. A case runs a leading
    // part of this list, at least two operations, since the first two results are always checked.
    const std::vector<std::string> ops = {"get", "put:should-not-stay", "get", "remove"};

    struct Case {
        const char* name;
        fs::path program;
        std::vector<std::string> prefix_args;
        std::vector<std::string> environment;
        // Far below D-Bus's own 25 s call time-out, with room for a loaded machine;
        // the bound itself is 3 s an operation.
        long long max_ms_per_op;
        std::size_t op_count = 4;  // the first so many of `ops`
    };
    const Case cases[] = {
        {"no session bus at all", TALVERO_PROBE, {}, with({}), 2000},
        {"a bus address naming no socket",
         TALVERO_PROBE,
         {},
         with({"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (tmp / "none.sock").string()}),
         2000},
        {"a bus that never answers",
         TALVERO_PROBE,
         {},
         with({"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (tmp / "silent.sock").string()}),
         6000,
         2},  // each operation runs into the bound: two show it
        // A real bus whose keyring is started on demand but never unlocked, with no
        // one to answer its prompt.
        {"a bus with a locked keyring",
         "/usr/bin/dbus-run-session",
         {"--", TALVERO_PROBE},
         with({"XDG_RUNTIME_DIR=" + (tmp / "run").string()}),
         6000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildOptions o;
        o.args = c.prefix_args;
        // Operations follow the prefix, so the wrapped case runs as "dbus-run-session -- probe get
        // put:… get remove".
        o.args.insert(o.args.end(), ops.begin(), ops.begin() + static_cast<long>(c.op_count));
        o.environment = c.environment;
        // Above the slowest run the cases allow, four operations of 6 s or 24 s, so a merely slow
        // store fails on its times and only a hang is killed.
        o.limit = std::chrono::seconds(30);
        const auto run = run_child(c.program, o);
        ASSERT_FALSE(run.killed_at_limit) << "the store hung";
        // The probe exits with 0 even when an operation reports failure, so a refused put shows in
        // the printed lines, not here.
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const auto lines = parse_probe(run.out);
        ASSERT_EQ(lines.size(), c.op_count) << run.out;
        EXPECT_EQ(lines[0].result, "get none");
        EXPECT_EQ(lines[1].result, "put 0");
        if (c.op_count > 2) {
            EXPECT_EQ(lines[2].result, "get none") << "nothing may stay";
        }
        // The time bound covers remove as well, whose result is left open.
        for (const auto& line : lines) {
            EXPECT_LE(line.ms, c.max_ms_per_op) << line.result;
            std::printf("%s: %s took %lld ms\n", c.name, line.result.c_str(), line.ms);
        }
    }
}
