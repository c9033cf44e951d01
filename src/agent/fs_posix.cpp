#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "agent/fs.h"

namespace tavmir::agent {

std::FILE* openNewFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    errno = e;
  }
  return f;
}

EntryInfo lstatEntry(const std::string& path) {
  struct stat st {};
  EntryInfo info;
  if (::lstat(path.c_str(), &st) != 0) return info;
  info.ok = true;
  info.isDir = S_ISDIR(st.st_mode);
  info.size = static_cast<int64_t>(st.st_size);
  info.mod = static_cast<int64_t>(st.st_mtime);
  return info;
}

OpenFileInfo statOpenFile(std::FILE* f) {
  struct stat st {};
  OpenFileInfo info;
  if (::fstat(::fileno(f), &st) != 0) {
    info.err = errno;
    return info;
  }
  info.ok = true;
  info.isDir = S_ISDIR(st.st_mode);
  info.size = static_cast<int64_t>(st.st_size);
  return info;
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

void localTime(std::time_t t, std::tm& out, long& offsetSec) {
  out = std::tm{};
  localtime_r(&t, &out);
  offsetSec = out.tm_gmtoff;
}

}  // namespace tavmir::agent
