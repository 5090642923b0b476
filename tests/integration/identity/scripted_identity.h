// A stand-in identity service on a loopback socket that answers every POST with a
// reply the test sets, and logs what it received. For the replies the real service
// cannot be made to give (no body, codes outside the table, slow renewals).
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace talvero::test {

class ScriptedIdentity {
public:
    struct Received {
        std::string path;
        std::string key;
        std::string content_type;
        bool has_authorization;
        std::string body;
    };

    ScriptedIdentity() {
        server_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            int status;
            std::string body;
            std::chrono::milliseconds delay;
            {
                std::lock_guard lock(mutex_);
                received_.push_back({req.path, req.get_param_value("key"),
                                     req.get_header_value("Content-Type"),
                                     req.has_header("Authorization"), req.body});
                status = status_;
                body = body_;
                delay = delay_;
            }
            std::this_thread::sleep_for(delay);  // a slow service, not a wait for a condition
            res.status = status;
            if (!body.empty()) res.set_content(body, "application/json");
        });
        // The socket listens once bound: connections made before the accept loop
        // starts wait in its backlog.
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("scripted identity service: cannot bind");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~ScriptedIdentity() {
        server_.stop();
        thread_.join();
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void reply(int status, std::string body, std::chrono::milliseconds delay = {}) {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
        delay_ = delay;
    }
    std::vector<Received> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    int status_ = 200;
    std::string body_;
    std::chrono::milliseconds delay_{0};
    std::vector<Received> received_;
};

}  // namespace talvero::test
