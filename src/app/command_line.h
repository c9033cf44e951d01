// The tavmir command line: options, usage text and mode selection.
//
// ParseCommandLine is pure (no I/O): it returns the chosen mode and options,
// or an exit status with the text start-up must print to standard error.
// Called once by main on the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/hub.h"

namespace tavmir::app {

struct Options {
  std::string server;
  std::string name;
  std::string data;
  std::string pin;
  bool insecure = false;
  std::string token;
  std::string listen;
  int64_t monitor = 0;
  int64_t fps = 0;
  int64_t quality = 0;
  int64_t scale = 0;
  std::string codec;
  bool noWindow = false;
  bool hostOnly = false;
  bool ask = false;
  bool viewOnly = false;
  bool noControl = false;
  bool noClipboard = false;
  bool noFiles = false;
  bool noAudio = false;
  std::string setPassword;
  bool withTotp = false;
  bool disableUnattended = false;
};

enum class Mode {
  Open,               // first argument "open": a window onto a running app
  DisableUnattended,  // -disable-unattended
  SetPassword,        // -set-password with a non-empty value
  HostOnly,           // -host-only
  Headless,           // -no-window
  App,                // default: host, app server and window
};

struct CommandLine {
  Mode mode = Mode::App;
  Options opts;
  std::string openAddress;  // Mode::Open: the app address to open
  // exitNow is set when start-up must print stderrText and exit with
  // exitStatus (help: 0, bad options: 2).
  bool exitNow = false;
  int exitStatus = 0;
  std::string stderrText;
};

// argv[0] is the program path (used in the usage text).
CommandLine ParseCommandLine(const std::vector<std::string>& argv);

// Usage returns the usage text for the given program path.
std::string Usage(const std::string& program);

// Viewer permissions handed to the host: all granted, then narrowed by
// -view-only and the -no-* options.
agent::Permissions DerivePermissions(const Options& o);

// DataDir is -data, else the "tavmir" folder of configDir; empty when
// neither is known.
std::string DataDir(const Options& o, const std::string& configDir);

// DeviceBookPath is devices.json in DataDir; empty when that is unknown.
std::string DeviceBookPath(const Options& o, const std::string& configDir);

}  // namespace tavmir::app
