#include "base/paths.h"

#include <filesystem>

namespace tavmir::base {

Result<std::string> AppConfigDir(const std::string& name) {
  auto cfg = UserConfigDir();
  if (!cfg) return tl::unexpected(cfg.error());
  return (std::filesystem::path(*cfg) / name).string();
}

}  // namespace tavmir::base
