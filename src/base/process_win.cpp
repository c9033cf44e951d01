// Child processes on Windows: CreateProcessW with anonymous pipes, started
// suspended inside a job object of their own and resumed only once they are
// in it, so a kill (TerminateJobObject) reaches everything the program
// starts. The job also ends its processes when its last handle closes, so
// programs do not outlive this process if it dies.
//
// Only the three standard handles are inherited (an explicit handle list),
// and the part of Start that makes handles inheritable is serialised, so
// two programs started at once never hold each other's pipe ends (which
// would keep a reader from seeing the end of the output).
//
// The process handle stays open until the Process is destroyed, so Kill
// can never reach a process that has been replaced by another with the same
// ID.
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/process.h"
#include "base/wintext.h"

namespace tavmir::base {

namespace {

// Pipes ask for 1 MiB of buffer, so a whole-screen frame (8 MB) crosses in
// fewer rounds.
constexpr DWORD kPipeSize = 1 << 20;

// The exit status a killed job's processes get. Distinctive, so a program
// that ended by itself just as the kill arrived keeps its own status.
constexpr UINT kKilledExit = 0x4B494C4C;

// spawnMu serialises the span in which a Start holds inheritable handles.
std::mutex spawnMu;

void closeHandle(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  h = nullptr;
}

bool isPipeGone(DWORD err) { return err == ERROR_BROKEN_PIPE || err == ERROR_NO_DATA || err == ERROR_PIPE_NOT_CONNECTED; }

// appendQuoted adds one argument to a command line so that the C runtime's
// parser (CommandLineToArgvW rules) gives it back unchanged: quotes are
// escaped with a backslash, and backslashes are doubled where a quote
// follows them.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  for (size_t i = 0;; i++) {
    size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      i++;
      slashes++;
    }
    if (i == arg.size()) {
      cmd.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      cmd.append(slashes * 2 + 1, L'\\');
    } else {
      cmd.append(slashes, L'\\');
    }
    cmd += arg[i];
  }
  cmd += L'"';
}

// commandLine joins the arguments. The program name is parsed by other
// rules (no escapes, up to the next quote): it is quoted as it is.
std::wstring commandLine(const std::vector<std::string>& args) {
  std::wstring cmd = L"\"" + Widen(args[0]) + L"\"";
  for (size_t i = 1; i < args.size(); i++) {
    cmd += L' ';
    appendQuoted(cmd, Widen(args[i]));
  }
  return cmd;
}

std::wstring upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

// environmentBlock is this process's environment with the extra entries
// replacing those of the same key (keys compare without regard to case, as
// Windows does) and the others added, sorted by key as CreateProcess
// expects, each entry ended by a NUL and the block by one more.
std::wstring environmentBlock(const std::vector<std::string>& extra) {
  std::map<std::wstring, std::wstring> byKey;  // upper-case key -> entry
  auto keyOf = [](const std::wstring& e) {
    // Entries like "=C:=C:\\dir" (the current folder per drive) have a key
    // that begins with '='.
    size_t eq = e.find(L'=', 1);
    return upper(e.substr(0, eq));
  };
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p != L'\0'; p += std::wcslen(p) + 1) {
      std::wstring e(p);
      byKey[keyOf(e)] = e;
    }
    ::FreeEnvironmentStringsW(env);
  }
  for (const auto& x : extra) {
    std::wstring e = Widen(x);
    byKey[keyOf(e)] = e;
  }
  std::wstring block;
  for (const auto& [key, entry] : byKey) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

bool isProgramFile(const std::wstring& path) {
  DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

Result<size_t> readPipe(HANDLE h, uint8_t* buf, size_t n) {
  if (h == nullptr) return MakeError("process: no pipe");
  for (;;) {
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (!::ReadFile(h, buf, want, &got, nullptr)) {
      DWORD err = ::GetLastError();
      if (isPipeGone(err)) return MakeError(std::string(kEOF));
      return MakeError("process: read: " + WinErrorText(err));
    }
    // A writer may write zero bytes; that is not the end.
    if (got > 0) return static_cast<size_t>(got);
  }
}

}  // namespace

struct Process::Impl {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  DWORD pid = 0;
  HANDLE in = nullptr;   // our end of the program's standard input
  HANDLE out = nullptr;  // our end of its standard output
  HANDLE err = nullptr;  // our end of its standard error
  CancelRegistration onCancel;

  std::mutex mu;  // guards killed
  bool killed = false;

