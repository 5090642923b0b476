// talvero_fetch URL [CA_BUNDLE]: one GET through the launcher's HTTP client, as
// Talvero.exe makes it (trust store, system proxy), with CA_BUNDLE as the
// deployment's extra trusted CA file. Prints "status N" and the body, or
// "transport KIND: message" with exit status 1.
// talvero_fetch --download URL DEST SHA256 ID_TOKEN: the storage client's download
// of an object into DEST (a UTF-8 path), as an update makes it. Prints "saved DEST".
// talvero_fetch --threads URL [CA_BUNDLE]: GETs of URL from threads that come and go (rounds of
// eight workers, as an update's downloads) while two others request all along.
// Prints "answered N of M", exit status 0 when every request was answered.
#include "common/deployment.h"
#include "net/http_client.h"
#include "platform/path_text.h"
#include "storage/storage_client.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace {

int threads_coming_and_going(const std::string& url) {
    constexpr int ROUNDS = 20, WORKERS = 8, EACH = 3;
    std::atomic<int> asked{0}, answered{0};
    const auto one = [&] {
        ++asked;
        try {
            if (talvero::net::get(url, {}, std::chrono::seconds(10)).status == 200) ++answered;
        } catch (const std::exception&) {
        }
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> steady;
    for (int t = 0; t < 2; ++t) {
        steady.emplace_back([&] {
            while (!stop) one();
        });
    }
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<std::thread> workers;
        for (int t = 0; t < WORKERS; ++t) {
            workers.emplace_back([&] {
                for (int i = 0; i < EACH; ++i) one();
            });
        }
        for (std::thread& t : workers) t.join();
    }
    stop = true;
    for (std::thread& t : steady) t.join();
    std::printf("answered %d of %d\n", answered.load(), asked.load());
    return answered == asked ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 3 || argc == 4) && std::string(argv[1]) == "--threads") {
        talvero::Deployment d = talvero::Deployment::compiled();
        d.ca_bundle = argc == 4 ? argv[3] : "";
        talvero::set_deployment(d);
        return threads_coming_and_going(argv[2]);
    }
    const bool download = argc == 6 && std::string(argv[1]) == "--download";
    if (!download && (argc < 2 || argc > 3)) {
        std::fputs(
            "usage: talvero_fetch URL [CA_BUNDLE] | --download URL DEST SHA256 ID_TOKEN"
            " | --threads URL [CA_BUNDLE]\n",
            stderr);
        return 2;
    }
    talvero::Deployment d = talvero::Deployment::compiled();
    d.ca_bundle = argc == 3 ? argv[2] : "";
    talvero::set_deployment(d);
    try {
        if (download) {
            talvero::storage::download_file(argv[2], talvero::platform::path_from_text(argv[3]),
                                            argv[5], {}, argv[4]);
            std::printf("saved %s\n", argv[3]);
            return 0;
        }
        const auto reply = talvero::net::get(argv[1], {}, std::chrono::seconds(10));
        std::printf("status %ld\n%s\n", reply.status, reply.body.c_str());
        return 0;
    } catch (const talvero::net::TransportError& e) {
        const char* kind = e.kind() == talvero::net::TransportError::Kind::timeout   ? "timeout"
                           : e.kind() == talvero::net::TransportError::Kind::connect ? "connect"
                                                                                     : "other";
        std::printf("transport %s: %s\n", kind, e.what());
        return 1;
    } catch (const std::exception& e) {
        std::printf("error: %s\n", e.what());
        return 1;
    }
}
