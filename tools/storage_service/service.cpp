#include "service.h"

#include "body_writer.h"
#include "id_token.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>

#include <chrono>
#include <thread>

namespace storage_service {

namespace {

// Enough workers for 8 downloading threads with kept-alive connections, plus
// stalled replies that hold a thread each.
constexpr std::size_t WORKERS = 64;

// Connections that may wait to be accepted. The library listens with a backlog of
// 5: eight downloading threads (and a benchmark's parallel curl) connecting at once
// then lose a SYN now and then and wait out the one-second retransmission.
constexpr int LISTEN_BACKLOG = 256;

const std::string JSON_TYPE = "application/json; charset=utf-8";

std::string error_body(int code, const std::string& message) {
    nlohmann::ordered_json body;
    body["error"]["code"] = code;
    body["error"]["message"] = message;
    return body.dump();
}

std::string message_for(int status) {
    switch (status) {
        case 401:
            return "Unauthorized.";
        case 403:
            return "Permission denied.";
        case 404:
            return "Not Found.";
        default:
            return status >= 500 ? "Internal error." : "Request failed.";
    }
}

// The status of the request this server thread answers, for its log entry.
thread_local std::shared_ptr<std::atomic<int>> t_logged_status;

void note_status(httplib::Response& res, int status) {
    res.status = status;
    if (t_logged_status) t_logged_status->store(status);
}

void reply_error(httplib::Response& res, int status, std::string body = {}) {
    note_status(res, status);
    res.set_content(body.empty() ? error_body(status, message_for(status)) : std::move(body),
                    JSON_TYPE);
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool loopback(const std::string& addr) {
    return addr.starts_with("127.") || addr == "::1" || addr.starts_with("::ffff:127.");
}

void wait_ms(std::int64_t ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!g_stopping && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool accepts_gzip(const httplib::Request& req) {
    return req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos;
}

// Logs the request, applies a fault's delay and status, then checks the bearer.
// Returns true when the request was answered already.
bool answer_front(Control& control, const std::string& project_id, const httplib::Request& req,
                  httplib::Response& res, const std::string& target, std::optional<Fault>& fault,
                  std::shared_ptr<std::atomic<std::uint64_t>>& bytes_sent) {
    LoggedRequest entry;
    entry.method = req.method;
    entry.target = req.target;
    entry.connection = req.remote_addr + ":" + std::to_string(req.remote_port);
    entry.time_ms = now_ms();
    entry.auth = "missing";
    entry.token_iat = 0;
    entry.range = req.get_header_value("Range");
    t_logged_status = entry.status;
    bytes_sent = entry.bytes_sent;
    const std::string authorization = req.get_header_value("Authorization");
    const auto token = bearer_token(authorization);
    std::optional<TokenClaims> claims;
    if (!token.empty()) {
        claims = check_id_token(token, project_id, now_ms() / 1000);
        entry.auth = claims ? "ok" : "invalid";
        if (claims) {
            entry.uid = claims->uid;
            entry.token_iat = claims->iat;
        }
    }
    control.log(std::move(entry));

    fault = control.fault_for(target);
    if (fault && fault->delay_ms > 0) wait_ms(fault->delay_ms);
    if (fault && fault->status != 0) {
        reply_error(res, fault->status, fault->body);
        return true;
    }
    if (!claims) {
        reply_error(res, 401);
        return true;
    }
    return false;
}

BodyShape shape_of(const Control& control, const httplib::Request& req,
                   const std::optional<Fault>& fault,
                   std::shared_ptr<std::atomic<std::uint64_t>> bytes_sent) {
    BodyShape shape;
    shape.bytes_sent = std::move(bytes_sent);
    const bool gzip = fault && fault->gzip ? *fault->gzip : control.gzip();
    shape.gzip = gzip && accepts_gzip(req);
    if (fault) {
        shape.stall_after = fault->stall_after;
        shape.stall_ms = fault->stall_ms;
        shape.cut_after = fault->cut_after;
        shape.content_length = fault->content_length;
    }
    return shape;
}

// What tells one stored version of an object from another: its ETag (made of the
// file's size, change time and inode, so a replaced file gets a new one without its
// bytes being read) and its Last-Modified.
struct ObjectVersion {
    std::uint64_t size = 0;
    std::string etag;
    std::string last_modified;
};

ObjectVersion version_of(const std::filesystem::path& file) {
    struct stat st {};
    ObjectVersion v;
    if (::stat(file.c_str(), &st) != 0) throw std::runtime_error("cannot read " + file.string());
    v.size = static_cast<std::uint64_t>(st.st_size);
    char etag[96];
    std::snprintf(etag, sizeof etag, "\"%llx-%llx%09ld-%llx\"",
                  static_cast<unsigned long long>(st.st_size),
                  static_cast<unsigned long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                  static_cast<unsigned long long>(st.st_ino));
    v.etag = etag;
    char date[64];
    std::tm tm{};
    gmtime_r(&st.st_mtim.tv_sec, &tm);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    v.last_modified = date;
    return v;
}

// The first byte a request asks for with "Range: bytes=N-" or "bytes=N-M" (the end
// is not honoured: the launcher asks only for the rest of an object); none when there
// is no single range, when If-Range names another version, or when the fault says
// to ignore ranges.
std::optional<std::uint64_t> range_start(const httplib::Request& req, const ObjectVersion& version,
                                         bool ignore_range) {
    if (ignore_range || !req.has_header("Range")) return std::nullopt;
    const std::string range = req.get_header_value("Range");
    if (!range.starts_with("bytes=") || range.find(',') != std::string::npos) return std::nullopt;
    const std::string spec = range.substr(6);
    const auto dash = spec.find('-');
    if (dash == 0 || dash == std::string::npos) return std::nullopt;
    const std::string first = spec.substr(0, dash);
    if (!std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    if (req.has_header("If-Range")) {
        const std::string validator = req.get_header_value("If-Range");
        if (validator != version.etag && validator != version.last_modified) return std::nullopt;
    }
    return std::stoull(first);
}

}  // namespace

Service::Service(Bucket bucket, ServiceOptions options)
    : bucket_(std::move(bucket)), options_(std::move(options)) {
    if (options_.tls) {
        server_ = std::make_unique<httplib::SSLServer>(options_.tls->server_cert.get(),
                                                       options_.tls->server_key.get());
        if (!server_->is_valid()) throw std::runtime_error("the TLS server could not be set up");
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    server_->new_task_queue = [] { return new httplib::ThreadPool(WORKERS); };
    // Replies go out at once: with Nagle on, a reused connection waits for the
    // client's delayed ACK (about 40 ms a request).
    server_->set_tcp_nodelay(true);
    server_->set_keep_alive_max_count(100000);
    server_->set_keep_alive_timeout(60);
    server_->set_read_timeout(30);
    server_->set_write_timeout(30);
    // Whatever answered the request (a route, the error handler), its status is in
    // its log entry once the reply has gone out.
    server_->set_logger([](const httplib::Request&, const httplib::Response& res) {
        if (t_logged_status) t_logged_status->store(res.status);
        t_logged_status.reset();
    });
    install_error_routes();
    install_control_routes();
    install_object_routes();
}

Service::~Service() = default;

int Service::bind(int port) {
    // The socket is seen once, when the library creates it; its options are the
    // library's defaults. Listening again on a listening socket only changes its
    // backlog.
    int listener = -1;
    server_->set_socket_options([&listener](int sock) {
        httplib::default_socket_options(sock);
        listener = sock;
    });
    const int bound = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                                : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound > 0 && listener >= 0 && ::listen(listener, LISTEN_BACKLOG) != 0) return -1;
    return bound;
}

bool Service::serve() {
    return server_->listen_after_bind();
}

void Service::stop() {
    g_stopping = true;
    server_->stop();
}

void Service::install_error_routes() {
    auto& srv = *server_;

    // Fills in a body for replies that have none (unknown routes, methods).
    srv.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty() || res.has_header("Content-Type"))
                return httplib::Server::HandlerResponse::Unhandled;
            res.set_content(error_body(res.status, message_for(res.status)), JSON_TYPE);
            return httplib::Server::HandlerResponse::Handled;
        }));
    srv.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            std::string what = "internal error";
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            reply_error(res, 500, error_body(500, what));
        });
}

