// One request line of the launcher log, as each HTTPS exchange of a sync writes it:
// formed, escaped, timestamped and appended to a real file (under the system's
// temporary folder), from one thread and from the 8 download workers at once.
// The file rotates at its limit as it does in use.
#include "common/launcher_log.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace log = talvero::launcher_log;

const fs::path& data_dir() {
    static const fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "talvero-log-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        return fs::path(pattern);
    }();
    return dir;
}

void BM_RequestLine(benchmark::State& state) {
    if (state.thread_index() == 0) log::open(data_dir());
    const std::string url =
        "https://firebasestorage.googleapis.com/v0/b/talvero.firebasestorage.app/o/"
        "talvero-user%2Fapp%2Fpkg12%2Fmod1234.py?alt=media";
    for (auto _ : state) {
        log::request("GET", url, 200, 100000, std::chrono::milliseconds(12));
    }
    if (state.thread_index() == 0) {
        log::open({});
        std::error_code ec;
        fs::remove_all(data_dir(), ec);
    }
}
BENCHMARK(BM_RequestLine)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
