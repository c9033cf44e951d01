// App window on Linux: a browser in app mode.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/window.h"

extern char** environ;

namespace tavmir::app {

namespace fs = std::filesystem;

namespace {

// findOnPath returns the full path of an executable found on $PATH.
std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::string p = path;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (!dir.empty()) {
      fs::path candidate = fs::path(dir) / name;
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    start = end + 1;
  }
  return "";
}

std::vector<std::string> appBrowsers() {
  std::vector<std::string> out;
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "microsoft-edge"}) {
    std::string p = findOnPath(name);
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

// spawn starts exe with args; returns the child's pid or -1.
pid_t spawn(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

}  // namespace

bool openNativeWindow(const std::string&, base::Logger&) { return false; }

void openWindow(const base::Context& ctx, const std::string& url, base::Logger& log) {
  std::string profile = (fs::temp_directory_path() / "tavmir-app-window").string();
  auto args = appWindowArgs(url, profile, 0, 0, 0, 0);
  for (const auto& exe : appBrowsers()) {
    pid_t pid = spawn(exe, args);
    if (pid <= 0) continue;
    log.Printf("app window opened via %s", fs::path(exe).filename().c_str());
    // The browser lives until the user closes it or the context ends.
    std::thread([ctx, pid] {
      auto reg = ctx.OnCancel([pid] { ::kill(pid, SIGTERM); });
      int status = 0;
      ::waitpid(pid, &status, 0);
    }).detach();
    return;
  }
  std::string opener = findOnPath("xdg-open");
  if (!opener.empty()) {
    pid_t pid = spawn(opener, {url});
    if (pid > 0) {
      std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
      }).detach();
      log.Printf("opened %s in the default browser", url.c_str());
      return;
    }
  }
  log.Printf("open %s manually", url.c_str());
}

}  // namespace tavmir::app
