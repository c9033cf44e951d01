// Test support for Windows builds: tavmir_test_child.exe (test_child_win.cpp)
// is built beside the test programs and runs the commands it is given. A
// test that needs a stand-in for another program (an "ffmpeg.exe" that
// lists encoders, records its input, fails) installs a copy under that
// name with a script of commands beside it.
#pragma once

#include <filesystem>
#include <string>

#include "base/paths.h"
#include "base/process.h"

namespace tavmir::base::testing {

// TestChildPath is the test child beside the running test program.
inline std::string TestChildPath() {
  auto self = ExecutablePath();
  if (!self) return "tavmir_test_child.exe";
  return PathToUTF8(PathFromUTF8(*self).parent_path() / "tavmir_test_child.exe");
}

// StandIn copies the test child into dir as name + ".exe", writes script
// (its commands, one a line) beside it and returns the copy's path; empty
// when either could not be written.
inline std::string StandIn(const std::string& dir, const std::string& name, const std::string& script) {
  namespace fs = std::filesystem;
  const fs::path exe = PathFromUTF8(dir) / PathFromUTF8(name + ".exe");
  std::error_code ec;
  fs::copy_file(PathFromUTF8(TestChildPath()), exe, fs::copy_options::overwrite_existing, ec);
  if (ec) return "";
  if (!WritePrivateFile(PathToUTF8(PathFromUTF8(dir) / PathFromUTF8(name + ".script")), AsBytes(script))) return "";
  return PathToUTF8(exe);
}

}  // namespace tavmir::base::testing
