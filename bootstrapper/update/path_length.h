// Whether every file of a signed delivery can be written under this installation.
#pragma once

#include "common/layout.h"
#include "update/staged_delivery.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace talvero::update {

// Refuses a signed file map as a bad manifest — the security-log line "manifest cu
// semnătură INVALIDĂ pe {channel} — update refuzat", then UpdateRejected with the
// bad-manifest message — when a name's file would be longer than the OS allows at
// any place a delivery writes it: its place in APP_DIR, and its download in the
// staging folder beside APP_DIR (staged_file's path with staged_suffix). The
// launcher log names the file. Nothing has been written when it throws.
void require_destinations_fit(const InstallLayout& layout, std::string_view channel,
                              const nlohmann::ordered_json& files,
                              std::string_view staged_suffix = STAGED_SUFFIX);

}  // namespace talvero::update
