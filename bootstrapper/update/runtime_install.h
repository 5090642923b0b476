// Runtime installation: download runtime.zip under its expected digest, unpack it
// into runtime.new, swap it in with two directory renames.
#pragma once

#include "common/callbacks.h"
#include "common/layout.h"

#include <string_view>

namespace talvero::update {

// The archive is the object "{prefix}/runtime/runtime.zip" ("talvero-user" when prefix
// is empty), accepted only when its SHA-256 begins with expected_hash (case ignored).
// Throws UpdateRejected on a digest mismatch, and the errors of the download, the
// archive, the renames and the deletion of runtime.zip. Leftover runtime.new and
// runtime.old are cleared first; runtime is never left as a partial tree, and the
// tree swapped in carries layout.runtime_marker().
void install_runtime(const InstallLayout& layout, std::string_view id_token,
                     const StatusCb& status_cb, const ProgressCb& progress_cb,
                     std::string_view prefix, std::string_view expected_hash);

}  // namespace talvero::update
