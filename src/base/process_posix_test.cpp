#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "base/event.h"
#include "base/process_test_util.h"

using namespace tavmir;
using namespace tavmir::base;
using namespace std::chrono_literals;
using base::testing::ReadAll;
using base::testing::StartChild;
using base::testing::Watchdog;

namespace {

bool processGone(int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace

TEST(Process, PipesCarryInputOutputAndErrors) {
  auto p = StartChild({.args = {"/bin/sh", "-c", "tr a-z A-Z; echo oops >&2; exit 3"}, .stderrMode = Stdio::Pipe});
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
  auto merged = StartChild({.args = {"/bin/sh", "-c", "echo one; echo two >&2"},
                       .stdinMode = Stdio::Null,
                       .stderrMode = Stdio::ToStdout});
  ASSERT_TRUE(merged);
  EXPECT_EQ(ReadAll(*merged), "one\ntwo\n");
  EXPECT_EQ(merged->ReadStderr(&b, 1).error().message(), "process: no pipe");
  EXPECT_EQ(merged->Write(AsBytes("x")).error().message(), "process: no pipe");
  EXPECT_TRUE(merged->Wait());
}

TEST(Process, EnvironmentAndProgramLookup) {
  // Extra entries are added, and replace inherited ones of the same key.
  ::setenv("TAVMIR_PROCESS_TEST", "inherited", 1);
  auto out = Output(Background(), {"sh", "-c", "printf '%s|%s' \"$TAVMIR_PROCESS_TEST\" \"$TAVMIR_EXTRA\""});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "inherited|");
  auto p = StartChild({.args = {"sh", "-c", "printf '%s|%s' \"$TAVMIR_PROCESS_TEST\" \"$TAVMIR_EXTRA\""},
                  .env = {"TAVMIR_PROCESS_TEST=replaced", "TAVMIR_EXTRA=a=b"}});
  ASSERT_TRUE(p);
  EXPECT_EQ(ReadAll(*p), "replaced|a=b");
  ::unsetenv("TAVMIR_PROCESS_TEST");

  auto sh = LookPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->front(), '/');
  EXPECT_EQ(*LookPath("./relative/prog"), "./relative/prog");
  auto self = ExecutablePath();
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->ends_with("/tavmir_base_test")) << *self;

  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "process: empty command"},
      {{""}, "process: empty command"},
      {{"tavmir-no-such-program"}, "process: \"tavmir-no-such-program\" not found in PATH"},
      {{"/nonexistent/prog"}, "process: start /nonexistent/prog: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = Process::Start(Background(), {.args = c.args});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(base::Run(Background(), {"false"}).error().message(), "process: exit status 1");
  EXPECT_TRUE(base::Run(Background(), {"true"}));

  auto [done, cancel] = WithCancel(Background());
  cancel();
  EXPECT_EQ(Process::Start(done, {.args = {"true"}}).error().message(), kCanceled);
}

TEST(Process, CancelKillsTheProgramAndWhatItStarted) {
  auto [ctx, cancel] = WithCancel(Background());
  // The shell's background child holds standard output too: the read ends
  // only when both are gone.
  auto p = StartChild({.args = {"/bin/sh", "-c", "sleep 30 & echo started; wait"}, .stdinMode = Stdio::Null},
                 ctx);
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
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);  // the background sleep was killed too
  canceller.join();
  p->Kill();  // after the end: harmless
  EXPECT_TRUE(processGone(p->Pid()));

  // The destructor kills and reaps a program still running.
  auto q = StartChild({.args = {"sleep", "1000"}});
  ASSERT_TRUE(q);
  const int64_t pid = q->Pid();
  q.reset();
  EXPECT_TRUE(processGone(pid));
}

TEST(Process, ProgramThatStopsReadingFailsTheWrite) {
  // A program that never reads: the write blocks on the full pipe until the
  // program is killed, then fails instead of raising SIGPIPE.
  auto p = StartChild({.args = {"sleep", "1000"}});
  ASSERT_TRUE(p);
  std::thread killer([&] {
    std::this_thread::sleep_for(100ms);
    p->Kill();
  });
  Bytes big(8 << 20, 'x');
  EXPECT_EQ(p->Write(big).error().message(), "process: write: broken pipe");
  killer.join();
  EXPECT_EQ(p->WaitExitCode().error().message(), "process: killed");

  // A program that reads a little and exits by itself.
  auto q = StartChild({.args = {"head", "-c", "10"}, .stdoutMode = Stdio::Null});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Write(big).error().message(), "process: write: broken pipe");
  EXPECT_EQ(*q->WaitExitCode(), 0);
}

TEST(Process, ProgramStartsWithDefaultSignals) {
  // This process blocks SIGTERM and ignores SIGPIPE (as the programs do);
  // the child must not inherit either.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);

  auto p = StartChild({.args = {"sleep", "1000"}, .stdinMode = Stdio::Null});
  auto q = StartChild({.args = {"/bin/sh", "-c", "kill -PIPE $$; sleep 1000"}, .stdinMode = Stdio::Null});
  ::signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(p && q);

  Watchdog wp(*p), wq(*q);
  p->Terminate();
  EXPECT_EQ(p->WaitExitCode().error().message(), "process: killed by signal 15");
  EXPECT_EQ(q->WaitExitCode().error().message(), "process: killed by signal 13");
}
