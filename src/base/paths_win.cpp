// Per-user folders and private files on Windows.
//
// "Private" is a protected access list (no inherited entries) with one
// entry: full control for the user this process runs as. Folders pass it on
// to what is created inside them.
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/format.h"
#include "base/paths.h"
#include "base/wintext.h"

namespace tavmir::base {

namespace fs = std::filesystem;

namespace {

// The caller passes the code in, so it can be captured before any cleanup call changes the
// thread's last error.
Error winError(const std::string& op, const std::string& path, DWORD code) {
  return Error(op + " " + path + ": " + WinErrorText(code));
}

// currentUserSid is the string form of the process user's SID ("S-1-5-...").
Result<std::wstring> currentUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return MakeError("open process token: " + WinErrorText(::GetLastError()));
  }
  // The first query has no buffer and only reports the needed size; the second fills a buffer of
  // that size. A size left at 0 means the first query failed, and ok then stays false.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<unsigned char[]> buf(new unsigned char[size > 0 ? size : 1]);
  bool ok = size > 0 && ::GetTokenInformation(token, TokenUser, buf.get(), size, &size);
  // Read before CloseHandle, which may replace the last error.
  DWORD err = ::GetLastError();
  ::CloseHandle(token);
  if (!ok) return MakeError("read process token: " + WinErrorText(err));
  wchar_t* text = nullptr;
  // The SID pointer leads into buf, so buf must outlive this call. The text is allocated by the
  // system and is released with LocalFree once copied.
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.get())->User.Sid, &text)) {
    return MakeError("read process token: " + WinErrorText(::GetLastError()));
  }
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

// privateAttributes owns a security descriptor that grants the current
// user alone full control; inherit makes folders pass it to their contents.
class privateAttributes {
 public:
  // Builds the access list as SDDL text and lets Windows parse it into a descriptor. The object
  // lives on the heap and cannot be copied, so the descriptor has one owner and the pointer from
  // get stays valid as long as that owner does.
  static Result<std::unique_ptr<privateAttributes>> Make(bool inherit) {
    auto sid = currentUserSid();
    if (!sid) return tl::unexpected(sid.error());
    // For a folder this gives "D:P(A;OICI;FA;;;S-1-5-...)": D:P is a protected list, A allows,
    // OICI passes the entry on to files and subfolders, FA is full file access, and the SID names
    // the user. With inherit false the flags field is empty.
    std::wstring sddl = L"D:P(A;" + std::wstring(inherit ? L"OICI" : L"") + L";FA;;;" + *sid + L")";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
      return MakeError("build access list: " + WinErrorText(::GetLastError()));
    }
    return std::unique_ptr<privateAttributes>(new privateAttributes(sd));
  }
  // The conversion call allocates the descriptor with LocalAlloc, hence LocalFree.
  ~privateAttributes() { ::LocalFree(sa_.lpSecurityDescriptor); }
  privateAttributes(const privateAttributes&) = delete;
  privateAttributes& operator=(const privateAttributes&) = delete;

  // The pointer belongs to this object and must not be used after it is destroyed.
  SECURITY_ATTRIBUTES* get() { return &sa_; }

 private:
  explicit privateAttributes(PSECURITY_DESCRIPTOR sd) {
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = sd;
    // Handles created with these attributes are not inherited by child processes.
    sa_.bInheritHandle = FALSE;
  }
  SECURITY_ATTRIBUTES sa_{};
};

}  // namespace

Result<std::string> UserConfigDir() {
  const wchar_t* appData = ::_wgetenv(L"APPDATA");
  if (appData == nullptr || *appData == L'\0') return MakeError("%AppData% is not defined");
  fs::path p(appData);
  // A path such as "\data" has no drive and "C:data" has no root; neither counts as absolute on
  // Windows.
  if (!p.is_absolute()) return MakeError("path in %AppData% is relative");
  return Narrow(p.native());
}

Result<std::string> UserHomeDir() {
  const wchar_t* home = ::_wgetenv(L"USERPROFILE");
  if (home == nullptr || *home == L'\0') return MakeError("%USERPROFILE% is not defined");
  return Narrow(home);
}

