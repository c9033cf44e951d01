// Process on Windows, with tavmir_test_child.exe as the program.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/event.h"
#include "base/process_test_util.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/scoped_env.h"
#include "base/temp_dir.h"
#include "base/test_child.h"
#include "base/wintext.h"

using namespace tavmir;
using namespace tavmir::base;
using namespace std::chrono_literals;
using base::testing::ReadAll;
using base::testing::StartChild;
using base::testing::Watchdog;
using base::testing::ScopedEnv;
using base::testing::TestChildPath;

namespace {

namespace fs = std::filesystem;

// child is the test child's command line: its commands, then "--" and the
// data arguments.
std::vector<std::string> child(std::vector<std::string> commands, std::vector<std::string> data = {}) {
  std::vector<std::string> args{TestChildPath()};
  args.insert(args.end(), commands.begin(), commands.end());
  if (!data.empty()) {
    args.push_back("--");
    args.insert(args.end(), data.begin(), data.end());
  }
  return args;
}

bool processGone(int64_t pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return true;
  bool gone = ::WaitForSingleObject(h, 2000) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return gone;
}

}  // namespace

TEST(Process, PipesCarryInputOutputAndErrors) {
  auto p = StartChild({.args = child({"upper", "err oops", "exit 3"}), .stderrMode = Stdio::Pipe});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Write(AsBytes("hello\n")));
  p->CloseStdin();
  p->CloseStdin();  // twice is harmless
  EXPECT_EQ(p->Write(AsBytes("x")).error().message(), "process: no pipe");
  EXPECT_EQ(ReadAll(*p), "HELLO\n");
  EXPECT_EQ(ReadAll(*p, true), "oops\n");
  uint8_t b;
  EXPECT_EQ(p->Read(&b, 1).error().message(), kEOF);  // EOF stays EOF
  EXPECT_EQ(*p->WaitExitCode(), 3);
  EXPECT_EQ(p->Wait().error().message(), "process: exit status 3");

  // Standard error can share standard output's pipe; streams not piped
  // cannot be read.
  auto merged = StartChild({.args = child({"say one", "err two"}), .stdinMode = Stdio::Null, .stderrMode = Stdio::ToStdout});
  ASSERT_TRUE(merged);
  EXPECT_EQ(ReadAll(*merged), "one\ntwo\n");
  EXPECT_EQ(merged->ReadStderr(&b, 1).error().message(), "process: no pipe");
  EXPECT_EQ(merged->Write(AsBytes("x")).error().message(), "process: no pipe");
  EXPECT_TRUE(merged->Wait());

  // A program's own end beats a later Kill: its status stays.
  auto ended = StartChild({.args = child({"exit 5"}), .stdinMode = Stdio::Null});
  ASSERT_TRUE(ended);
  EXPECT_EQ(ReadAll(*ended), "");
  ASSERT_TRUE(processGone(ended->Pid()));
  ended->Kill();
  EXPECT_EQ(*ended->WaitExitCode(), 5);
}

TEST(Process, ArgumentsArriveUnchanged) {
  const std::string dir = base::testing::MakeTempDir("tavmir-process-");
  ASSERT_FALSE(dir.empty());
  const std::string out = PathToUTF8(PathFromUTF8(dir) / "args.txt");
  // Each needs its own quoting: spaces, quotes, backslashes before a quote
  // or at the end, an empty argument, text beyond ASCII.
  const std::vector<std::string> data = {
      "plain", "two words", "", "say \"hi\"", R"(C:\Program Files\)", R"(back\\"slash)", "tab\there",
      "\u041f\u0440\u0438\u0432\u0435\u0442 \u65e5\u672c", R"(\\server\share)", "a\\b"};
  ASSERT_TRUE(base::Run(Background(), child({"args " + out}, data)));
  std::string want;
  for (const auto& d : data) want += d + "\n";
  auto got = ReadFile(out);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::string(AsString(*got)), want);
  fs::remove_all(PathFromUTF8(dir));
}

