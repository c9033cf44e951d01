// tavmir_test_child: a small Windows program the tests run as a child
// process (a Linux program started from wine gives nothing through a pipe).
// It does what a list of commands says, in order:
//
//   - its arguments are the commands, up to an argument "--"; the arguments
//     after it are its data (what "args" records and "if-arg" looks at);
//   - or, when a file named like the program with ".script" in place of
//     ".exe" lies beside it, that file's lines are the commands and every
//     argument is data. Tests copy the program under another name (a
//     stand-in "ffmpeg.exe") and write its script beside it.
//
// File names are relative to the script's folder (to the current folder
// without a script). Commands:
//   say TEXT            TEXT and a line feed to standard output
//   err TEXT            the same to standard error
//   upper               standard input to standard output, a-z made A-Z
//   read FILE           standard input to FILE, to its end
//   take N              read N bytes of standard input and drop them
//   cat FILE            FILE to standard output
//   args FILE           the data arguments to FILE, one a line
//   env NAME            "NAME=value" or "NAME unset", a line
//   exit N              end with status N
//   sleep MS            wait MS milliseconds
//   spam HEX            write the bytes HEX to standard output for ever
//   spawn COMMAND       start this program with COMMAND as its one command,
//                       sharing the standard handles, and go on
//   window CODE         show no window but own a top-level one; end with
//                       status CODE once it is asked to close
//   if-arg X COMMAND    COMMAND when a data argument equals X
//   if-file F COMMAND   COMMAND when the file F exists
//   exit-listed F OPT   end with status 0 when the data argument after OPT
//                       is a line of the file F, else with 1
// At the end of the commands the program ends with status 0.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/wintext.h"

using tavmir::base::Narrow;
using tavmir::base::Widen;

namespace {

HANDLE stdIn() { return ::GetStdHandle(STD_INPUT_HANDLE); }
HANDLE stdOut() { return ::GetStdHandle(STD_OUTPUT_HANDLE); }
HANDLE stdErr() { return ::GetStdHandle(STD_ERROR_HANDLE); }

bool writeAll(HANDLE h, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    DWORD wrote = 0;
    if (!::WriteFile(h, s.data() + off, static_cast<DWORD>(s.size() - off), &wrote, nullptr)) return false;
    off += wrote;
  }
  return true;
}

// readSome reads up to n bytes; empty at the end of the input.
std::string readSome(HANDLE h, size_t n) {
  std::string buf(n, '\0');
  DWORD got = 0;
  if (!::ReadFile(h, buf.data(), static_cast<DWORD>(n), &got, nullptr)) got = 0;
  buf.resize(got);
  return buf;
}

std::string readFile(const std::wstring& path, bool& ok) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ok = h != INVALID_HANDLE_VALUE;
  if (!ok) return {};
  std::string out;
  for (std::string part; !(part = readSome(h, 65536)).empty();) out += part;
  ::CloseHandle(h);
  return out;
}

bool writeFile(const std::wstring& path, const std::string& data) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = writeAll(h, data);
  ::CloseHandle(h);
  return ok;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    start = nl + 1;
  }
  return out;
}

