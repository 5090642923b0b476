// Download benchmarks against the local storage service.
//
//   download_bench file URL DEST ID_TOKEN SHA256
//       one download_file (streamed, hashed while written, renamed into place)
//   download_bench resumable URL DEST ID_TOKEN SHA256
//       the same through download_resumable as the runtime archive takes it (DEST.part
//       and its record kept on an early end; a kept partial with its record is
//       continued)
//   download_bench reuse
//       starts the service and reports how many connections it saw for 3
//       sequential downloads from one thread and for 8 threads x 10 downloads

#include "common/deployment.h"
#include "storage/resumable_download.h"
#include "storage/storage_client.h"
#include "storage_service.h"

#include "digest.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using talvero::test::sha256_hex;

int run_file(const std::string& url, const std::filesystem::path& dest, const std::string& token,
             const std::string& sha) {
    talvero::storage::download_file(url, dest, token, nullptr, sha);
    return 0;
}

int run_resumable(const std::string& url, const std::filesystem::path& dest,
                  const std::string& token, const std::string& sha) {
    std::filesystem::path part = dest;
    part += ".part";
    talvero::storage::download_resumable(url, {.dest = dest, .part = part}, token, nullptr, sha);
    return 0;
}

int run_reuse() {
    talvero::test::StorageService svc;
    talvero::set_deployment(svc.deployment());
    std::string bytes(1 << 20, '\0');
    std::mt19937 gen(1);
    for (auto& c : bytes) c = static_cast<char>(gen());
    svc.put("bench/object.bin", bytes);
    const std::string sha = sha256_hex(bytes);
    const std::string url = svc.object_url("bench/object.bin");
    const std::string token = svc.id_token();
    const auto dir =
        std::filesystem::temp_directory_path() / ("talvero-reuse-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    for (int i = 0; i < 3; ++i)
        talvero::storage::download_file(url, dir / "seq.bin", token, nullptr, sha);
    std::cout << "3 sequential downloads, one thread: " << svc.requests().size() << " requests, "
              << svc.connections() << " connection(s)\n";

    svc.clear_log();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                talvero::storage::download_file(url, dir / ("par-" + std::to_string(t) + ".bin"),
                                                token, nullptr, sha);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::cout << "8 threads x 10 downloads: " << svc.requests().size() << " requests, "
              << svc.connections() << " connection(s)\n";
    std::filesystem::remove_all(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 5 && args[0] == "file")
            return run_file(args[1], args[2], args[3], args[4]);
        if (args.size() == 5 && args[0] == "resumable")
            return run_resumable(args[1], args[2], args[3], args[4]);
        if (args.size() == 1 && args[0] == "reuse") return run_reuse();
        std::cerr << "usage: download_bench file|resumable URL DEST ID_TOKEN SHA256 | "
                     "download_bench reuse\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "download_bench: " << e.what() << "\n";
        return 1;
    }
}
