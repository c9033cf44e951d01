// The agent's file helpers on Windows. Paths arrive as UTF-8 and are
// handed to the wide (UTF-16) calls; failures are reported as errno values,
// which the file service turns into its error texts.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "agent/fs.h"
#include "base/format.h"
#include "base/paths.h"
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

RegularFile openRegularFile(const std::string& path) {
  RegularFile out;
  std::wstring wpath = base::Widen(path);
  // Names in the device namespace (\\.\pipe\..., \\?\pipe\..., \??\...)
  // and the reserved device names (CON, NUL, COM1, ... in any folder, which
  // the full path turns into \\.\CON) are refused before anything opens
  // them: opening a pipe would take an instance of its server, a serial
  // port would change its lines, a console would read local typing.
  std::wstring full(MAX_PATH, L'\0');
  DWORD n = ::GetFullPathNameW(wpath.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n >= full.size()) {
    full.resize(n);
    n = ::GetFullPathNameW(wpath.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  if (n == 0 || n >= full.size()) {
    out.err = errnoOf(::GetLastError());
    return out;
  }
  full.resize(n);
  for (auto* p : {&wpath, &full}) {
    std::wstring s = *p;
    for (auto& c : s) c = c == L'/' ? L'\\' : c;
    bool device = s.starts_with(L"\\\\.\\") || s.starts_with(L"\\??\\");
    // \\?\ passes a path through unchanged: a drive (\\?\C:\...) or a
    // share (\\?\UNC\...) names a file; anything else an object.
    if (s.starts_with(L"\\\\?\\")) {
      std::wstring rest = s.substr(4);
      bool drive = rest.size() >= 3 && rest[1] == L':' && rest[2] == L'\\';
      bool unc = rest.size() >= 4 && ::_wcsnicmp(rest.c_str(), L"UNC\\", 4) == 0;
      device = !drive && !unc;
    }
    // A share path whose share is "pipe" or "mailslot" (\\server\pipe\...,
    // \\?\UNC\server\pipe\...) reaches the named pipes of that computer,
    // this one included.
    size_t server = s.starts_with(L"\\\\?\\UNC\\") ? 8 : s.starts_with(L"\\\\") ? 2 : std::wstring::npos;
    if (!device && server != std::wstring::npos) {
      size_t shareStart = s.find(L'\\', server);
      if (shareStart != std::wstring::npos) {
        std::wstring share = s.substr(shareStart + 1, s.find(L'\\', shareStart + 1) - shareStart - 1);
        device = ::_wcsicmp(share.c_str(), L"pipe") == 0 || ::_wcsicmp(share.c_str(), L"mailslot") == 0;
      }
    }
    if (device) {
      out.notRegular = true;
      return out;
    }
  }

  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!::GetFileAttributesExW(full.c_str(), GetFileExInfoStandard, &d)) {
    out.err = errnoOf(::GetLastError());
    return out;
  }
  if ((d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    out.isDir = true;
    return out;
  }
  HANDLE h = ::CreateFileW(full.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    out.err = errnoOf(::GetLastError());
    return out;
  }
  // What was opened is checked again: a file on a disk, not a folder, even
  // if the path was swapped in between.
  BY_HANDLE_FILE_INFORMATION bi{};
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &bi) ||
      (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    out.isDir = (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.notRegular = !out.isDir;
    ::CloseHandle(h);
    return out;
  }
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    out.err = EMFILE;
    return out;
  }
  out.f = ::_fdopen(fd, "rb");
  if (out.f == nullptr) {
    out.err = errno;
    ::_close(fd);
    return out;
  }
  out.size = static_cast<int64_t>((static_cast<uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow);
  return out;
}

bool nameTooLong(const std::string& path) {
  // The limit is the volume's longest name in UTF-16 units (255 on NTFS,
  // FAT32 and exFAT), which is what names are counted in.
  std::filesystem::path p = base::PathFromUTF8(path);
  std::wstring name = p.filename().native();
  DWORD max = 255;
  std::filesystem::path dir = p.has_parent_path() ? p.parent_path() : std::filesystem::path(L".");
  wchar_t volume[MAX_PATH + 1] = {};
  DWORD componentMax = 0;
  if (::GetVolumePathNameW(dir.c_str(), volume, MAX_PATH) &&
      ::GetVolumeInformationW(volume, nullptr, 0, nullptr, &componentMax, nullptr, nullptr, 0) && componentMax > 0) {
    max = componentMax;
  }
  return name.size() > max;
}

std::string hostName() {
  wchar_t buf[256] = {};
  DWORD n = sizeof buf / sizeof buf[0];
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
  return base::Narrow(std::wstring_view(buf, n));
}

void localTime(std::time_t t, std::tm& out, long& offsetSec) { base::LocalTime(t, out, offsetSec); }

}  // namespace tavmir::agent
