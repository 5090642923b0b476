// Runtime installation: download runtime.zip under its expected digest, unpack it
// into runtime.new, swap it in with two directory renames.
#pragma once

#include "common/layout.h"
#include "storage/storage_client.h"

#include <string_view>

namespace talvero::update {

void install_runtime(const InstallLayout& layout, std::string_view id_token,
                     const storage::StatusCb& status_cb, const storage::ProgressCb& progress_cb,
                     std::string_view prefix, std::string_view expected_hash);

}  // namespace talvero::update
