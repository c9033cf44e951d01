/*
 * Finds per-user folders from environment variables and reads and writes files through POSIX
 * calls. Paths stay plain bytes, so the UTF-8 conversions change nothing here. Folder creation
 * walks the path level by level, and a private write goes to a sibling temporary file that takes
 * the target's name only once its data is flushed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "base/paths.h"

namespace tavmir::base {

namespace fs = std::filesystem;

Result<std::string> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty variable counts as unset and falls through to HOME.
  if (xdg && *xdg) {
    if (xdg[0] != '/') return MakeError("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return MakeError("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return (fs::path(home) / ".config").string();
}

Result<std::string> UserHomeDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return MakeError("$HOME is not defined");
  return std::string(home);
}

Status EnsurePrivateDir(const std::string& dir) {
  // Walk down from the root, creating each missing level with mode 0700.
  fs::path acc;
  for (const auto& part : fs::path(dir)) {
    acc /= part;
    // A trailing slash yields an empty last part: "/a/b/" walks as "/", "a", "b", "".
    if (acc.empty() || part.empty()) continue;
    struct stat st {};
    // stat follows symbolic links, so a link to a folder passes as a folder.
    if (::stat(acc.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return MakeError("mkdir " + acc.string() + ": " + ErrnoText(ENOTDIR));
      continue;
    }
    // EEXIST means another process made this level after the stat, which is as good as making it
    // here.
    if (::mkdir(acc.c_str(), 0700) != 0 && errno != EEXIST) {
      return MakeError("mkdir " + acc.string() + ": " + ErrnoText(errno));
    }
  }
  return {};
}

Status WritePrivateFile(const std::string& path, ByteView data) {
  std::string tmp = path + ".tmp";
  // The 0600 here applies only when open creates the file; a leftover one keeps its old mode until
  // the fchmod below.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return MakeError("open " + tmp + ": " + ErrnoText(errno));
  ::fchmod(fd, 0600);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close and unlink may overwrite it.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return MakeError("write " + tmp + ": " + ErrnoText(e));
    }
    off += static_cast<size_t>(n);
  }
  // Flushing comes before the rename, so path is not switched to data that has yet to reach the
  // disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return MakeError("write " + tmp + ": " + ErrnoText(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return MakeError("rename " + path + ": " + ErrnoText(e));
  }
  return {};
}

std::filesystem::path PathFromUTF8(std::string_view utf8) { return fs::path(std::string(utf8)); }

std::string PathToUTF8(const std::filesystem::path& p) { return p.string(); }

std::FILE* OpenFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

Result<Bytes> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return MakeError("open " + path + ": " + ErrnoText(errno));
  Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return MakeError("read " + path + ": i/o error");
  return out;
}

}  // namespace tavmir::base
