/*
 * Turns the argument list into a mode with its options, and derives viewer permissions and storage
 * paths from those options. A single table of flag definitions feeds both the parser and the usage
 * text, so the two stay in step. ParseCommandLine looks for the word open before it parses flags,
 * and selects a mode from the flags only after they parsed without help or error.
 */
#include "app/command_line.h"


#include "base/flags.h"
#include "base/paths.h"

namespace tavmir::app {

namespace {

// Ties each flag to a field of o, so o has to outlive the parsing done through fs. The defaults
// given here replace the initial values in Options: codec starts empty there but is "tiles" after
// a parse without -codec.
void define(base::FlagSet& fs, Options& o) {
  fs.String("server", &o.server, "127.0.0.1:7443", "relay address host:port");
  fs.String("name", &o.name, "", "device name (defaults to hostname)");
  fs.String("data", &o.data, "", "identity storage directory");
  fs.String("pin", &o.pin, "", "relay certificate SHA-256 pin");
  fs.Bool("insecure", &o.insecure, false, "skip TLS verification (local testing only)");
  fs.String("token", &o.token, "", "registration token");
  fs.String("listen", &o.listen, "127.0.0.1:8770", "local app UI address");
  fs.Int("monitor", &o.monitor, 0, "monitor index to view when connecting out");
  fs.Int("fps", &o.fps, 12, "frames per second when connecting out");
  fs.Int("quality", &o.quality, 70, "JPEG quality (1-100) for the tile codec");
  fs.Int("scale", &o.scale, 0, "stream downscale factor: 0=auto, 1=full, 2=half, ...");
  fs.String("codec", &o.codec, "tiles", "outbound video: tiles | h264 | hevc (hardware, WebCodecs)");
  fs.Bool("no-window", &o.noWindow, false, "do not open a native window (headless host + UI)");
  fs.Bool("host-only", &o.hostOnly, false, "run the host role only (no local UI / window)");
  fs.Bool("ask", &o.ask, false,
          "require an explicit accept on this device before a viewer is served (privacy HUD)");
  fs.Bool("view-only", &o.viewOnly, false, "incoming viewers may only watch (no input/clipboard/files/audio)");
  fs.Bool("no-control", &o.noControl, false, "deny mouse/keyboard control to incoming viewers");
  fs.Bool("no-clipboard", &o.noClipboard, false, "deny clipboard access to incoming viewers");
  fs.Bool("no-files", &o.noFiles, false, "deny file transfer to incoming viewers");
  fs.Bool("no-audio", &o.noAudio, false, "deny remote audio to incoming viewers");
  fs.String("set-password", &o.setPassword, "", "enable unattended access with this password, then exit");
  fs.Bool("with-totp", &o.withTotp, false, "with -set-password, also require TOTP (prints the secret)");
  fs.Bool("disable-unattended", &o.disableUnattended, false, "clear unattended access, then exit");
}

}  // namespace

std::string Usage(const std::string& program) {
  base::FlagSet fs(program);
  Options o;
  // The options are a throwaway target: nothing is parsed, the definitions alone supply the text.
  define(fs, o);
  return fs.Usage();
}

CommandLine ParseCommandLine(const std::vector<std::string>& argv) {
  CommandLine cl;
  std::string program = argv.empty() ? "tavmir" : argv[0];
  // Returns before any flag is defined, so opts keeps its plain initial values in this mode and
  // arguments after the address are ignored.
  if (argv.size() >= 2 && argv[1] == "open") {
    cl.mode = Mode::Open;
    cl.openAddress = argv.size() >= 3 && !argv[2].empty() ? argv[2] : "127.0.0.1:8770";
    return cl;
  }
  base::FlagSet fs(program);
  define(fs, cl.opts);
  // Skips the program path; an empty argv has none, and stepping one past its begin would be
  // undefined.
  auto r = fs.Parse(std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()));
  switch (r.outcome) {
    case base::FlagSet::Outcome::Help:
      cl.exitNow = true;
      cl.exitStatus = 0;
      cl.stderrText = fs.Usage();
      return cl;
    case base::FlagSet::Outcome::Error:
      cl.exitNow = true;
      cl.exitStatus = 2;
      // The complaint comes first on a line of its own, then the full usage text.
      cl.stderrText = r.error + "\n" + fs.Usage();
      return cl;
    case base::FlagSet::Outcome::Ok:
      break;
  }
  const Options& o = cl.opts;
  // The order is the precedence: with -set-password pw and -host-only together, SetPassword is
  // chosen. An empty password falls through as if the flag were absent.
  if (o.disableUnattended) {
    cl.mode = Mode::DisableUnattended;
  } else if (!o.setPassword.empty()) {
    cl.mode = Mode::SetPassword;
  } else if (o.hostOnly) {
    cl.mode = Mode::HostOnly;
  } else if (o.noWindow) {
    cl.mode = Mode::Headless;
  } else {
    cl.mode = Mode::App;
  }
  return cl;
}

agent::Permissions DerivePermissions(const Options& o) {
  agent::Permissions p;
  // Must come before the single denials, since it replaces the whole set. Those only clear a
  // permission, so they can never grant back what -view-only took away.
  if (o.viewOnly) p = agent::Permissions::None();
  if (o.noControl) p.Control = false;
  if (o.noClipboard) p.Clipboard = false;
  if (o.noFiles) p.Files = false;
  if (o.noAudio) p.Audio = false;
  return p;
}

std::string DataDir(const Options& o, const std::string& configDir) {
  if (!o.data.empty()) return o.data;
  // Without this return, joining onto an empty path would give the relative folder "tavmir".
  if (configDir.empty()) return "";
  return base::PathToUTF8(base::PathFromUTF8(configDir) / "tavmir");
}

std::string DeviceBookPath(const Options& o, const std::string& configDir) {
  const std::string dir = DataDir(o, configDir);
  // The same guard again: an unknown folder must not turn into a relative "devices.json".
  if (dir.empty()) return "";
  return base::PathToUTF8(base::PathFromUTF8(dir) / "devices.json");
}

}  // namespace tavmir::app
