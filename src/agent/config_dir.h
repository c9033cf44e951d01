// The user's configuration folder and the agent's data folder.
//
// Any thread. Errors: "agent: neither $XDG_CONFIG_HOME nor $HOME are
// defined", "agent: path in $XDG_CONFIG_HOME is relative" (Linux), "agent:
// %AppData% is not defined" (Windows), and the file system's own errors when
// a folder cannot be created.
#pragma once

#include <string>

#include "base/error.h"

namespace tavmir::agent {

// UserConfigDir is the per-user configuration folder: $XDG_CONFIG_HOME or
// ~/.config on Linux, the roaming application-data folder on Windows. The
// viewer's known-peers file lives here too.
[[nodiscard]] Result<std::string> UserConfigDir();

// DataDir is dir when it is not empty, else UserConfigDir()/"tavmir". It does
// not create anything.
[[nodiscard]] Result<std::string> DataDir(const std::string& dir);

// EnsurePrivateDir creates dir and its missing parents, each new one with
// mode 0700 (owner only).
[[nodiscard]] Status EnsurePrivateDir(const std::string& dir);

}  // namespace tavmir::agent
