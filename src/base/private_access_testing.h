// For tests: whether a file or folder is private to the user running them.
//
// POSIX: no permission bits for the group or others (Mode gives the bits for
// tests that compare them exactly). Windows: an access list whose entries
// all allow the current user (or SYSTEM, which any access list of wine
// names and which is to Windows what root is to POSIX) and nobody else, as
// base::EnsurePrivateDir and base::WritePrivateFile make them. The list's
// "protected" flag is not looked at: wine does not keep it (it maps access
// lists to POSIX mode bits and back), and an inherited entry would name
// another account anyway.
#pragma once

#include <gtest/gtest.h>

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
  unsigned char systemSid[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof systemSid;
  bool ok = ::CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &systemSize) && dacl != nullptr &&
            dacl->AceCount > 0;
  bool mine = false;
  for (DWORD i = 0; ok && i < dacl->AceCount; i++) {
    void* ace = nullptr;
    ok = ::GetAce(dacl, i, &ace) && static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE;
    if (!ok) break;
    PSID who = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (::EqualSid(who, me)) {
      mine = true;
    } else {
      ok = ::EqualSid(who, systemSid);
    }
  }
  ::LocalFree(sd);
  ok = ok && mine;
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

// ExpectPrivate checks that path belongs to this user alone: exactly
// posixMode (0600 for a file, 0700 for a folder) on POSIX, an access list
// for this user only on Windows.
inline void ExpectPrivate(const std::string& path, [[maybe_unused]] unsigned posixMode) {
#ifdef _WIN32
  EXPECT_TRUE(OwnerOnly(path)) << path;
#else
  EXPECT_EQ(Mode(path), posixMode) << path;
#endif
}

}  // namespace tavmir::base::testing
