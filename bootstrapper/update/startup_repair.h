// The start-up repair of the install folder, run before anything else touches it
// (right after the install folder's lock is taken), so no earlier run that stopped
// midway leaves the application without its runtime.
#pragma once

#include "common/layout.h"

namespace talvero::update {

// When RUNTIME_DIR is missing, it is put back from runtime.new when that carries the
// whole-marker (a swap that stopped between its two renames), else from runtime.old
// (a swap whose put-back failed). Then, best effort, the left-overs of earlier runs
// go: runtime.old once runtime is in place, runtime.new once runtime is whole,
// runtime.zip, and every *.part directly in INSTALL_DIR. app.staging is not this
// step's. Never throws; what cannot be done now is left for the next start.
void repair_install_at_start(const InstallLayout& layout) noexcept;

}  // namespace talvero::update
