// The storage client over https through a real CONNECT proxy (tinyproxy, started
// here) and without one: the same table of refusals and successes must read the
// same both ways, because the status, headers and length are the origin's.
#include "storage/manifests.h"
#include "storage/storage_client.h"
#include "storage/version_records.h"

#include "account/identity.h"
#include "common/errors.h"
#include "storage_service.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that the proxy
// inherits this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace storage = talvero::storage;
using talvero::test::StorageService;
using talvero::test::TempDir;

// Binds to port 0, which makes the kernel pick an unused port, and reads the choice back. The
// socket is closed before returning so that tinyproxy can bind the same number.
int free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // getsockname overwrites `a`; until then its port is still the zero from the initialiser.
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(s);
        throw std::runtime_error("no free port");
    }
    ::close(s);
    return ntohs(a.sin_port);
}

// A finished TCP connect is taken as the sign of a listener. On loopback a closed port refuses at
// once, so the constructor can poll with this without long waits.
bool accepts(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// Debian's tinyproxy on a free loopback port, in the foreground, logging each CONNECT.
class TinyProxy {
public:
    TinyProxy() : port_(free_port()) {
        const fs::path conf = dir_ / "tinyproxy.conf";
        // The stream is a temporary and closes at the end of this statement, so the whole
        // configuration is on disk before the proxy starts.
        std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\n"
                            << "MaxClients 50\nAllow 127.0.0.1\nLogLevel Connect\n"
                            << "LogFile \"" << log_file().string() << "\"\n"
                            << "PidFile \"" << (dir_ / "tinyproxy.pid").string() << "\"\n";
        const std::string program = "tinyproxy";
        // argv holds pointers into this string, so it needs a name and must live until the spawn.
        const std::string conf_text = conf.string();
        // With -d tinyproxy stays in the foreground, so pid_ is the proxy itself and the
        // destructor's signal and wait reach it. The closing nullptr marks the end of the list.
        std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("-d"),
                                   const_cast<char*>("-c"), const_cast<char*>(conf_text.c_str()),
                                   nullptr};
        // The result is an error number, zero for success. A throw here skips the destructor,
        // which matters because kill() with pid_ still at -1 would signal every process it is
        // allowed to.
        if (::posix_spawnp(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start tinyproxy (scripts/setup installs it)");
        }
        // The spawn returns before the proxy listens. The port is tried every 20 ms for up to 10
        // seconds, on a clock that changes to the system time do not move.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!accepts(port_)) {
            if (std::chrono::steady_clock::now() > until)
                throw std::runtime_error("tinyproxy did not listen");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Waits for the exit after the signal, so no zombie stays behind and dir_, destroyed after
    // this body, outlives the process that logs into it.
    ~TinyProxy() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // A copy would signal and wait for the same process a second time.
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    // http even though the storage service is https: the client talks plainly to the proxy and
    // asks it for a tunnel with CONNECT.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    fs::path log_file() const { return dir_ / "tinyproxy.log"; }

private:
    TempDir dir_;
    int port_;
    pid_t pid_ = -1;
};

// One case of the table: setup prepares the service, outcome makes the client call, and its text
// must equal expected with or without the proxy.
struct Row {
    const char* name;
    std::function<void(StorageService&)> setup;
    // What the client makes of it, as one comparable text.
    std::function<std::string(const StorageService&, const fs::path& dir)> outcome;
    std::string expected;
};

// GoogleTest finds this by argument lookup when it prints a parameter; otherwise it would dump the
// bytes of the struct.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// Turns a download into one line of text. The target is always named file.bin, which is why the
// expected refusal speaks of file.bin and not of gone.py.
std::string download_outcome(const StorageService& svc, const fs::path& dir,
                             const std::string& name, const std::string& digest) {
    // Stays at -1 if progress is never reported, which would show up in the text.
    std::int64_t total = -1;
    const fs::path dest = dir / "file.bin";
    // The first matching handler wins, so a rejected update is caught ahead of the general case
    // and keeps its own prefix.
    try {
        storage::download_file(
            svc.object_url(name), dest, "", [&](std::int64_t, std::int64_t t) { total = t; },
            digest);
    } catch (const talvero::UpdateRejected& e) {
        return std::string("rejected: ") + e.what();
    } catch (const std::exception& e) {
        // The suffix appears when a failed download left the target behind. The expected 404 text
        // lacks it, so a refusal must create no file.
        return std::string("error: ") + e.what() + (fs::exists(dest) ? " (file made)" : "");
    }
    // Two separate figures: the total reported during the transfer and the size found on disk.
    return "ok, total " + std::to_string(total) + ", " + std::to_string(fs::file_size(dest)) +
           " bytes";
}

const std::string OBJECT(100000, 'o');
// Belongs to exactly these 100000 bytes; a change to OBJECT needs a new digest.
const std::string OBJECT_SHA = "99fab063a106a44a81a80d50db9d659b01cb23509886c9c277de3fa9034830e9";

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"MissingVersionRecordIsEmpty", [](StorageService&) {},
         [](const StorageService&, const fs::path&) {
             return storage::get_remote_version("", "talvero-user").dump();
         },
         "{}"},
        {"RefusedVersionRecordIsEmpty",
         [](StorageService& svc) {
             svc.put("talvero-user/version.json", R"({"app_version": "a"})");
             // The record does exist, so the expected {} can only come from the 503.
             svc.set_fault({.target = "talvero-user/version.json", .status = 503});
         },
         [](const StorageService&, const fs::path&) {
             return storage::get_remote_version("", "talvero-user").dump();
         },
         "{}"},
        {"PublishedVersionRecordIsRead",
         [](StorageService& svc) {
             svc.put("talvero-user/version.json", R"({"app_version": "a"})");
         },
         [](const StorageService&, const fs::path&) {
             return storage::get_remote_version("", "talvero-user").dump();
         },
         R"({"app_version":"a"})"},
        {"MissingRuntimeManifestIsMissing", [](StorageService&) {},
         [](const StorageService&, const fs::path&) {
             const auto r = storage::fetch_signed_runtime_manifest("", "talvero-user");
             return std::string(r.outcome == talvero::storage::Outcome::missing ? "missing"
                                                                                : "other");
         },
         "missing"},
        {"RefusedListingIsEmpty",
         [](StorageService& svc) {
             svc.put("talvero-user/app/main_user.py", "x");
             // An object lies under the prefix, so a count of zero comes from the denial, which
             // must read as an empty list and not throw.
             svc.deny({"talvero-user/app/"});
         },
         [](const StorageService&, const fs::path&) {
             return std::to_string(storage::list_storage_files("talvero-user/app/", "").size());
         },
         "0"},
        {"MissingFileIsRefusedWithItsStatus", [](StorageService&) {},
         [](const StorageService& svc, const fs::path& dir) {
             return download_outcome(svc, dir, "talvero-user/app/gone.py", OBJECT_SHA);
         },
         "error: the storage service refused file.bin with status 404"},
        {"FileArrivesWithTheOriginsLength",
         [](StorageService& svc) { svc.put("talvero-user/app/big.py", OBJECT); },
         [](const StorageService& svc, const fs::path& dir) {
             // Only the first 32 of the 64 digits are passed, so a shortened digest has to be
             // accepted as well.
             return download_outcome(svc, dir, "talvero-user/app/big.py", OBJECT_SHA.substr(0, 32));
         },
         "ok, total 100000, 100000 bytes"},
    };
    return table;
}

