/*
 * Joins a UTF-8 name onto the per-user configuration folder and passes that lookup's error
 * through.
 */
#include "base/paths.h"

#include <filesystem>

namespace tavmir::base {

Result<std::string> AppConfigDir(const std::string& name) {
  auto cfg = UserConfigDir();
  if (!cfg) return tl::unexpected(cfg.error());
  return PathToUTF8(PathFromUTF8(*cfg) / PathFromUTF8(name));
}

}  // namespace tavmir::base
