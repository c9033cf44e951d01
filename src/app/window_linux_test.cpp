// The private folder of the browser profile and the icon file on Linux.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/platform.h"

using namespace tavmir::app;
namespace fs = std::filesystem;

namespace {

// scopedEnv sets a variable for one test and restores it.
class scopedEnv {
 public:
  scopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value != nullptr) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~scopedEnv() {
    if (had_) ::setenv(name_, old_.c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

mode_t modeOf(const std::string& p) {
  struct stat sb{};
  ::lstat(p.c_str(), &sb);
  return sb.st_mode & 0777;
}

}  // namespace

TEST(AppRuntimeDir, PrivateFolderOfTheUser) {
  char tmpl[] = "/tmp/tavmir-rundir-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string base = tmpl;
  scopedEnv cache("XDG_CACHE_HOME", nullptr);

  {
    // $XDG_RUNTIME_DIR/tavmir, made owner-only.
    scopedEnv run("XDG_RUNTIME_DIR", base.c_str());
    auto d = AppRuntimeDir();
    ASSERT_TRUE(d) << d.error().what();
    EXPECT_EQ(*d, base + "/tavmir");
    EXPECT_EQ(modeOf(*d), 0700u);
    // A folder that others may enter is closed again.
    ::chmod(d->c_str(), 0755);
    ASSERT_TRUE(AppRuntimeDir());
    EXPECT_EQ(modeOf(*d), 0700u);
  }
  {
    // A link planted in its place is refused.
    fs::create_directories(base + "/other");
    fs::create_directories(base + "/linked");
    fs::create_directory_symlink(base + "/other", base + "/linked/tavmir");
    scopedEnv run("XDG_RUNTIME_DIR", (base + "/linked").c_str());
    auto d = AppRuntimeDir();
    ASSERT_FALSE(d);
    EXPECT_EQ(std::string(d.error().what()).rfind("app: ", 0), 0u) << d.error().what();
  }
  {
    // Without $XDG_RUNTIME_DIR: ~/.cache/tavmir; a relative value counts as
    // unset.
    scopedEnv run("XDG_RUNTIME_DIR", "relative/dir");
    scopedEnv home("HOME", base.c_str());
    auto d = AppRuntimeDir();
    ASSERT_TRUE(d) << d.error().what();
    EXPECT_EQ(*d, base + "/.cache/tavmir");
    EXPECT_EQ(modeOf(*d), 0700u);
  }
  {
    scopedEnv run("XDG_RUNTIME_DIR", nullptr);
    scopedEnv home("HOME", nullptr);
    auto d = AppRuntimeDir();
    ASSERT_FALSE(d);
    EXPECT_STREQ(d.error().what(), "app: no private folder (neither $XDG_RUNTIME_DIR nor $HOME are set)");
  }
  fs::remove_all(base);
}
