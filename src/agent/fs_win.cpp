// The agent's file helpers on Windows. Paths arrive as UTF-8 and are
// handed to the wide (UTF-16) calls; failures are reported as errno values,
// which the file service turns into its error texts.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdlib>

#include "agent/fs.h"
#include "base/format.h"
#include "base/wintext.h"

namespace tavmir::agent {

namespace {

// errnoOf maps the Win32 errors a file operation meets to errno values.
int errnoOf(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    default:
      return EIO;
  }
}

// unixSeconds converts a FILETIME (100 ns ticks since 1601) to Unix seconds.
int64_t unixSeconds(const FILETIME& ft) {
  uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

}  // namespace

Result<std::string> userHomeDir() {
  const wchar_t* home = ::_wgetenv(L"USERPROFILE");
  if (home == nullptr || *home == L'\0') return MakeError("agent: %USERPROFILE% is not defined");
  return base::Narrow(home);
}

std::FILE* openNewFile(const std::string& path) {
  HANDLE h = ::CreateFileW(base::Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = errnoOf(::GetLastError());
    return nullptr;
  }
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    ::DeleteFileW(base::Widen(path).c_str());
    errno = EMFILE;
    return nullptr;
  }
  std::FILE* f = ::_fdopen(fd, "wb");
  if (f == nullptr) {
    int e = errno;
    ::_close(fd);
    ::DeleteFileW(base::Widen(path).c_str());
    errno = e;
  }
  return f;
}

EntryInfo lstatEntry(const std::string& path) {
  // GetFileAttributesEx describes a link itself, not its target.
  WIN32_FILE_ATTRIBUTE_DATA d{};
  EntryInfo info;
  if (!::GetFileAttributesExW(base::Widen(path).c_str(), GetFileExInfoStandard, &d)) return info;
  info.ok = true;
  info.isDir = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.size = info.isDir ? 0 : static_cast<int64_t>((static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow);
  info.mod = unixSeconds(d.ftLastWriteTime);
  return info;
}

OpenFileInfo statOpenFile(std::FILE* f) {
  OpenFileInfo info;
  auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(f)));
  BY_HANDLE_FILE_INFORMATION bi{};
  if (h == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(h, &bi)) {
    info.err = h == INVALID_HANDLE_VALUE ? EBADF : errnoOf(::GetLastError());
    return info;
  }
  info.ok = true;
  info.isDir = (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.size = static_cast<int64_t>((static_cast<uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow);
  return info;
}

std::string hostName() {
  wchar_t buf[256] = {};
  DWORD n = sizeof buf / sizeof buf[0];
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
  return base::Narrow(std::wstring_view(buf, n));
}

void localTime(std::time_t t, std::tm& out, long& offsetSec) { base::LocalTime(t, out, offsetSec); }

}  // namespace tavmir::agent
