// What StorageService does differently per OS: start and stop the service (a
// child on Linux; on Windows under Wine, a Linux program on the host side) and
// send its control requests.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvero::test::detail {

// The running service; destroying it stops the service (SIGTERM, then SIGKILL).
struct ServiceProcess {
    virtual ~ServiceProcess() = default;
};

// Starts the service program with args (paths in them as this process names
// them) and waits for its first line of output, which it returns in first_line.
// Throws std::runtime_error when it cannot be started or ends first.
std::unique_ptr<ServiceProcess> start_storage_service(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      std::string& first_line);

// Removes the service's folder with everything in it, errors ignored. Its objects
// may bear names that only the service's own system can hold (on Windows, a
// trailing dot or a '?'), so the removal happens on that side.
void remove_service_folder(const std::filesystem::path& folder) noexcept;

struct HttpReply {
    int status = 0;
    std::string body;
};

// One control request to the service at base_url (https trusting ca_file);
// nullopt when no reply came.
std::optional<HttpReply> http_request(const std::string& base_url,
                                      const std::filesystem::path& ca_file,
                                      const std::string& method, const std::string& path,
                                      const std::string& body);

}  // namespace talvero::test::detail
