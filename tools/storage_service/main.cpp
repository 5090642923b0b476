// talvero-storage-service: serves a folder as a storage bucket on 127.0.0.1 for
// tests and the demo. Prints "listening 127.0.0.1:PORT" as its first stdout line.

#include "blackhole.h"
#include "bucket.h"
#include "service.h"
#include "test_ca.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Printed as it stands by --help. The defaults are written out by hand, so a change to those in
// main() or Control has to be repeated here.
constexpr const char* USAGE = R"(usage: talvero-storage-service --root DIR [options]

Serves the files under DIR as the objects of one bucket, in the storage service's
v0 REST forms, on 127.0.0.1:
  GET /v0/b/BUCKET/o/NAME?alt=media         object download (NAME with / as %2F)
  GET /v0/b/BUCKET/o?prefix=P&pageToken=T   listing, every object under P
Objects carry an ETag and a Last-Modified; "Range: bytes=N-" is answered with 206
and Content-Range unless If-Range names another version (then 200 and the whole
object), and with 416 when N is past the end.
Requests need "Authorization: Bearer <ID token>" holding an unexpired token of the
identity service for the project (unsigned tokens of the local identity service
are accepted on their claims: iss, aud, exp).

options:
  --root DIR          folder served as the bucket (required unless --blackhole)
  --bucket NAME       bucket name (default: PROJECT.firebasestorage.app)
  --project-id ID     project whose tokens are accepted (default: demo-talvero)
  --port N            port to listen on; 0 picks a free one (default: 0)
  --https             speak TLS with a CA made at start
  --ca-out FILE       where --https writes the CA certificate (PEM)
  --cert-names LIST   comma-separated names of the server certificate
                      (default: 127.0.0.1,localhost)
  --gzip              gzip-code bodies for clients that accept it
  --page-size N       listing page size (default: 1000)
  --blackhole         accept connections and never answer
  --help              this text

Test control (loopback only, no bearer, not logged), JSON bodies:
  POST   /_control/fault     {"target": NAME | "list:PREFIX" | "*", "status": S,
                              "body": TEXT, "delay_ms": MS, "stall_after": BYTES,
                              "stall_ms": MS, "cut_after": BYTES,
                              "content_length": N | TEXT, "gzip": BOOL, "after": N, "times": N,
                              "ignore_range": BOOL, "range_shift": N}
                      after lets N matching requests through, then the fault holds
                      for "times" of them (0: all);
                      cut_after closes the connection after that many body bytes;
                      ignore_range answers a Range with the whole object (200);
                      range_shift sends a 206 that starts N bytes off the asked start
  DELETE /_control/faults
  POST   /_control/settings  {"page_size": N, "gzip": BOOL, "deny": [PREFIX, ...]}
  GET    /_control/log       {"requests": [{"method", "target", "connection",
                              "time_ms", "auth", "uid", "token_iat", "range",
                              "status", "bytes_sent"}, ...]}
  DELETE /_control/log
  POST   /_control/reset     faults, settings and log back to the start state
)";

// Exit code 2 marks bad usage or a port that cannot be opened, while exceptions caught in main()
// end with 1. std::exit does not unwind the stack, so main()'s locals are not destroyed and its
// catch block is not entered.
[[noreturn]] void fail(const std::string& why) {
    std::cerr << "talvero-storage-service: " << why << "\n(--help shows the options)\n";
    std::exit(2);
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty string gives one empty piece.
// At the last piece, npos as the length takes the rest of the text.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string::npos ? at : at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

// The whole text must be a number, so "80x" fails at the x. The ceiling of 65535000 lets the
// result fit an int, and it also catches input too large for a long, for which strtol returns
// LONG_MAX. The limit is shared by the port and the page size.
int to_int(const std::string& s, const char* option) {
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || v < 0 || v > 65535 * 1000L)
        fail(std::string("bad value for ") + option);
    return static_cast<int>(v);
}

