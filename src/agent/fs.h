// Private file helpers of the agent, one implementation per platform
// (fs_posix.cpp, fs_win.cpp).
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

// openRegularFile opens path for reading only when it is a regular file.
// Neither the check nor the open can block (a FIFO, a terminal or a device
// is refused without being read), and the file that is opened is checked
// again, so a path swapped in between is refused too. On Windows device
// names (CON, NUL, COM1 in any folder, \\.\...) and named pipes or
// mailslots (\\.\pipe\..., \\server\pipe\...) are refused before anything
// opens them.
struct RegularFile {
  std::FILE* f = nullptr;  // open for reading, or null
  int err = 0;             // errno of a failed look-up or open
  bool isDir = false;      // the path is a directory
  bool notRegular = false; // the path is something else that is not a file
  int64_t size = 0;
};
RegularFile openRegularFile(const std::string& path);

// nameTooLong: the last element of path is longer than its folder's file
// system allows for a name.
bool nameTooLong(const std::string& path);

// EntryInfo is what lstat tells about one directory entry.
struct EntryInfo {
  bool ok = false;
  bool isDir = false;
  int64_t size = 0;
  int64_t mod = 0;  // Unix seconds
};
EntryInfo lstatEntry(const std::string& path);

// hostName is the computer's name, empty when it cannot be read.
std::string hostName();

// localTime breaks t down in local time; offsetSec is the zone's offset
// from UTC at t.
void localTime(std::time_t t, std::tm& out, long& offsetSec);

}  // namespace tavmir::agent
