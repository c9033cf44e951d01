// The agent's data folder: the -data option, else "tavmir" in the user's
// configuration folder (base/paths.h). Any thread; errors are those of
// base::UserConfigDir.
#pragma once

#include <string>

#include "base/error.h"
#include "base/paths.h"

namespace tavmir::agent {

// DataDir is dir when it is not empty, else base::UserConfigDir()/"tavmir".
// It does not create anything.
[[nodiscard]] Result<std::string> DataDir(const std::string& dir);

}  // namespace tavmir::agent