// A signal handler may call only async-signal-safe functions; std::_Exit is one, while std::exit
// would run exit handlers and static destructors. Status 0 makes a stop by signal count as
// success.
void on_signal(int) {
    // Ends the process at once; the test CA and the bucket need no clean-up.
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    std::string root, bucket, project = "demo-talvero", ca_out, cert_names = "127.0.0.1,localhost";
    // Page size 0 stands for "not given" and leaves Control's own default in force, so
    // "--page-size 0" has the same effect as leaving the option out.
    int port = 0, page_size = 0;
    bool https = false, gzip = false, blackhole = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves i past the value, so the loop does not read it as an option. Whatever follows is
        // taken, even text with dashes: "--root --gzip" sets the root to "--gzip".
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(arg + " needs a value");
            return argv[++i];
        };
        // Acts as soon as it is reached, so a bad option before it still fails, while anything
        // after it is not looked at.
        if (arg == "--help" || arg == "-h") {
            std::cout << USAGE;
            return 0;
        } else if (arg == "--root")
            root = value();
        else if (arg == "--bucket")
            bucket = value();
        else if (arg == "--project-id")
            project = value();
        else if (arg == "--port")
            port = to_int(value(), "--port");
        else if (arg == "--https")
            https = true;
        else if (arg == "--ca-out")
            ca_out = value();
        else if (arg == "--cert-names")
            cert_names = value();
        else if (arg == "--gzip")
            gzip = true;
        else if (arg == "--page-size")
            page_size = to_int(value(), "--page-size");
        else if (arg == "--blackhole")
            blackhole = true;
        else
            fail("unknown option " + arg);
    }
    // Without this, writing to a connection the client has already closed could kill the process;
    // ignored, the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);

    try {
        // Comes before the --root checks because this mode serves no files. The bound port is
        // printed, as the requested one may be 0.
        if (blackhole) {
            int bound = 0;
            const int fd = storage_service::blackhole_listen(port, bound);
            std::cout << "listening 127.0.0.1:" << bound << std::endl;
            storage_service::blackhole_serve(fd);
        }
        if (root.empty()) fail("--root is required");
        // A path that does not exist gives false and ends in fail(); other file system errors
        // throw and reach the catch block below.
        if (!std::filesystem::is_directory(root)) fail("--root " + root + " is not a folder");
        // Filled in after the loop, so the order of --bucket and --project-id does not matter.
        // With project "demo" the name becomes "demo.firebasestorage.app".
        if (bucket.empty()) bucket = project + ".firebasestorage.app";

        storage_service::ServiceOptions options;
        options.project_id = project;
        // The CA file is written before the "listening" line is printed, so a test that waits for
        // that line can read the certificate at once. Without --https, --ca-out and --cert-names
        // have no effect.
        if (https) {
            options.tls = storage_service::make_test_ca(split(cert_names, ','));
            if (!ca_out.empty()) storage_service::write_ca_pem(*options.tls, ca_out);
        }
        storage_service::Service service(storage_service::Bucket(bucket, root), std::move(options));
        // The double braces build a JSON object with one member. The options go through
        // apply_settings() before the port is bound, so they are in force for the first request.
        if (page_size > 0) service.control().apply_settings({{"page_size", page_size}});
        if (gzip) service.control().apply_settings({{"gzip", true}});
        const int bound = service.bind(port);
        // A result of 0 or less means no port was obtained; otherwise it is the actual port, which
        // matters when 0 was asked for.
        if (bound <= 0) fail("cannot listen on 127.0.0.1:" + std::to_string(port));
        // std::endl flushes, which is needed because stdout to a pipe is usually block-buffered
        // and a waiting test would not see the line. It is printed after bind(), when the port is
        // known.
        std::cout << "listening 127.0.0.1:" << bound << std::endl;
        return service.serve() ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "talvero-storage-service: " << e.what() << "\n";
        return 1;
    }
}
