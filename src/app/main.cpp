// The tavmir program: start-up, the roles and shutdown.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <thread>

#include "agent/agent.h"
#include "agent/audio_service.h"
#include "agent/clipboard_service.h"
#include "agent/ffmpeg_stream.h"
#include "agent/identity.h"
#include "agent/input_service.h"
#include "agent/screen_service.h"
#include "app/command_line.h"
#include "app/window.h"
#include "base/context.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/net.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/stop.h"
#include "clipboard/clipboard.h"
#include "privacy/privacy.h"
#include "webui/http.h"
#include "webui/pages.h"
#include "webui/server.h"
#include "webui/token.h"
#ifdef _WIN32
#include "base/wintext.h"
#endif

using namespace tavmir;

namespace {

// How long the orderly shutdown (closing the outgoing session, stopping the
// HTTP server, awaiting the host role) may take before the process ends
// anyway.
constexpr std::chrono::milliseconds kShutdownLimit{2000};

int toInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// runHost runs the host role until ctx ends.
void runHost(const base::Context& ctx, const app::Options& o, base::Logger& log,
             std::shared_ptr<agent::SessionHub> hub, agent::StatusCallback onStatus) {
  agent::Options ao;
  ao.Server = o.server;
  ao.Name = o.name;
  ao.DataDir = o.data;
  ao.Pin = o.pin;
  ao.Insecure = o.insecure;
  ao.Token = o.token;
  ao.OnStatus = std::move(onStatus);
  ao.Perms = app::DerivePermissions(o);
  ao.Sessions = std::move(hub);
  ao.Logger = &log;
  ao.Services.stream = [](base::Logger& l, std::shared_ptr<agent::CaptureProvider> c) {
    return std::make_unique<agent::ScreenService>(l, std::move(c), agent::FFmpegScreenOptions());
  };
  // One system clipboard serves every session; privacy is per session.
  std::shared_ptr<clipboard::Clipboard> clip = clipboard::NewClipboard();
  ao.Services.clipboard = [clip](base::Logger&) { return agent::NewClipboardService(clip); };
  ao.Services.privacy = [](base::Logger& l) { return privacy::New(l); };
  // Viewers with the Control permission drive this desktop's mouse and keyboard.
  ao.Services.input = agent::NewInputService;
  ao.Services.audio = [](base::Logger& l) -> std::unique_ptr<agent::Service> {
    return std::make_unique<agent::AudioService>(l);
  };
  if (auto st = agent::Run(ctx, ao); !st && !ctx.Done()) {
    log.Printf("host role stopped: %s", st.error().what());
  }
}

// run is the program, given its arguments as UTF-8.
int run(const std::vector<std::string>& args) {
  // Before any thread starts: the app's request pool must not keep a heap
  // arena per thread.
  base::ConfineHeap();
  app::CommandLine cl = app::ParseCommandLine(args);
  if (cl.exitNow) {
    std::fputs(cl.stderrText.c_str(), stderr);
    return cl.exitStatus;
  }
  base::Logger log;
  // Debug lines (choices the program makes as it runs) for whoever
  // investigates a problem.
  if (auto d = base::Getenv("TAVMIR_DEBUG"); d && *d == "1") log.SetDebug(true);
  const app::Options& o = cl.opts;
  std::string configDir;
  if (auto d = base::UserConfigDir()) configDir = *d;
  // appToken is the local app's secret from the data folder (made on first
  // start): only the user who can read it gets into the app.
  auto appToken = [&]() -> std::string {
    auto t = webui::LoadOrCreateAppToken(app::DataDir(o, configDir));
    if (!t) log.Fatalf("app token: %s", t.error().what());
    return *t;
  };

  switch (cl.mode) {
    case app::Mode::Open:
      // A window onto a running app, and nothing else: no tray icon for a
      // process that ends when the window does. The process ends without
      // static destructors, as the window's GTK thread may still run.
      app::SetIconPNG(webui::faviconPNG());
      app::showAppOnce(webui::AppEntryURL(cl.openAddress, appToken()), log);
      base::ExitNow(0);
    case app::Mode::DisableUnattended:
      if (auto st = agent::DisableUnattended(o.data); !st) log.Fatalf("disable unattended: %s", st.error().what());
      log.Log("unattended access disabled");
      return 0;
    case app::Mode::SetPassword: {
      auto secret = agent::EnableUnattended(o.data, o.setPassword, o.withTotp);
      if (!secret) log.Fatalf("set password: %s", secret.error().what());
      log.Log("unattended access enabled");
      // The secret is shown once, to the user who asked for it at the
      // terminal, so that it can be entered in an authenticator app.
      if (!secret->empty()) log.Printf("TOTP secret (enrol in an authenticator app): %s", secret->c_str());
      return 0;
    }
    default:
      break;
  }

  auto [ctx, cancel] = base::StopContext();
  auto hub = std::make_shared<agent::SessionHub>(o.ask, app::DerivePermissions(o));

  if (cl.mode == app::Mode::HostOnly) {
    // The host role ends on a stop request (or by itself, when its identity
    // cannot be loaded). Its sessions are then torn down and awaited, which
    // restores what they changed on this machine; a teardown stuck in a
    // blocking call does not keep the process alive past the limit.
    std::thread host([&, ctx = ctx, cancel = cancel] {
      runHost(ctx, o, log, hub, nullptr);
      cancel();
    });
    ctx.Wait();
    base::ExitNow(base::FinishWithin([&] { host.join(); }, kShutdownLimit, 0));
  }

  // App modes. The UI address is bound before anything else starts: a
  // taken address means another instance runs, and this one must not
  // register the same device at the relay beside it.
  const std::string token = appToken();
  auto listener = base::ListenTCP(o.listen);
  if (!listener) {
    if (cl.mode == app::Mode::App) {
      log.Log("Tavmir is already running; opening its window");
      app::SetIconPNG(webui::faviconPNG());
      app::showAppOnce(webui::AppEntryURL(o.listen, token), log);
      base::ExitNow(0);
    }
    log.Printf("app server: %s", listener.error().what());
    base::ExitNow(1);
  }
  if (!webui::IsLoopbackAddress(o.listen)) {
    log.Printf("warning: -listen %s is not a loopback address; requests from other machines are refused",
               o.listen.c_str());
  }

  webui::ServerOptions so;
  so.Context = ctx;
  so.Logger = &log;
  so.Viewer.Server = o.server;
  so.Viewer.Pin = o.pin;
  so.Viewer.Insecure = o.insecure;
  so.Monitor = toInt(o.monitor);
  so.FPS = toInt(o.fps);
  so.Quality = toInt(o.quality);
  so.Scale = toInt(o.scale);
  so.Codec = o.codec;
  so.ShowHost = true;
  so.BookPath = app::DeviceBookPath(o, configDir);
  so.Sessions = hub;
  auto srv = webui::Server::New(so);
  webui::Server* server = srv.get();

  std::thread host([ctx = ctx, &o, &log, hub, server] {
    runHost(ctx, o, log, hub, [server](const agent::HostStatus& s) { server->SetHostStatus(s); });
  });
  webui::HttpOptions ho;
  ho.Token = token;
  auto http = webui::HttpServer::New(*srv, std::move(*listener), o.listen, ho);
  // The entry address carries the token: the only log line that shows it,
  // for the user who started the program.
  const std::string url = webui::AppEntryURL(http->Addr(), token);
  std::thread watcher([ctx = ctx, server, &http] {
    ctx.Wait();
    server->Close();
    http->Shutdown();
  });
  log.Printf("Tavmir app on %s", url.c_str());

  if (cl.mode == app::Mode::App) {
    // The window (and the tray icon) run until the user quits, the window
    // ends without a tray icon, or a stop request. The app server is served
    // inside; a failure of it leaves the window up.
    app::SetIconPNG(webui::faviconPNG());
    app::runUIWindow(ctx, cancel, url, [&http] { return http->Serve(); }, log);
    cancel();
    base::ExitNow(base::FinishWithin(
        [&] {
          watcher.join();
          host.join();
        },
        kShutdownLimit, 0));
  }

  std::thread serving([&http, &log] {
    if (auto st = http->Serve(); !st) {
      log.Printf("app server: %s", st.error().what());
      base::ExitNow(1);
    }
  });
  // -no-window serves until a stop request. Everything after it is bounded
  // in time.
  ctx.Wait();
  base::ExitNow(base::FinishWithin(
      [&] {
        watcher.join();
        serving.join();
        host.join();
      },
      kShutdownLimit, 0));
}

}  // namespace

#ifdef _WIN32
// The Windows entry point (linked with -municode): arguments arrive as
// UTF-16 and are handed on as UTF-8.
int wmain(int argc, wchar_t** argv) {
  // Started from a console ("tavmir.exe -h"): the usage text and the log
  // appear there.
  base::UseParentConsole();
  std::vector<std::string> args;
  for (int i = 0; i < argc; i++) args.push_back(base::Narrow(argv[i]));
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
