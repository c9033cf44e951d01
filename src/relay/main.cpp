// tavmir-relay: pairs viewers with hosts and forwards their frames.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/stop.h"
#include "relay/server.h"

// Runs the relay from flag parsing to shutdown. Flags fill an Options record, which is
// range-checked and completed with a data directory and a logger before the Server is built from
// it. The main thread then only waits for a stop request and shuts the server down. Help exits
// with 0 and a command line that does not parse with 2, both before any logger or server exists.
int main(int argc, char** argv) {
  // Before any other thread starts: stop requests cancel this context.
  auto [stop, requestStop] = tavmir::base::StopContext();
  (void)requestStop;
  using tavmir::base::FlagSet;
  FlagSet fs(argv[0]);
  tavmir::relay::Options o;
  // Kept apart from the options because the flag is parsed as 64 bits while o.threads is set from
  // an int; it is copied over once its range is known.
  int64_t threads = 0;
  // Each flag is bound to its variable by address, so o and threads must stay in place until Parse
  // has run.
  fs.String("listen", &o.listen, ":7443", "TLS listen address host:port");
  fs.String("reflect", &o.reflect, ":7444", "UDP address reflector host:port");
  fs.String("reflect-public", &o.reflectPublic, "",
            "reflector address announced to hosts (default: the relay address the host reached, reflector port)");
  fs.String("data", &o.dataDir, "",
            "directory of the generated certificate (default \"tavmir-relay\" in the user's configuration folder)");
  fs.String("cert", &o.certFile, "", "TLS certificate chain PEM file (default: self-signed in -data)");
  fs.String("key", &o.keyFile, "", "TLS private key PEM file for -cert");
  fs.String("token", &o.token, "", "registration token hosts must present");
  fs.Int("code-ttl", &o.codeTtlSec, 600, "connection code lifetime in seconds");
  fs.Int("code-fail-limit", &o.codeFailLimit, 5,
         "wrong codes against one device before its code is rotated and connects are refused");
  fs.Int("code-fail-window", &o.codeFailWindowSec, 600, "seconds over which wrong codes are counted");
  fs.Int("lockout", &o.lockoutSec, 30, "seconds a device refuses connects after too many wrong codes (doubles on repeat)");
  fs.Int("source-fail-limit", &o.sourceFailLimit, 20, "failed connects per minute from one address before it is refused");
  fs.Int("source-block", &o.sourceBlockSec, 60, "seconds an address is refused after too many failed connects");
  fs.Int("unattended-limit", &o.unattendedPerMin, 10, "connects per minute from one address to unattended devices");
  fs.Int("hello-timeout", &o.helloTimeoutSec, 10, "seconds a new connection has to introduce itself");
  fs.Int("host-idle", &o.hostIdleSec, 90, "seconds of silence after which a host is dropped");
  fs.Int("drain-timeout", &o.drainTimeoutSec, 30,
         "seconds a full outgoing queue may stall before its connection is dropped");
  fs.Int("viewer-grace", &o.viewerGraceSec, 2,
         "seconds a viewer's queue may stay full before that viewer is ended, when its host serves others too");
  fs.Int("threads", &threads, 0, "I/O threads (0 = one per core)");

  // Skips argv[0], which already went to the FlagSet as the program name.
  std::vector<std::string> args(argv + 1, argv + argc);
  auto r = fs.Parse(args);
  if (r.outcome == FlagSet::Outcome::Help) {
    std::fputs(fs.Usage().c_str(), stderr);
    return 0;
  }
  if (r.outcome == FlagSet::Outcome::Error) {
    std::fprintf(stderr, "%s\n%s", r.error.c_str(), fs.Usage().c_str());
    return 2;
  }

  // Declared before the server, so it is destroyed after it and the pointer in the options stays
  // valid for the server's whole life.
  tavmir::base::Logger log;
  // Zero is accepted for the viewer grace, the lockout, the source block and the thread count,
  // where it stands for no waiting time or, for threads, one per core. The other values start at
  // 1.
  if (o.codeTtlSec < 1 || o.helloTimeoutSec < 1 || o.hostIdleSec < 1 || o.drainTimeoutSec < 1 ||
      o.viewerGraceSec < 0 || o.codeFailLimit < 1 || o.codeFailWindowSec < 1 || o.lockoutSec < 0 ||
      o.sourceFailLimit < 1 || o.sourceBlockSec < 0 || o.unattendedPerMin < 1 || threads < 0 || threads > 1024) {
    log.Fatal("invalid option value: time limits and counts must be positive");
  }
  // Cannot lose digits: the check above limits the value to 0 to 1024.
  o.threads = static_cast<int>(threads);
  // The default is needed only when neither flag was given, because EnsureCertificate does not
  // touch the data directory once a certificate file is named.
  if (o.dataDir.empty() && o.certFile.empty()) {
    // Without a configuration folder the certificate goes to "tavmir-relay"
    // in the working directory.
    auto cfg = tavmir::base::UserConfigDir();
    // For example, a configuration folder /home/u/.config gives /home/u/.config/tavmir-relay.
    o.dataDir = cfg ? (std::filesystem::path(*cfg) / "tavmir-relay").string() : "tavmir-relay";
  }
  // Has to be set before the next statement, which hands the options to the server.
  o.logger = &log;

  tavmir::relay::Server server(o);
  if (auto st = server.Start(); !st) log.Fatalf("%s", st.error().message().c_str());
  // The pin and both addresses are asked of the server after Start has succeeded, not taken from
  // the flags.
  log.Printf("certificate pin: %s", server.Pin().c_str());
  log.Printf("relay listening on %s, reflector on %s", server.Addr().c_str(), server.ReflectAddr().c_str());

  // Blocks the main thread until the context created at the top of main is cancelled.
  stop.Wait();
  log.Log("stopping");
  // Every connection is closed and the I/O threads are joined; should that
  // take longer than 2 s, the process ends at once instead of running
  // static destructors under live threads.
  int status = tavmir::base::FinishWithin([&server] { server.Stop(); }, std::chrono::milliseconds(2000), 0);
  log.Log("stopped");
  return status;
}
