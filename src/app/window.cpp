// The process's desktop shell and the platform calls every platform shares:
// the app server probe and ending the process.
#include "app/window.h"

#include "app/shell.h"
#include "base/bytes.h"
#include "base/net.h"
#include "base/stop.h"

namespace tavmir::app {

namespace {

std::string_view iconPNG;

// processShell is created on first use and never destroyed: the process
// ends through base::ExitNow while the tray and window threads run.
Shell& processShell() {
  static Shell* shell = new Shell(DefaultPlatform(), iconPNG);
  return *shell;
}

// probeURL makes one GET request of an "http://host:port[/path]" URL and
// reports whether any answer began within timeout.
bool probeURL(const std::string& url, std::chrono::milliseconds timeout) {
  constexpr std::string_view scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  std::string rest = url.substr(scheme.size());
  size_t slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto s = base::DialTCP(hostport, ctx);
  cancel();
  if (!s) return false;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + hostport + "\r\nConnection: close\r\n\r\n";
  if (!(*s)->Write(AsBytes(req))) return false;
  (*s)->SetReadDeadline(deadline);
  uint8_t b[16];
  auto n = (*s)->Read(b, sizeof b);
  return n && *n > 0;
}

}  // namespace

Platform DefaultPlatform() {
  Platform p;
  p.newWebView = NewWebView;
  p.newTrayHost = NewTrayHost;
  p.newLocker = NewWindowLocker;
  p.workArea = QueryWorkArea;
  p.browsers = AppBrowsers;
  p.startBrowser = StartBrowser;
  p.openDefaultBrowser = OpenDefaultBrowser;
  p.runtimeDir = AppRuntimeDir;
  p.probe = probeURL;
  p.exit = [](int status) { base::ExitNow(status); };
  return p;
}

void SetIconPNG(std::string_view png) { iconPNG = png; }

void runUIWindow(const base::Context& ctx, const std::function<void()>& stop, const std::string& url,
                 std::function<Status()> serve, base::Logger& log) {
  processShell().RunUIWindow(ctx, stop, url, std::move(serve), log);
}

bool openNativeWindow(const std::string& url, base::Logger& log, bool withTray) {
  return processShell().OpenNativeWindow(base::Background(), url, log, withTray) == Shell::Native::Closed;
}

void openWindow(const base::Context& ctx, const std::string& url, base::Logger& log, bool withTray) {
  (void)processShell().OpenWindow(ctx, url, log, withTray);
}

void showAppOnce(const std::string& url, base::Logger& log) { processShell().OpenOnce(url, log); }

void waitForUI(const std::string& url) { processShell().WaitForUI(url); }

}  // namespace tavmir::app
