// Runs credential-store operations named on the command line against the system
// store and prints each result with the time it took:
//   get          -> "get <secret>" or "get none"
//   put:<secret> -> "put 1" or "put 0"
//   remove       -> "remove 1" or "remove 0"
// each followed by " <milliseconds>".
#include "platform/credential_store.h"

#include <chrono>
#include <cstdio>
#include <string>

int main(int argc, char* argv[]) {
    auto store = talvero::platform::open_system_credential_store();
    for (int i = 1; i < argc; ++i) {
        const std::string op = argv[i];
        const auto start = std::chrono::steady_clock::now();
        std::string result;
        if (op == "get") {
            const auto secret = store->get();
            result = "get " + (secret ? *secret : std::string("none"));
        } else if (op.rfind("put:", 0) == 0) {
            result = std::string("put ") + (store->put(op.substr(4)) ? "1" : "0");
        } else if (op == "remove") {
            result = std::string("remove ") + (store->remove() ? "1" : "0");
        } else {
            std::fprintf(stderr, "unknown operation %s\n", op.c_str());
            return 2;
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        std::printf("%s %lld\n", result.c_str(), static_cast<long long>(ms));
    }
    return 0;
}