std::wstring selfPath() {
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return buf;
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CLOSE) {
    ::PostQuitMessage(0);
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

struct Runner {
  std::wstring folder;  // where relative file names point
  std::vector<std::string> data;

  std::wstring file(const std::string& name) const {
    std::wstring w = Widen(name);
    bool absolute = (w.size() > 1 && w[1] == L':') || (!w.empty() && (w[0] == L'\\' || w[0] == L'/'));
    return absolute || folder.empty() ? w : folder + L"\\" + w;
  }

  // run carries out one command; it returns false when the program is to
  // end with status code.
  bool run(const std::string& line, int& code) {
    size_t sp = line.find(' ');
    std::string cmd = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    auto word = [&](std::string& tail) {
      size_t s = tail.find(' ');
      std::string w = tail.substr(0, s);
      tail = s == std::string::npos ? "" : tail.substr(s + 1);
      return w;
    };
    if (cmd == "say") return writeAll(stdOut(), rest + "\n") || fail(code);
    if (cmd == "err") return writeAll(stdErr(), rest + "\n") || fail(code);
    if (cmd == "upper") {
      for (std::string part; !(part = readSome(stdIn(), 65536)).empty();) {
        for (char& c : part) {
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        if (!writeAll(stdOut(), part)) return fail(code);
      }
      return true;
    }
    if (cmd == "read") {
      std::string all;
      for (std::string part; !(part = readSome(stdIn(), 65536)).empty();) all += part;
      return writeFile(file(rest), all) || fail(code);
    }
    if (cmd == "take") {
      size_t left = std::stoul(rest);
      while (left > 0) {
        std::string part = readSome(stdIn(), std::min<size_t>(left, 65536));
        if (part.empty()) break;
        left -= part.size();
      }
      return true;
    }
    if (cmd == "cat") {
      bool ok = false;
      std::string content = readFile(file(rest), ok);
      return (ok && writeAll(stdOut(), content)) || fail(code);
    }
    if (cmd == "args") {
      std::string all;
      for (const auto& a : data) all += a + "\n";
      return writeFile(file(rest), all) || fail(code);
    }
    if (cmd == "env") {
      const wchar_t* v = ::_wgetenv(Widen(rest).c_str());
      return writeAll(stdOut(), v == nullptr ? rest + " unset\n" : rest + "=" + Narrow(v) + "\n") || fail(code);
    }
    if (cmd == "exit") {
      code = std::stoi(rest);
      return false;
    }
    if (cmd == "sleep") {
      ::Sleep(static_cast<DWORD>(std::stoul(rest)));
      return true;
    }
    if (cmd == "spam") {
      std::string bytes;
      for (size_t i = 0; i + 1 < rest.size(); i += 2) bytes += static_cast<char>(std::stoi(rest.substr(i, 2), nullptr, 16));
      while (writeAll(stdOut(), bytes)) {
      }
      return fail(code);
    }
    if (cmd == "spawn") {
      std::wstring self = selfPath();
      std::wstring cmdLine = L"\"" + self + L"\" \"" + Widen(rest) + L"\"";
      STARTUPINFOW si{};
      si.cb = sizeof si;
      si.dwFlags = STARTF_USESTDHANDLES;
      si.hStdInput = stdIn();
      si.hStdOutput = stdOut();
      si.hStdError = stdErr();
      PROCESS_INFORMATION pi{};
      if (!::CreateProcessW(self.c_str(), cmdLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                            &si, &pi)) {
        return fail(code);
      }
      ::CloseHandle(pi.hThread);
      ::CloseHandle(pi.hProcess);
      return true;
    }
    if (cmd == "window") {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = windowProc;
      wc.hInstance = ::GetModuleHandleW(nullptr);
      wc.lpszClassName = L"TavmirTestChild";
      ::RegisterClassExW(&wc);
      HWND hwnd = ::CreateWindowExW(0, wc.lpszClassName, L"tavmir test child", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                    nullptr, wc.hInstance, nullptr);
      if (hwnd == nullptr) return fail(code);
      MSG m;
      while (::GetMessageW(&m, nullptr, 0, 0) > 0) ::DispatchMessageW(&m);
      code = std::stoi(rest);
      return false;
    }
    if (cmd == "if-arg") {
      std::string x = word(rest);
      if (std::find(data.begin(), data.end(), x) == data.end()) return true;
      return run(rest, code);
    }
    if (cmd == "if-file") {
      std::string f = word(rest);
      if (::GetFileAttributesW(file(f).c_str()) == INVALID_FILE_ATTRIBUTES) return true;
      return run(rest, code);
    }
    if (cmd == "exit-listed") {
      std::string f = word(rest);
      auto opt = std::find(data.begin(), data.end(), rest);
      bool ok = false;
      std::string content = readFile(file(f), ok);
      std::vector<std::string> listed = lines(content);
      code = ok && opt != data.end() && opt + 1 != data.end() &&
                     std::find(listed.begin(), listed.end(), *(opt + 1)) != listed.end()
                 ? 0
                 : 1;
      return false;
    }
    writeAll(stdErr(), "tavmir_test_child: unknown command: " + line + "\n");
    return fail(code);
  }

  static bool fail(int& code) {
    code = 99;
    return false;
  }
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.push_back(Narrow(argv[i]));

  Runner r;
  std::vector<std::string> commands;
  std::wstring self = selfPath();
  std::wstring script = self;
  if (script.size() > 4) script.replace(script.size() - 4, 4, L".script");
  bool scripted = false;
  std::string text = readFile(script, scripted);
  if (scripted) {
    r.folder = self.substr(0, self.find_last_of(L"\\/"));
    commands = lines(text);
    r.data = args;
  } else {
    auto dash = std::find(args.begin(), args.end(), "--");
    commands.assign(args.begin(), dash);
    if (dash != args.end()) r.data.assign(dash + 1, args.end());
  }
  int code = 0;
  for (const auto& c : commands) {
    if (c.empty()) continue;
    if (!r.run(c, code)) return code;
  }
  return 0;
}