// Control routes: loopback only, no bearer, never logged.
void Service::install_control_routes() {
    auto& srv = *server_;

    srv.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.path.starts_with("/_control/") && !loopback(req.remote_addr)) {
            reply_error(res, 403);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    const auto json_handler = [this](auto apply) {
        return [this, apply](const httplib::Request& req, httplib::Response& res) {
            const auto body =
                nlohmann::json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
            if (body.is_discarded())
                return reply_error(res, 400, error_body(400, "body is not JSON"));
            try {
                apply(body);
            } catch (const std::exception& e) {
                return reply_error(res, 400, error_body(400, e.what()));
            }
            res.set_content("{}", JSON_TYPE);
        };
    };
    srv.Get("/_control/log", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(control_.log_json().dump(), JSON_TYPE);
    });
    srv.Delete("/_control/log", [this](const httplib::Request&, httplib::Response& res) {
        control_.clear_log();
        res.set_content("{}", JSON_TYPE);
    });
    srv.Post("/_control/fault", json_handler([this](const nlohmann::json& j) {
                 if (!j.is_object() || !j.contains("target") || !j["target"].is_string()) {
                     throw std::invalid_argument("a fault needs a target");
                 }
                 control_.set_fault(j["target"].get<std::string>(), Fault::from_json(j));
             }));
    srv.Delete("/_control/faults", [this](const httplib::Request&, httplib::Response& res) {
        control_.clear_faults();
        res.set_content("{}", JSON_TYPE);
    });
    srv.Post("/_control/settings",
             json_handler([this](const nlohmann::json& j) { control_.apply_settings(j); }));
    srv.Post("/_control/reset", json_handler([this](const nlohmann::json&) { control_.reset(); }));
}

