// The storage service's HTTP side: the v0 object download and listing routes over
// a Bucket, the bearer check, the faults of Control, and the /_control/ routes.
#pragma once

#include "bucket.h"
#include "control.h"
#include "test_ca.h"

#include <memory>
#include <optional>
#include <string>

namespace httplib {
class Server;
}

namespace storage_service {

struct ServiceOptions {
    std::string project_id = "demo-talvero";
    std::optional<TestCa> tls;  // https when set
};

class Service {
public:
    Service(Bucket bucket, ServiceOptions options);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    Control& control() { return control_; }

    // Binds 127.0.0.1:port (0: any free port); the bound port.
    int bind(int port);
    // Serves until stop(); returns false when serving failed.
    bool serve();
    void stop();

private:
    void install_error_routes();
    void install_control_routes();
    void install_object_routes();

    Bucket bucket_;
    ServiceOptions options_;
    Control control_;
    std::unique_ptr<httplib::Server> server_;
};

}  // namespace storage_service