Status EnsurePrivateDir(const std::string& dir) {
  // Built at the first missing level and reused for those below it, so a path that already exists
  // needs no token query.
  std::unique_ptr<privateAttributes> attrs;
  fs::path acc;
  for (const auto& part : PathFromUTF8(dir)) {
    acc /= part;
    // Drive letters, share names and roots exist or cannot be made.
    if (part.empty() || !acc.has_relative_path()) continue;
    DWORD a = ::GetFileAttributesW(acc.c_str());
    // Existing levels are only checked to be folders; their access lists are left as they are.
    if (a != INVALID_FILE_ATTRIBUTES) {
      if ((a & FILE_ATTRIBUTE_DIRECTORY) == 0) return MakeError("mkdir " + PathToUTF8(acc) + ": not a directory");
      continue;
    }
    if (!attrs) {
      auto made = privateAttributes::Make(true);
      if (!made) return MakeError(Error::Wrap("mkdir " + PathToUTF8(acc) + ": ", made.error()));
      attrs = std::move(*made);
    }
    if (!::CreateDirectoryW(acc.c_str(), attrs->get())) {
      DWORD err = ::GetLastError();
      // Another process may create the folder between the attribute query and this call, and that
      // counts as success.
      if (err != ERROR_ALREADY_EXISTS) return MakeError(winError("mkdir", PathToUTF8(acc), err));
    }
  }
  return {};
}

// The private access list is given at creation, so the file is at no moment readable under
// inherited rights. On a failure after creation the temporary file is deleted and path keeps its
// old content.
Status WritePrivateFile(const std::string& path, ByteView data) {
  std::string tmp = path + ".tmp";
  std::wstring wtmp = Widen(tmp);
  auto attrs = privateAttributes::Make(false);
  if (!attrs) return MakeError(Error::Wrap("open " + tmp + ": ", attrs.error()));
  // A leftover temporary file would keep its own access list: start anew.
  ::DeleteFileW(wtmp.c_str());
  // CREATE_NEW fails if the name still exists, for instance when the delete above did not succeed.
  // Opening an existing file would ignore the attributes passed here. Share mode 0 keeps others
  // from opening the file while it is being written.
  HANDLE h = ::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, (*attrs)->get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return MakeError(winError("open", tmp, ::GetLastError()));
  // err arrives as an argument, evaluated before the body runs, so closing and deleting cannot
  // change it. The handle is closed first because it was opened without delete sharing.
  auto fail = [&](const char* op, DWORD err) {
    ::CloseHandle(h);
    ::DeleteFileW(wtmp.c_str());
    return MakeError(winError(op, tmp, err));
  };
  size_t off = 0;
  while (off < data.size()) {
    // WriteFile takes a 32-bit length, so larger data goes in pieces of at most 1 GiB: 2.5 GiB is
    // written as 1, 1 and 0.5 GiB.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(h, data.data() + off, chunk, &wrote, nullptr)) return fail("write", ::GetLastError());
    off += wrote;
  }
  // Flushed while the handle is still open, so the contents are on disk before the rename exposes
  // them.
  if (!::FlushFileBuffers(h)) return fail("write", ::GetLastError());
  ::CloseHandle(h);
  // The handle must be closed by now, since it shares nothing and would block the move. The flags
  // replace an existing target and hold the return until the move has reached the disk.
  if (!::MoveFileExW(wtmp.c_str(), Widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = ::GetLastError();
    ::DeleteFileW(wtmp.c_str());
    return MakeError(winError("rename", path, err));
  }
  return {};
}

Result<Bytes> ReadFile(const std::string& path) {
  // Sharing is as wide as possible, so this read does not stop others from writing, renaming or
  // deleting the file meanwhile.
  HANDLE h = ::CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return MakeError(winError("open", path, ::GetLastError()));
  Bytes out;
  uint8_t buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      DWORD err = ::GetLastError();
      ::CloseHandle(h);
      return MakeError(winError("read", path, err));
    }
    // A successful read of 0 bytes marks the end of the file; an empty file therefore returns
    // empty Bytes and no error.
    if (got == 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  ::CloseHandle(h);
  return out;
}

fs::path PathFromUTF8(std::string_view utf8) { return fs::path(Widen(utf8)); }

std::string PathToUTF8(const fs::path& p) { return Narrow(p.native()); }

std::FILE* OpenFile(const std::string& path, const char* mode) {
  // The wide variant is needed because fopen would read the name in the ANSI code page.
  return ::_wfopen(Widen(path).c_str(), Widen(mode).c_str());
}

}  // namespace tavmir::base
