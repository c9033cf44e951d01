// UTF-8 <-> UTF-16 and error texts with the Win32 API.
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/wintext.h"

namespace tavmir::base {

// The first call measures, the second fills. The explicit length means embedded NULs are converted
// too and no terminator is counted. Flags of 0 let invalid bytes be replaced instead of failing
// the call.
std::wstring Widen(std::string_view utf8) {
  // The API rejects a length of 0, so empty input is answered here.
  if (utf8.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  // A failed conversion also gives an empty string, which callers can't tell from empty input.
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  // The last two arguments must be null for CP_UTF8, or the call fails.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string WinErrorText(unsigned long code) {
  // English first (texts are English throughout), else the system's language.
  wchar_t* buf = nullptr;
  DWORD n = 0;
  for (DWORD lang : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
    // ALLOCATE_BUFFER makes the system store a new block's address in buf, hence the cast and the
    // LocalFree below. IGNORE_INSERTS is needed because no arguments are supplied for placeholders
    // such as %1.
    n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                             FORMAT_MESSAGE_MAX_WIDTH_MASK,
                         nullptr, code, lang, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n > 0) break;
  }
  std::string text;
  if (n > 0 && buf != nullptr) text = Narrow(std::wstring_view(buf, n));
  if (buf != nullptr) ::LocalFree(buf);
  // "Access is denied. " loses its trailing space and period here; a text made only of such
  // characters falls back to the number.
  while (!text.empty() && (text.back() == ' ' || text.back() == '.' || text.back() == '\r' || text.back() == '\n')) {
    text.pop_back();
  }
  if (text.empty()) return "error " + std::to_string(code);
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

void UseParentConsole() {
  auto redirected = [](DWORD which) {
    HANDLE h = ::GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN;
  };
  // Both streams are tested before attaching, so the answers describe the handles the program
  // started with.
  const bool out = redirected(STD_OUTPUT_HANDLE), err = redirected(STD_ERROR_HANDLE);
  if (out && err) return;
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  ::SetConsoleOutputCP(CP_UTF8);
  // Each stream is reopened separately: with only output sent to a file, stdout stays there and
  // stderr goes to the console.
  if (!out) (void)std::freopen("CONOUT$", "w", stdout);
  if (!err) (void)std::freopen("CONOUT$", "w", stderr);
}

}  // namespace tavmir::base
