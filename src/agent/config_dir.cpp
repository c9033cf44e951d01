#include "agent/config_dir.h"

namespace tavmir::agent {

Result<std::string> DataDir(const std::string& dir) {
  if (!dir.empty()) return dir;
  auto cfg = base::UserConfigDir();
  if (!cfg) return tl::unexpected(cfg.error());
  return base::PathToUTF8(base::PathFromUTF8(*cfg) / "tavmir");
}

}  // namespace tavmir::agent
