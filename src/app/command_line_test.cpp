/*
 * Checks the command line from the outside: usage text, help and error results, the open word,
 * mode precedence, permissions and the device book path. Most tests walk a table of argument lists
 * through ParseCommandLine, the first entry standing for the program path. Expected values are
 * spelled out here, so a changed default or wording has to be changed in both places.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

using namespace tavmir::app;

// Compares the whole text, so adding or rewording a flag in define needs the same edit here. Flags
// are listed alphabetically, whatever order define registers them in. Empty, zero and false
// defaults are left out: -fps shows (default 12), -monitor shows none.
TEST(CommandLine, UsageTextIsExact) {
  EXPECT_EQ(Usage("/opt/tavmir"),
            "Usage of /opt/tavmir:\n"
            "  -ask\n"
            "    \trequire an explicit accept on this device before a viewer is served (privacy HUD)\n"
            "  -codec string\n"
            "    \toutbound video: tiles | h264 | hevc (hardware, WebCodecs) (default \"tiles\")\n"
            "  -data string\n"
            "    \tidentity storage directory\n"
            "  -disable-unattended\n"
            "    \tclear unattended access, then exit\n"
            "  -fps int\n"
            "    \tframes per second when connecting out (default 12)\n"
            "  -host-only\n"
            "    \trun the host role only (no local UI / window)\n"
            "  -insecure\n"
            "    \tskip TLS verification (local testing only)\n"
            "  -listen string\n"
            "    \tlocal app UI address (default \"127.0.0.1:8770\")\n"
            "  -monitor int\n"
            "    \tmonitor index to view when connecting out\n"
            "  -name string\n"
            "    \tdevice name (defaults to hostname)\n"
            "  -no-audio\n"
            "    \tdeny remote audio to incoming viewers\n"
            "  -no-clipboard\n"
            "    \tdeny clipboard access to incoming viewers\n"
            "  -no-control\n"
            "    \tdeny mouse/keyboard control to incoming viewers\n"
            "  -no-files\n"
            "    \tdeny file transfer to incoming viewers\n"
            "  -no-window\n"
            "    \tdo not open a native window (headless host + UI)\n"
            "  -pin string\n"
            "    \trelay certificate SHA-256 pin\n"
            "  -quality int\n"
            "    \tJPEG quality (1-100) for the tile codec (default 70)\n"
            "  -scale int\n"
            "    \tstream downscale factor: 0=auto, 1=full, 2=half, ...\n"
            "  -server string\n"
            "    \trelay address host:port (default \"127.0.0.1:7443\")\n"
            "  -set-password string\n"
            "    \tenable unattended access with this password, then exit\n"
            "  -token string\n"
            "    \tregistration token\n"
            "  -view-only\n"
            "    \tincoming viewers may only watch (no input/clipboard/files/audio)\n"
            "  -with-totp\n"
            "    \twith -set-password, also require TOTP (prints the secret)\n");
}

TEST(CommandLine, HelpAndComplaints) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string firstLine;
  } cases[] = {
      {{"tv", "-h"}, 0, "Usage of tv:"},
      {{"tv", "--help"}, 0, "Usage of tv:"},
      {{"tv", "-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"tv", "-fps", "ten"}, 2, "invalid value \"ten\" for flag -fps: parse error"},
      {{"tv", "-host-only=maybe"}, 2, "invalid boolean value \"maybe\" for -host-only: parse error"},
      {{"tv", "-server"}, 2, "flag needs an argument: -server"},
  };
  for (const auto& c : cases) {
    auto cl = ParseCommandLine(c.argv);
    // Stops the test at once if a case parses normally, since there would be no message to
    // examine.
    ASSERT_TRUE(cl.exitNow) << c.argv[1];
    EXPECT_EQ(cl.exitStatus, c.status) << c.argv[1];
    // Cuts the text at the first newline. For an error that leaves the complaint; for help it
    // leaves the heading of the usage text.
    EXPECT_EQ(cl.stderrText.substr(0, cl.stderrText.find('\n')), c.firstLine);
    // Complaints are followed by the whole usage text.
    EXPECT_NE(cl.stderrText.find(Usage("tv")), std::string::npos);
  }
}

// Covers a missing address, an empty one and a given one. In the last case -bogus and -h would
// each end in an exit if they were parsed, so the unset exitNow shows that they are not.
TEST(CommandLine, OpenSubcommand) {
  struct Case {
    std::vector<std::string> argv;
    std::string address;
  } cases[] = {
      {{"tv", "open"}, "127.0.0.1:8770"},
      {{"tv", "open", ""}, "127.0.0.1:8770"},
      {{"tv", "open", "127.0.0.1:9000", "-bogus", "-h"}, "127.0.0.1:9000"},
  };
  for (const auto& c : cases) {
    auto cl = ParseCommandLine(c.argv);
    EXPECT_FALSE(cl.exitNow);
    EXPECT_EQ(cl.mode, Mode::Open);
    EXPECT_EQ(cl.openAddress, c.address);
  }
  // "open" anywhere but first is an ordinary argument that ends the options.
  auto cl = ParseCommandLine({"tv", "-host-only", "open"});
  // The flag before the word was already read when parsing stopped, so it still decides the mode.
  EXPECT_EQ(cl.mode, Mode::HostOnly);
}

// Pairs flags that ask for different modes, to pin which one wins: -disable-unattended over
// -set-password, that over -host-only, and that over -no-window.
TEST(CommandLine, ModeSelection) {
  struct Case {
    std::vector<std::string> argv;
    Mode mode;
  } cases[] = {
      {{"tv"}, Mode::App},
      {{"tv", "-no-window"}, Mode::Headless},
      {{"tv", "-host-only", "-no-window"}, Mode::HostOnly},
      {{"tv", "-set-password", "pw", "-host-only"}, Mode::SetPassword},
      {{"tv", "-set-password=", "-host-only"}, Mode::HostOnly},  // empty value: as if not given
      {{"tv", "-set-password", "", "-no-window"}, Mode::Headless},
      {{"tv", "-disable-unattended", "-set-password", "pw"}, Mode::DisableUnattended},
  };
  for (const auto& c : cases) {
    auto cl = ParseCommandLine(c.argv);
    // A failed parse leaves mode at its initial App, so without this check the first case could
    // pass on an error.
    ASSERT_FALSE(cl.exitNow);
    EXPECT_EQ(cl.mode, c.mode) << c.argv.size();
  }
  // Mixes the accepted spellings: one or two dashes, a value after an equals sign or as the next
  // argument, and a hexadecimal number, 0x0c being 12. The -5 after -quality is taken as its
  // value, not as another flag.
  auto cl = ParseCommandLine({"tv", "--server=relay:1", "-fps=0x0c", "-quality", "-5", "-insecure"});
  EXPECT_EQ(cl.opts.server, "relay:1");
  EXPECT_EQ(cl.opts.fps, 12);
  EXPECT_EQ(cl.opts.quality, -5);
  EXPECT_TRUE(cl.opts.insecure);
  // Flags not given hold the defaults from define, not the empty strings that Options starts with.
  EXPECT_EQ(cl.opts.listen, "127.0.0.1:8770");
  EXPECT_EQ(cl.opts.codec, "tiles");
}

// Starts from everything granted and checks that each denial removes only its own permission.
// Adding -no-audio to -view-only changes nothing, as all four are already off.
TEST(CommandLine, Permissions) {
  struct Case {
    std::vector<std::string> argv;
    bool control, clipboard, files, audio;
  } cases[] = {
      {{"tv"}, true, true, true, true},
      {{"tv", "-view-only", "-no-audio"}, false, false, false, false},
      {{"tv", "-no-files"}, true, true, false, true},
      {{"tv", "-no-control", "-no-clipboard"}, false, false, true, true},
  };
  for (const auto& c : cases) {
    auto p = DerivePermissions(ParseCommandLine(c.argv).opts);
    // The values are matched by position, so the order control, clipboard, files, audio must agree
    // with that of Permissions.
    EXPECT_EQ(p, (tavmir::agent::Permissions{c.control, c.clipboard, c.files, c.audio}));
  }
}

// Results are compared as text, and the separator differs by platform, hence the two branches with
// the same three steps: config folder, nothing known, -data set.
TEST(CommandLine, DeviceBookPath) {
  Options o;
#ifdef _WIN32
  // Folder names beyond ASCII stay intact (UTF-8 in, UTF-8 out).
  EXPECT_EQ(DeviceBookPath(o, "C:\\Users\\J\u00f6rg\\AppData\\Roaming"),
            "C:\\Users\\J\u00f6rg\\AppData\\Roaming\\tavmir\\devices.json");
  EXPECT_EQ(DeviceBookPath(o, ""), "");
  o.data = "D:\\\u65e5\u672c";
  EXPECT_EQ(DeviceBookPath(o, ""), "D:\\\u65e5\u672c\\devices.json");
#else
  EXPECT_EQ(DeviceBookPath(o, "/home/u/.config"), "/home/u/.config/tavmir/devices.json");
  EXPECT_EQ(DeviceBookPath(o, ""), "");
  // With -data set the config folder no longer matters, so the same empty argument now yields a
  // path. The folder is used as given, with no "tavmir" level added.
  o.data = "/srv/t";
  EXPECT_EQ(DeviceBookPath(o, ""), "/srv/t/devices.json");
#endif
}
