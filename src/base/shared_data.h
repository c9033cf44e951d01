// Test support: the project's shared reference data (test vectors, sample
// frames) lives in the folder named by $TAVMIR_SHARED, which ctest sets; a
// test run by hand from the build folder falls back to ../shared.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/paths.h"

namespace tavmir::base {

inline std::string SharedPath(std::string_view rel) {
  const char* dir = std::getenv("TAVMIR_SHARED");
  return std::string(dir != nullptr ? dir : "../shared") + "/" + std::string(rel);
}

// LoadSharedJson reads and parses one shared JSON file.
inline Result<json::Json> LoadSharedJson(std::string_view rel) {
  auto data = ReadFile(SharedPath(rel));
  if (!data) return tl::unexpected(data.error());
  return json::Parse(AsString(*data));
}

}  // namespace tavmir::base
