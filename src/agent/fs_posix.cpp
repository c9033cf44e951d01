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

RegularFile openRegularFile(const std::string& path) {
  RegularFile out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    out.err = errno;
    return out;
  }
  out.isDir = S_ISDIR(st.st_mode);
  out.notRegular = !out.isDir && !S_ISREG(st.st_mode);
  if (out.isDir || out.notRegular) return out;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    out.err = errno;
    return out;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    out.err = errno;
    out.isDir = S_ISDIR(st.st_mode);
    out.notRegular = !out.isDir;
    ::close(fd);
    return out;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  out.f = ::fdopen(fd, "rb");
  if (out.f == nullptr) {
    out.err = errno;
    ::close(fd);
    return out;
  }
  out.size = static_cast<int64_t>(st.st_size);
  return out;
}

bool nameTooLong(const std::string& path) {
  std::filesystem::path p(path);
  std::string name = p.filename().string();
  std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  long max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (max <= 0) max = 255;
  return name.size() > static_cast<size_t>(max);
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
