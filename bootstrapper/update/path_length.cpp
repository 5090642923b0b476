/*
 * Builds the final path and the staging path of each name in a signed file map and throws at the
 * first name where either does not fit.
 */
#include "update/path_length.h"

#include "common/errors.h"
#include "common/launcher_log.h"
#include "platform/path_limit.h"
#include "platform/path_text.h"
#include "storage/security_log.h"
#include "update/staged_delivery.h"

#include <filesystem>
#include <string>

namespace talvero::update {

namespace fs = std::filesystem;

void require_destinations_fit(const InstallLayout& layout, std::string_view channel,
                              const nlohmann::ordered_json& files, std::string_view staged_suffix) {
    // Null or an array passes unchecked; only lengths are judged here, not the map's shape.
    if (!files.is_object()) return;
    const fs::path new_dir = staged_new_dir(layout);
    for (const auto& item : files.items()) {
        const fs::path rel = platform::path_from_text(item.key());
        // The longest place: the download into the staging folder. The original set
        // aside during the commit (old/ beside new/) is as long without the suffix.
        const fs::path download = staged_file(new_dir, item.key(), staged_suffix);
        // With app_dir /x/app, the name a/b.py takes 13 bytes in place, but 25 plus the suffix
        // under /x/app.staging/new.
        if (platform::path_fits(layout.app_dir / rel) && platform::path_fits(download)) continue;
        // The size given is the staging path's, even when the final path failed too.
        launcher_log::event("manifest refused: the path of app file " + item.key() + " (" +
                            std::to_string(platform::path_text(download).size()) +
                            " bytes while downloading) is longer than this system allows");
        storage::_sec_log(layout.data_dir, "manifest cu semnătură INVALIDĂ pe " +
                                               std::string(channel) + " — update refuzat");
        // Ends the loop, so later overlong names go unlogged.
        throw UpdateRejected("Semnătura manifestului de update este invalidă.");
    }
}

}  // namespace talvero::update
