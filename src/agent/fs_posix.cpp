#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "agent/config_dir.h"
#include "agent/fs.h"

namespace tavmir::agent {

namespace {
std::string reason(int e) {
  std::string m = std::error_code(e, std::generic_category()).message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}
}  // namespace

Result<std::string> UserConfigDir() {
  std::string dir = env("XDG_CONFIG_HOME");
  if (dir.empty()) {
    std::string home = env("HOME");
    if (home.empty()) return MakeError("agent: neither $XDG_CONFIG_HOME nor $HOME are defined");
    return (std::filesystem::path(home) / ".config").string();
  }
  if (dir[0] != '/') return MakeError("agent: path in $XDG_CONFIG_HOME is relative");
  return dir;
}

Result<std::string> userHomeDir() {
  std::string home = env("HOME");
  if (home.empty()) return MakeError("agent: $HOME is not defined");
  return home;
}

Status EnsurePrivateDir(const std::string& dir) {
  // Walk down from the first existing ancestor, creating each missing level
  // with mode 0700.
  std::filesystem::path p(dir);
  std::filesystem::path acc;
  for (const auto& part : p) {
    acc /= part;
    if (acc.empty() || part.empty()) continue;
    struct stat st {};
    if (::stat(acc.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return MakeError("mkdir " + acc.string() + ": " + reason(ENOTDIR));
      continue;
    }
    if (::mkdir(acc.c_str(), 0700) != 0 && errno != EEXIST) {
      return MakeError("mkdir " + acc.string() + ": " + reason(errno));
    }
  }
  return OK();
}

Status writePrivateFile(const std::string& path, ByteView data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return MakeError("open " + path + ": " + reason(errno));
  // An older file may have wider permissions; the content is secret.
  (void)::fchmod(fd, 0600);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return MakeError("write " + path + ": " + reason(e));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return MakeError("close " + path + ": " + reason(errno));
  return OK();
}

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
