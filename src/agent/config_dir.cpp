#include "agent/config_dir.h"

#include <filesystem>

namespace tavmir::agent {

Result<std::string> DataDir(const std::string& dir) {
  if (!dir.empty()) return dir;
  auto cfg = base::UserConfigDir();
  if (!cfg) return tl::unexpected(cfg.error());
  return (std::filesystem::path(*cfg) / "tavmir").string();
}

}  // namespace tavmir::agent
