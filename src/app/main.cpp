// The tavmir program: start-up, the roles and shutdown.
#include <cstdio>
#include <thread>

#include "agent/agent.h"
#include "agent/identity.h"
#include "app/command_line.h"
#include "app/window.h"
#include "base/context.h"
#include "base/log.h"
#include "base/net.h"
#include "base/stop.h"
#ifdef _WIN32
#include "base/wintext.h"
#endif

using namespace tavmir;

namespace {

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
  if (auto st = agent::Run(ctx, ao); !st && !ctx.Done()) {
    log.Printf("host role stopped: %s", st.error().what());
  }
}

// run is the program, given its arguments as UTF-8.
int run(const std::vector<std::string>& args) {
  app::CommandLine cl = app::ParseCommandLine(args);
  if (cl.exitNow) {
    std::fputs(cl.stderrText.c_str(), stderr);
    return cl.exitStatus;
  }
  base::Logger log;
  const app::Options& o = cl.opts;

  switch (cl.mode) {
    case app::Mode::Open: {
      std::string url = "http://" + cl.openAddress;
      if (!app::openNativeWindow(url, log)) app::openWindow(base::Background(), url, log);
      return 0;
    }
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
    runHost(ctx, o, log, hub, nullptr);
    cancel();
    return 0;
  }

  // App modes. A second instance finds the UI address taken and opens a
  // window onto the first one instead.
  std::string url = "http://" + o.listen;
  std::unique_ptr<base::TcpListener> listener;
  if (cl.mode == app::Mode::App) {
    auto l = base::ListenTCP(o.listen);
    if (!l) {
      log.Log("Tavmir is already running; opening its window");
      if (!app::openNativeWindow(url, log)) app::openWindow(ctx, url, log);
      return 0;
    }
    listener = std::move(*l);
  }
  std::thread host([ctx = ctx, &o, &log, hub] { runHost(ctx, o, log, hub, nullptr); });
  host.detach();
  ctx.Wait();
  cancel();
  return 0;
}

}  // namespace

#ifdef _WIN32
// The Windows entry point (linked with -municode): arguments arrive as
// UTF-16 and are handed on as UTF-8.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; i++) args.push_back(base::Narrow(argv[i]));
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
