#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

// The steps of `upgrade` that touch the installed file, one implementation per platform
// (upgrade_posix.cpp, upgrade_win32.cpp); the shared steps are in upgrade_steps.h.
namespace zentavo::commands::platform {

// The file an upgrade replaces: the running executable. Fails with "unable to determine
// executable path: ..."; on Windows, once the path is known, always with "automatic upgrade
// is not supported on Windows. Please reinstall using install.sh".
Result<std::string> installTarget();

// Removes the new files that upgrades of path killed outright left beside it
// (".<name>.new-<hex>" that no running upgrade holds). Nothing on Windows.
void removeStaleNewFiles(const std::string& path);

// Writes data to a new file in path's folder, with path's permission bits, syncs it and
// renames it over path. SIGINT, SIGTERM and SIGHUP that arrive meanwhile remove the new file
// before they end the process. On failure path is left as it was and the new file is removed.
Status replaceFileAtomically(const std::string& path, std::string_view data);

}  // namespace zentavo::commands::platform
