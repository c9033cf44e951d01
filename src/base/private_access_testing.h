// For tests: whether a file or folder is private to the user running them.
//
// POSIX: no permission bits for the group or others (Mode gives the bits for
// tests that compare them exactly). Windows: a protected access list (no
// inherited entries) whose entries all allow the current user and nobody
// else, as base::EnsurePrivateDir and base::WritePrivateFile make them.
#pragma once

#include <string>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>

#include <memory>

#include "base/wintext.h"
#else
#include <sys/stat.h>
#endif

namespace tavmir::base::testing {

#ifdef _WIN32

inline bool OwnerOnly(const std::string& path) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<unsigned char[]> user(new unsigned char[size > 0 ? size : 1]);
  bool gotUser = size > 0 && ::GetTokenInformation(token, TokenUser, user.get(), size, &size);
  ::CloseHandle(token);
  if (!gotUser) return false;
  PSID me = reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid;

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wpath = Widen(path);
  if (::GetNamedSecurityInfoW(wpath.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  bool ok = dacl != nullptr && ::GetSecurityDescriptorControl(sd, &control, &revision) &&
            (control & SE_DACL_PROTECTED) != 0 && dacl->AceCount > 0;
  for (DWORD i = 0; ok && i < dacl->AceCount; i++) {
    void* ace = nullptr;
    ok = ::GetAce(dacl, i, &ace) && static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
         ::EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, me);
  }
  ::LocalFree(sd);
  return ok;
}

#else

inline unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 0777;
}

inline bool OwnerOnly(const std::string& path) { return (Mode(path) & 077) == 0; }

#endif

}  // namespace tavmir::base::testing