// The bool says whether the proxy is used, the Row which case runs.
class ThroughProxy : public ::testing::TestWithParam<std::tuple<bool, Row>> {
protected:
    void SetUp() override {
        talvero::set_deployment(svc_.deployment());
        talvero::account::TOKEN.reset();
        talvero::account::set_token_state(svc_.id_token(), "");
        // Proxy settings from the machine would send the direct cases through a proxy, and a
        // NO_PROXY entry could take the others past theirs. Both spellings are cleared.
        for (const char* name :
             {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"})
            ::unsetenv(name);
        if (std::get<0>(GetParam())) {
            // Builds the proxy in place, as it cannot be copied. This returns only once the port
            // accepts connections, so the variable set next names a proxy that is ready.
            proxy_.emplace();
            ::setenv("HTTPS_PROXY", proxy_->url().c_str(), 1);
        }
    }
    // The environment belongs to the whole process. This runs before the members are destroyed, so
    // the variable never names a proxy that has already stopped.
    void TearDown() override { ::unsetenv("HTTPS_PROXY"); }

    StorageService svc_{StorageService::Options{.https = true}};
    // Empty in the direct cases, which the test body uses to decide whether there is a log to
    // read.
    std::optional<TinyProxy> proxy_;
    TempDir dir_;
};

TEST_P(ThroughProxy, ReadsTheOriginsReply) {
    const Row& row = std::get<1>(GetParam());
    row.setup(svc_);

    EXPECT_EQ(row.outcome(svc_, dir_.path()), row.expected);

    // The expected text is the same either way, so it cannot tell whether the proxy took part; the
    // log is consulted for that.
    if (proxy_) {
        std::ifstream in(proxy_->log_file());
        // The extra parentheses keep this from being parsed as a function declaration.
        const std::string log((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        EXPECT_NE(log.find("CONNECT"), std::string::npos)
            << "the request did not go through the proxy";
    }
}

// Both bool values with each of the 7 rows make 14 tests.
INSTANTIATE_TEST_SUITE_P(Table, ThroughProxy,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(rows())),
                         [](const ::testing::TestParamInfo<std::tuple<bool, Row>>& info) {
                             // Gives names such as ProxyMissingVersionRecordIsEmpty. GoogleTest
                             // needs them unique and free of spaces and punctuation, which binds
                             // the row names too.
                             return std::string(std::get<0>(info.param) ? "Proxy" : "Direct") +
                                    std::get<1>(info.param).name;
                         });

}  // namespace
