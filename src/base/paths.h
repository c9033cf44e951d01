// Per-user folders and private files.
//
// Any thread. Errors name the variable or the file system's failure.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace tavmir::base {

// UserConfigDir is the per-user configuration folder: $XDG_CONFIG_HOME or
// ~/.config on Linux, %APPDATA% (the roaming application-data folder) on
// Windows. Errors: "neither $XDG_CONFIG_HOME nor $HOME are defined", "path
// in $XDG_CONFIG_HOME is relative"; Windows: "%AppData% is not defined",
// "path in %AppData% is relative".
[[nodiscard]] Result<std::string> UserConfigDir();

// AppConfigDir is the folder name inside UserConfigDir ("tavmir" holds the
// program's state files); it does not create anything.
[[nodiscard]] Result<std::string> AppConfigDir(const std::string& name);

// UserHomeDir is $HOME (%USERPROFILE% on Windows). Error: "$HOME is not
// defined" (Windows: "%USERPROFILE% is not defined").
[[nodiscard]] Result<std::string> UserHomeDir();

// EnsurePrivateDir creates dir and its missing parents, each new one with
// mode 0700 (owner only; on Windows a protected access list that grants the
// current user alone full control). Existing folders keep their mode.
[[nodiscard]] Status EnsurePrivateDir(const std::string& dir);

// WritePrivateFile replaces path with data, mode 0600 (Windows: the
// current user alone), through a temporary file in the same folder and a
// rename, so readers never see half a file.
[[nodiscard]] Status WritePrivateFile(const std::string& path, ByteView data);

// ReadFile reads a whole file.
[[nodiscard]] Result<Bytes> ReadFile(const std::string& path);

// PathFromUTF8 makes a file-system path from UTF-8 text; PathToUTF8 gives
// a path's UTF-8 text. Paths that arrive as text (command line, a viewer's
// request, JSON files) or leave as text go through these, because on
// Windows the narrow-string conversions of std::filesystem use the ANSI
// code page and mangle every other character.
std::filesystem::path PathFromUTF8(std::string_view utf8);
std::string PathToUTF8(const std::filesystem::path& p);

// OpenFile is std::fopen for a UTF-8 path (null with errno set on failure).
std::FILE* OpenFile(const std::string& path, const char* mode);

}  // namespace tavmir::base