TEST(Process, EnvironmentAndProgramLookup) {
  // Extra entries are added, and replace inherited ones of the same key
  // whatever its case, as Windows compares keys.
  ScopedEnv inherited("TAVMIR_PROCESS_TEST", "inherited");
  auto out = Output(Background(), child({"env TAVMIR_PROCESS_TEST", "env TAVMIR_EXTRA"}));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "TAVMIR_PROCESS_TEST=inherited\nTAVMIR_EXTRA unset\n");
  auto p = StartChild({.args = child({"env TAVMIR_PROCESS_TEST", "env TAVMIR_EXTRA", "env PATH"}),
                  .env = {"tavmir_process_test=replaced", "TAVMIR_EXTRA=a=b \u00e4\u65e5"},
                  .stdinMode = Stdio::Null});
  ASSERT_TRUE(p);
  const std::string path = Getenv("PATH").value_or("");
  EXPECT_EQ(ReadAll(*p), "TAVMIR_PROCESS_TEST=replaced\nTAVMIR_EXTRA=a=b \u00e4\u65e5\nPATH=" + path + "\n");
  EXPECT_TRUE(p->Wait());

  // Getenv reads values beyond the ANSI code page intact.
  ScopedEnv wide("TAVMIR_PROCESS_WIDE", "\u041f\u0440\u0438\u0432\u0435\u0442");
  EXPECT_EQ(Getenv("TAVMIR_PROCESS_WIDE"), "\u041f\u0440\u0438\u0432\u0435\u0442");
  EXPECT_EQ(Getenv("TAVMIR_PROCESS_UNSET"), std::nullopt);

  // PATH look-up adds the extensions of PATHEXT; names with a folder are
  // taken as they are.
  const std::string self = TestChildPath();
  const std::string folder = PathToUTF8(PathFromUTF8(self).parent_path());
  {
    ScopedEnv pathVar("PATH", "C:\\tavmir-no-such-folder;;" + folder);
    for (const char* name : {"tavmir_test_child", "tavmir_test_child.exe", "TAVMIR_TEST_CHILD.EXE"}) {
      auto found = LookPath(name);
      ASSERT_TRUE(found) << name;
      EXPECT_TRUE(fs::equivalent(PathFromUTF8(*found), PathFromUTF8(self))) << *found;
    }
    ScopedEnv pathext("PATHEXT", ".COM");
    EXPECT_FALSE(LookPath("tavmir_test_child"));
  }
  EXPECT_EQ(*LookPath("relative\\prog"), "relative\\prog");
  EXPECT_EQ(*LookPath("./prog"), "./prog");
  auto running = ExecutablePath();
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->ends_with("\\tavmir_base_test.exe")) << *running;
  EXPECT_EQ(ProgramFileName("ffmpeg"), "ffmpeg.exe");
  EXPECT_EQ(ProgramFileName("ffmpeg.EXE"), "ffmpeg.EXE");

  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "process: empty command"},
      {{""}, "process: empty command"},
      {{"tavmir-no-such-program"}, "process: \"tavmir-no-such-program\" not found in PATH"},
      {{"C:\\tavmir-no-such-folder\\prog.exe"},
       "process: start C:\\tavmir-no-such-folder\\prog.exe: " + WinErrorText(ERROR_PATH_NOT_FOUND)},
      {{folder + "\\tavmir-missing.exe"},
       "process: start " + folder + "\\tavmir-missing.exe: " + WinErrorText(ERROR_FILE_NOT_FOUND)},
  };
  for (const auto& c : cases) {
    auto r = Process::Start(Background(), {.args = c.args});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(base::Run(Background(), child({"exit 1"})).error().message(), "process: exit status 1");
  EXPECT_TRUE(base::Run(Background(), child({"say ignored"})));
  EXPECT_EQ(*Output(Background(), child({"say one", "err not kept", "say two"})), "one\ntwo\n");

  auto [done, cancel] = WithCancel(Background());
  cancel();
  EXPECT_EQ(Process::Start(done, {.args = child({"exit 0"})}).error().message(), kCanceled);
}

TEST(Process, CancelKillsTheProgramAndWhatItStarted) {
  auto [ctx, cancel] = WithCancel(Background());
  // The child's own child holds standard output too: the read ends only
  // when both are gone.
  auto p = StartChild({.args = child({"spawn sleep 30000", "say started", "sleep 30000"}), .stdinMode = Stdio::Null}, ctx);
  ASSERT_TRUE(p);
  uint8_t buf[64];
  ASSERT_TRUE(p->Read(buf, sizeof buf));  // "started"
  const auto t0 = std::chrono::steady_clock::now();
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  EXPECT_EQ(p->Read(buf, sizeof buf).error().message(), kEOF);
  EXPECT_EQ(p->WaitExitCode().error().message(), "process: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);  // the second sleeper was killed too
  canceller.join();
  p->Kill();  // after the end: harmless
  EXPECT_EQ(p->WaitExitCode().error().message(), "process: killed");  // the result stays
  EXPECT_TRUE(processGone(p->Pid()));

  // The destructor kills a program still running.
  auto q = StartChild({.args = child({"sleep 1000000"})});
  ASSERT_TRUE(q);
  const int64_t pid = q->Pid();
  q.reset();
  EXPECT_TRUE(processGone(pid));
}

TEST(Process, ProgramThatStopsReadingFailsTheWrite) {
  // A program that never reads: the write blocks on the full pipe until the
  // program is killed, then fails.
  auto p = StartChild({.args = child({"sleep 1000000"})});
  ASSERT_TRUE(p);
  std::thread killer([&] {
    std::this_thread::sleep_for(100ms);
    p->Kill();
  });
  Bytes big(8 << 20, 'x');
  EXPECT_EQ(p->Write(big).error().message(), "process: write: broken pipe");
  killer.join();
  EXPECT_EQ(p->WaitExitCode().error().message(), "process: killed");

  // A program that reads a little and ends by itself.
  auto q = StartChild({.args = child({"take 10"}), .stdoutMode = Stdio::Null});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Write(big).error().message(), "process: write: broken pipe");
  EXPECT_EQ(*q->WaitExitCode(), 0);
}

TEST(Process, TerminateAsksTheWindowsToClose) {
  auto p = StartChild({.args = child({"window 7"}), .stdinMode = Stdio::Null});
  ASSERT_TRUE(p);
  Watchdog w(*p);
  // The window may not exist yet: ask until the program has ended.
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(p->Pid()));
  ASSERT_NE(h, nullptr);
  do {
    p->Terminate();
  } while (::WaitForSingleObject(h, 50) == WAIT_TIMEOUT);
  ::CloseHandle(h);
  EXPECT_EQ(*p->WaitExitCode(), 7);
}
