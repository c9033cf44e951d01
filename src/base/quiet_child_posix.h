// Test support: starting helper programs (X servers, sound servers, X
// clients) with their output on /dev/null. Test-only (fork/exec, Linux);
// include it from *_test.cpp files and test-support headers.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tavmir::base::testing {

// SpawnQuiet starts argv with extra environment entries ("NAME=value"),
// stdin, stdout and stderr on /dev/null; the child dies with the test
// program. Returns the child's process ID, or -1.
inline pid_t SpawnQuiet(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// RunQuiet runs argv to its end; its exit status, or -1.
inline int RunQuiet(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  pid_t pid = SpawnQuiet(argv, env);
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tavmir::base::testing
