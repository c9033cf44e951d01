// The app window's browser side on Linux: the Chromium-based browsers on
// PATH, xdg-open for the default browser, and the private folder that holds
// the browser profile and the icon file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/platform.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/process.h"

namespace tavmir::app {

namespace {

// privateDir makes dir (owner only) and checks that it is a real folder of
// this user that nobody else may enter.
Result<std::string> privateDir(const std::string& dir) {
  if (auto st = base::EnsurePrivateDir(dir); !st) {
    return MakeError("app: no private folder (" + std::string(st.error().what()) + ")");
  }
  struct stat sb;
  if (::lstat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode) || sb.st_uid != ::geteuid()) {
    return MakeError("app: " + dir + " is not a private folder of this user");
  }
  if ((sb.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return MakeError("app: " + dir + " is not a private folder of this user");
  }
  return dir;
}

std::string absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] == '/' ? std::string(v) : std::string();
}

}  // namespace

std::vector<std::string> AppBrowsers() {
  std::vector<std::string> out;
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "microsoft-edge"}) {
    if (auto p = base::LookPath(name)) out.push_back(*p);
  }
  return out;
}

Result<std::function<void()>> StartBrowser(const base::Context& ctx, const std::string& exe,
                                           const std::vector<std::string>& args) {
  base::ProcessOptions o;
  o.args.push_back(exe);
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.stdinMode = base::Stdio::Null;
  o.stdoutMode = base::Stdio::Null;
  o.stderrMode = base::Stdio::Null;
  auto p = base::Process::Start(ctx, std::move(o));
  if (!p) return MakeError(p.error());
  std::shared_ptr<base::Process> proc = std::move(*p);
  return std::function<void()>([proc] { (void)proc->WaitExitCode(); });
}

Status OpenDefaultBrowser(const std::string& url) {
  auto p = base::Process::Start(base::Background(), {.args = {"xdg-open", url},
                                                     .stdinMode = base::Stdio::Null,
                                                     .stdoutMode = base::Stdio::Null,
                                                     .stderrMode = base::Stdio::Null});
  if (!p) return MakeError(p.error());
  // xdg-open hands the address on and ends; reap it.
  std::thread([proc = std::shared_ptr<base::Process>(std::move(*p))] { (void)proc->WaitExitCode(); }).detach();
  return OK();
}

Result<std::string> AppRuntimeDir() {
  if (std::string run = absoluteEnv("XDG_RUNTIME_DIR"); !run.empty()) return privateDir(run + "/tavmir");
  std::string cache = absoluteEnv("XDG_CACHE_HOME");
  if (cache.empty()) {
    std::string home = absoluteEnv("HOME");
    if (home.empty()) return MakeError("app: no private folder (neither $XDG_RUNTIME_DIR nor $HOME are set)");
    cache = home + "/.cache";
  }
  return privateDir(cache + "/tavmir");
}

}  // namespace tavmir::app
