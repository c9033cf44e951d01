// Private file helpers of the agent, one implementation per platform
// (fs_posix.cpp; a Windows one joins as fs_win.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace tavmir::agent {

// openNewFile creates path exclusively for writing (normal permissions);
// null with errno set on failure.
std::FILE* openNewFile(const std::string& path);

// EntryInfo is what lstat tells about one directory entry.
struct EntryInfo {
  bool ok = false;
  bool isDir = false;
  int64_t size = 0;
  int64_t mod = 0;  // Unix seconds
};
EntryInfo lstatEntry(const std::string& path);

// statOpenFile tells the details of an open file (fstat); on failure ok is
// false and err holds the errno value.
struct OpenFileInfo {
  bool ok = false;
  bool isDir = false;
  int64_t size = 0;
  int err = 0;
};
OpenFileInfo statOpenFile(std::FILE* f);

// hostName is the computer's name, empty when it cannot be read.
std::string hostName();

// localTime breaks t down in local time; offsetSec is the zone's offset
// from UTC at t.
void localTime(std::time_t t, std::tm& out, long& offsetSec);

}  // namespace tavmir::agent