  void kill() {
    std::lock_guard lock(mu);
    // A program that already ended keeps its own status; what it left
    // running in the job still ends.
    if (::WaitForSingleObject(process, 0) != WAIT_OBJECT_0) killed = true;
    ::TerminateJobObject(job, kKilledExit);
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  impl_->onCancel.Release();
  if (::WaitForSingleObject(impl_->process, 0) != WAIT_OBJECT_0) {
    Kill();
    (void)WaitExitCode();
  }
  closeHandle(impl_->in);
  closeHandle(impl_->out);
  closeHandle(impl_->err);
  closeHandle(impl_->process);
  closeHandle(impl_->job);
}

Result<std::unique_ptr<Process>> Process::Start(const Context& ctx, ProcessOptions opts) {
  if (opts.args.empty() || opts.args[0].empty()) return MakeError("process: empty command");
  if (auto e = ctx.Err()) return MakeError(*e);
  auto path = LookPath(opts.args[0]);
  if (!path) return tl::unexpected(path.error());
  auto startError = [&](DWORD code) { return MakeError("process: start " + *path + ": " + WinErrorText(code)); };

  auto impl = std::make_unique<Impl>();
  // The program's ends of its standard streams (inheritable); closed here
  // once the program has them.
  HANDLE childIn = nullptr, childOut = nullptr, childErr = nullptr;
  auto closeAll = [&] {
    closeHandle(childIn);
    closeHandle(childOut);
    closeHandle(childErr);
    closeHandle(impl->in);
    closeHandle(impl->out);
    closeHandle(impl->err);
    closeHandle(impl->job);
  };

  std::unique_lock spawnLock(spawnMu);
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // makePipe creates a pipe whose child end alone is inheritable.
  auto makePipe = [&](HANDLE& readEnd, HANDLE& writeEnd, bool childReads) {
    if (!::CreatePipe(&readEnd, &writeEnd, &inheritable, kPipeSize)) return false;
    return ::SetHandleInformation(childReads ? writeEnd : readEnd, HANDLE_FLAG_INHERIT, 0) != 0;
  };
  auto nullDevice = [&](HANDLE& h, bool write) {
    h = ::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                      OPEN_EXISTING, 0, nullptr);
    return h != INVALID_HANDLE_VALUE;
  };
  // ours duplicates one of this process's standard handles as an
  // inheritable one; a program without that handle gives none.
  auto ours = [&](HANDLE& h, DWORD which) {
    HANDLE own = ::GetStdHandle(which);
    if (own == nullptr || own == INVALID_HANDLE_VALUE) return nullDevice(h, which != STD_INPUT_HANDLE);
    return ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &h, 0, TRUE, DUPLICATE_SAME_ACCESS) !=
           0;
  };
  auto route = [&](Stdio mode, HANDLE& child, HANDLE& mine, DWORD which) {
    const bool input = which == STD_INPUT_HANDLE;
    switch (mode) {
      case Stdio::Pipe:
        return input ? makePipe(child, mine, true) : makePipe(mine, child, false);
      case Stdio::Inherit:
        return ours(child, which);
      case Stdio::ToStdout:
        if (which == STD_ERROR_HANDLE) {
          return ::DuplicateHandle(::GetCurrentProcess(), childOut, ::GetCurrentProcess(), &child, 0, TRUE,
                                   DUPLICATE_SAME_ACCESS) != 0;
        }
        return nullDevice(child, !input);
      case Stdio::Null:
        return nullDevice(child, !input);
    }
    return false;
  };
  if (!route(opts.stdinMode, childIn, impl->in, STD_INPUT_HANDLE) ||
      !route(opts.stdoutMode, childOut, impl->out, STD_OUTPUT_HANDLE) ||
      !route(opts.stderrMode, childErr, impl->err, STD_ERROR_HANDLE)) {
    DWORD e = ::GetLastError();
    closeAll();
    return startError(e);
  }

  // The job: everything in it ends with TerminateJobObject, and when its
  // last handle (ours) closes.
  impl->job = ::CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (impl->job == nullptr ||
      !::SetInformationJobObject(impl->job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    DWORD e = ::GetLastError();
    closeAll();
    return startError(e);
  }

  // Exactly the three standard handles are inherited.
  HANDLE handles[3];
  DWORD nHandles = 0;
  for (HANDLE h : {childIn, childOut, childErr}) {
    if (std::find(handles, handles + nHandles, h) == handles + nHandles) handles[nHandles++] = h;
  }
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::unique_ptr<unsigned char[]> attrBuf(new unsigned char[attrSize]);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.get());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
    DWORD e = ::GetLastError();
    closeAll();
    return startError(e);
  }
  struct AttrsDone {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrsDone() { ::DeleteProcThreadAttributeList(a); }
  } attrsDone{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, nHandles * sizeof(HANDLE),
                                   nullptr, nullptr)) {
    DWORD e = ::GetLastError();
    closeAll();
    return startError(e);
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = childIn;
  si.StartupInfo.hStdOutput = childOut;
  si.StartupInfo.hStdError = childErr;
  si.lpAttributeList = attrs;

  std::wstring app = Widen(*path);
  std::wstring cmd = commandLine(opts.args);
  std::wstring env;
  if (!opts.env.empty()) env = environmentBlock(opts.env);
  // A console program gets no console window; the program is held until
  // it is inside the job, so nothing it starts escapes the job.
  DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags,
                             env.empty() ? nullptr : env.data(), nullptr, &si.StartupInfo, &pi);
  DWORD createErr = ::GetLastError();
  closeHandle(childIn);
  closeHandle(childOut);
  closeHandle(childErr);
  spawnLock.unlock();
  if (!ok) {
    closeAll();
    return startError(createErr);
  }
  if (!::AssignProcessToJobObject(impl->job, pi.hProcess)) {
    DWORD e = ::GetLastError();
    ::TerminateProcess(pi.hProcess, kKilledExit);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    closeAll();
    return startError(e);
  }
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  impl->process = pi.hProcess;
  impl->pid = pi.dwProcessId;

  std::unique_ptr<Process> p(new Process(std::move(impl)));
  Impl* raw = p->impl_.get();
  p->impl_->onCancel = ctx.OnCancel([raw] { raw->kill(); });
  return p;
}

