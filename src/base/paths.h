// Per-user folders and private files.
//
// Any thread. Errors name the variable or the file system's failure.
#pragma once

#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace tavmir::base {

// UserConfigDir is the per-user configuration folder: $XDG_CONFIG_HOME or
// ~/.config on Linux (the roaming application-data folder on Windows).
// Errors: "neither $XDG_CONFIG_HOME nor $HOME are defined", "path in
// $XDG_CONFIG_HOME is relative".
[[nodiscard]] Result<std::string> UserConfigDir();

// AppConfigDir is the folder name inside UserConfigDir ("tavmir" holds the
// program's state files); it does not create anything.
[[nodiscard]] Result<std::string> AppConfigDir(const std::string& name);

// UserHomeDir is $HOME (%USERPROFILE% on Windows). Error: "$HOME is not
// defined".
[[nodiscard]] Result<std::string> UserHomeDir();

// EnsurePrivateDir creates dir and its missing parents, each new one with
// mode 0700 (owner only). Existing folders keep their mode.
[[nodiscard]] Status EnsurePrivateDir(const std::string& dir);

// WritePrivateFile replaces path with data, mode 0600, through a temporary
// file in the same folder and a rename, so readers never see half a file.
[[nodiscard]] Status WritePrivateFile(const std::string& path, ByteView data);

// ReadFile reads a whole file.
[[nodiscard]] Result<Bytes> ReadFile(const std::string& path);

}  // namespace tavmir::base
