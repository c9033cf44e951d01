// Text at the Windows API boundary, for the _win files of every module
// (built on Windows only).
//
// Windows speaks UTF-16; everything inside this program is UTF-8. Any
// thread. Invalid input is converted with U+FFFD in place of bad sequences
// rather than failing, so a damaged name still shows up.
#pragma once

#include <string>
#include <string_view>

namespace tavmir::base {

// Widen converts UTF-8 to UTF-16.
std::wstring Widen(std::string_view utf8);
// Narrow converts UTF-16 to UTF-8.
std::string Narrow(std::wstring_view utf16);
// WinErrorText is the system's text for a Win32 or Winsock error code, in
// lower case at the start and without the trailing period ("access is
// denied"); "error N" when the system has none.
std::string WinErrorText(unsigned long code);

// UseParentConsole lets a GUI-subsystem program started from a console
// write there: standard output and error that are not redirected (to a
// file or a pipe) go to the console of the parent process, in UTF-8.
// Without a parent console nothing changes. Call first thing in main.
void UseParentConsole();

}  // namespace tavmir::base
