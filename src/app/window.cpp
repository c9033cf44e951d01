// The parts of the app window that every platform shares.
#include "app/window.h"

namespace tavmir::app {

namespace {
constexpr int kWindowWidth = 920;
constexpr int kWindowHeight = 640;
}  // namespace

std::vector<std::string> appWindowArgs(const std::string& url, const std::string& profileDir, int left, int top,
                                       int width, int height) {
  std::vector<std::string> args = {"--app=" + url, "--user-data-dir=" + profileDir, "--no-first-run",
                                   "--no-default-browser-check"};
  if (width > 0 && height > 0) {
    int x = left + (width - kWindowWidth) / 2;
    int y = top + (height - kWindowHeight) / 2;
    if (x < left) x = left;
    if (y < top) y = top;
    args.push_back("--window-position=" + std::to_string(x) + "," + std::to_string(y));
  }
  args.push_back("--window-size=" + std::to_string(kWindowWidth) + "," + std::to_string(kWindowHeight));
  return args;
}

}  // namespace tavmir::app
