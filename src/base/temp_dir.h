// Test support: MakeTempDir creates a new folder with a random name under
// the system's temporary folder, open to this user alone, and returns its
// path as UTF-8 (empty when none could be made). The portable stand-in for
// mkdtemp, which Windows lacks; the caller removes the folder.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "base/paths.h"

namespace tavmir::base::testing {

inline std::string MakeTempDir(std::string_view prefix) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return "";
  std::random_device rd;
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string name(prefix);
    for (int i = 0; i < 10; i++) name += kLetters[rd() % (sizeof kLetters - 1)];
    const fs::path dir = base / PathFromUTF8(name);
    // create_directory is false (without an error) when the name is taken.
    if (fs::create_directory(dir, ec)) {
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
      return PathToUTF8(dir);
    }
    if (ec) return "";
  }
  return "";
}

}  // namespace tavmir::base::testing
