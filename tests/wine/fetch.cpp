// talvero_fetch URL [CA_BUNDLE]: one GET through the launcher's HTTP client, as
// Talvero.exe makes it (trust store, system proxy), with CA_BUNDLE as the
// deployment's extra trusted CA file. Prints "status N" and the body, or
// "transport KIND: message" with exit status 1.
// talvero_fetch --download URL DEST SHA256 ID_TOKEN: the storage client's download
// of an object into DEST (a UTF-8 path), as an update makes it. Prints "saved DEST".
#include "common/deployment.h"
#include "net/http_client.h"
#include "platform/path_text.h"
#include "storage/storage_client.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    const bool download = argc == 6 && std::string(argv[1]) == "--download";
    if (!download && (argc < 2 || argc > 3)) {
        std::fputs("usage: talvero_fetch URL [CA_BUNDLE] | --download URL DEST SHA256 ID_TOKEN\n",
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
