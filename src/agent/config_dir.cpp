/*
 * Uses the given folder unchanged, else asks for the per-user default.
 */
#include "agent/config_dir.h"

namespace tavmir::agent {

Result<std::string> DataDir(const std::string& dir) {
  if (!dir.empty()) return dir;
  return base::AppConfigDir("tavmir");
}

}  // namespace tavmir::agent
