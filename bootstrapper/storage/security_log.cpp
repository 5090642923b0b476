#include "storage/security_log.h"

#include "common/texts_ro.h"
#include "update_verify/update_verify.h"

#include <string>

namespace talvero::storage {

void _sec_log(const std::filesystem::path& data_dir, std::string_view msg) noexcept {
    try {
        update_verify::log_security(data_dir, texts::LOG_PREFIX + std::string(msg));
    } catch (...) {
        // Building the message can only fail for want of memory; the entry is lost.
    }
}

void sec_log_lines(const std::filesystem::path& data_dir,
                   const std::vector<std::string>& messages) noexcept {
    for (const std::string& msg : messages) _sec_log(data_dir, msg);
}

}  // namespace talvero::storage