Result<size_t> Process::Read(uint8_t* buf, size_t n) { return readPipe(impl_->out, buf, n); }

Result<size_t> Process::ReadStderr(uint8_t* buf, size_t n) { return readPipe(impl_->err, buf, n); }

Status Process::Write(ByteView b) {
  if (impl_->in == nullptr) return MakeError("process: no pipe");
  size_t off = 0;
  while (off < b.size()) {
    DWORD wrote = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(b.size() - off, 1u << 30));
    if (!::WriteFile(impl_->in, b.data() + off, chunk, &wrote, nullptr)) {
      DWORD err = ::GetLastError();
      // The same text as on POSIX: callers tell a program that stopped
      // reading by it.
      if (isPipeGone(err)) return MakeError("process: write: broken pipe");
      return MakeError("process: write: " + WinErrorText(err));
    }
    off += wrote;
  }
  return OK();
}

void Process::CloseStdin() { closeHandle(impl_->in); }

void Process::Kill() { impl_->kill(); }

void Process::Terminate() {
  // What taskkill without /F does: ask the program's top-level windows to
  // close. A program without windows (a console program) is not asked.
  struct Target {
    DWORD pid;
  } target{impl_->pid};
  ::EnumWindows(
      [](HWND hwnd, LPARAM lp) -> BOOL {
        DWORD owner = 0;
        ::GetWindowThreadProcessId(hwnd, &owner);
        if (owner == reinterpret_cast<Target*>(lp)->pid) ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&target));
}

Result<int> Process::WaitExitCode() {
  ::WaitForSingleObject(impl_->process, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(impl_->process, &code);
  bool killed;
  {
    std::lock_guard lock(impl_->mu);
    killed = impl_->killed;
  }
  if (killed && code == kKilledExit) return MakeError("process: killed");
  return static_cast<int>(code);
}

int64_t Process::Pid() const { return impl_->pid; }

Result<std::string> LookPath(std::string_view name) {
  if (name.find_first_of("/\\:") != std::string_view::npos) return std::string(name);
  std::wstring wname = Widen(name);
  // Extensions tried: none when the name already ends in one of PATHEXT's,
  // otherwise each of PATHEXT's in turn.
  std::wstring pathext = L".COM;.EXE;.BAT;.CMD";
  if (const wchar_t* v = ::_wgetenv(L"PATHEXT"); v != nullptr && *v != L'\0') pathext = v;
  std::vector<std::wstring> exts;
  for (size_t start = 0; start <= pathext.size();) {
    size_t semi = pathext.find(L';', start);
    if (semi == std::wstring::npos) semi = pathext.size();
    if (semi > start) exts.push_back(upper(pathext.substr(start, semi - start)));
    start = semi + 1;
  }
  size_t dot = wname.rfind(L'.');
  if (dot != std::wstring::npos && std::find(exts.begin(), exts.end(), upper(wname.substr(dot))) != exts.end()) {
    exts = {L""};
  }
  const wchar_t* pathVar = ::_wgetenv(L"PATH");
  std::wstring_view dirs = pathVar != nullptr ? pathVar : L"";
  for (;;) {
    size_t semi = dirs.find(L';');
    std::wstring dir(dirs.substr(0, semi));
    // Folders may be quoted; an empty entry is skipped, so a program is
    // never picked up from whatever folder the process runs in.
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
      for (const auto& ext : exts) {
        std::wstring candidate = dir + wname + ext;
        if (isProgramFile(candidate)) return Narrow(candidate);
      }
    }
    if (semi == std::wstring_view::npos) break;
    dirs.remove_prefix(semi + 1);
  }
  return MakeError("process: \"" + std::string(name) + "\" not found in PATH");
}

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return MakeError("process: cannot locate the running program");
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return MakeError("process: cannot locate the running program");
    buf.resize(buf.size() * 2);
  }
}

std::string ProgramFileName(std::string_view name) {
  std::string n(name);
  if (n.size() >= 4) {
    std::string ext = n.substr(n.size() - 4);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    if (ext == ".exe") return n;
  }
  return n + ".exe";
}

std::optional<std::string> Getenv(std::string_view name) {
  const wchar_t* v = ::_wgetenv(Widen(name).c_str());
  if (v == nullptr) return std::nullopt;
  return Narrow(v);
}

}  // namespace tavmir::base