// The v0 object routes: one object's metadata or content, and a listing by prefix.
void Service::install_object_routes() {
    auto& srv = *server_;
    // Each route's request: its log entry's byte counter, its fault.
    struct Exchange {
        std::optional<Fault> fault;
        std::shared_ptr<std::atomic<std::uint64_t>> bytes_sent;
    };
    const auto front = [this](const httplib::Request& req, httplib::Response& res,
                              const std::string& target, Exchange& ex) {
        return answer_front(control_, options_.project_id, req, res, target, ex.fault,
                            ex.bytes_sent);
    };
    const auto shape = [this](const httplib::Request& req, const Exchange& ex) {
        return shape_of(control_, req, ex.fault, ex.bytes_sent);
    };

    srv.Get(R"(/v0/b/([^/]+)/o/(.+))",
            [this, front, shape](const httplib::Request& req, httplib::Response& res) {
                const std::string bucket = req.matches[1];
                const std::string name = req.matches[2];
                Exchange ex;
                if (front(req, res, name, ex)) return;
                if (bucket != bucket_.name()) return reply_error(res, 404);
                if (control_.denied(name)) return reply_error(res, 403);
                const auto file = bucket_.object_file(name);
                if (!file) return reply_error(res, 404);
                if (req.get_param_value("alt") != "media") {
                    nlohmann::ordered_json meta;
                    meta["name"] = name;
                    meta["bucket"] = bucket_.name();
                    meta["size"] = std::to_string(std::filesystem::file_size(*file));
                    return send_text(res, meta.dump(), JSON_TYPE, shape(req, ex));
                }
                const bool json = name.ends_with(".json");
                // The library would answer a Range itself, cutting the provider's body without
                // a look at If-Range; ranges are this route's to answer, as the real service does.
                const_cast<httplib::Request&>(req).ranges.clear();
                const ObjectVersion version = version_of(*file);
                res.set_header("ETag", version.etag);
                res.set_header("Last-Modified", version.last_modified);
                BodyShape body = shape(req, ex);
                const std::optional<std::uint64_t> from =
                    range_start(req, version, ex.fault && ex.fault->ignore_range);
                if (from) {
                    if (*from >= version.size) {
                        note_status(res, 416);
                        res.set_header("Content-Range", "bytes */" + std::to_string(version.size));
                        return;
                    }
                    // Ranged bodies go out as stored, as GCS sends them.
                    body.gzip = false;
                    const std::int64_t shift = ex.fault ? ex.fault->range_shift : 0;
                    const std::uint64_t start = static_cast<std::uint64_t>(
                        std::clamp<std::int64_t>(static_cast<std::int64_t>(*from) + shift, 0,
                                                 static_cast<std::int64_t>(version.size) - 1));
                    note_status(res, 206);
                    res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                        std::to_string(version.size - 1) + "/" +
                                                        std::to_string(version.size));
                    return send_file(res, *file, json ? JSON_TYPE : "application/octet-stream",
                                     body, start);
                }
                note_status(res, 200);
                send_file(res, *file, json ? JSON_TYPE : "application/octet-stream", body);
            });

    srv.Get(R"(/v0/b/([^/]+)/o)",
            [this, front, shape](const httplib::Request& req, httplib::Response& res) {
                const std::string bucket = req.matches[1];
                const std::string prefix = req.get_param_value("prefix");
                Exchange ex;
                if (front(req, res, "list:" + prefix, ex)) return;
                if (bucket != bucket_.name()) return reply_error(res, 404);
                if (control_.denied(prefix)) return reply_error(res, 403);
                std::size_t page_size = control_.page_size();
                if (req.has_param("maxResults")) {
                    const auto asked =
                        std::strtoull(req.get_param_value("maxResults").c_str(), nullptr, 10);
                    if (asked > 0 && asked < page_size) page_size = asked;
                }
                const auto page = bucket_.list(prefix, req.get_param_value("pageToken"), page_size);
                nlohmann::ordered_json body;
                body["prefixes"] = nlohmann::json::array();
                body["items"] = nlohmann::json::array();
                for (const auto& n : page.names)
                    body["items"].push_back({{"name", n}, {"bucket", bucket_.name()}});
                if (!page.next_token.empty()) body["nextPageToken"] = page.next_token;
                send_text(res, body.dump(), JSON_TYPE, shape(req, ex));
            });
}

}  // namespace storage_service
