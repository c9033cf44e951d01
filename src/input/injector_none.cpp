// The injector of a platform without an injection backend: never supported,
// every call fails.
#include "input/injector.h"

namespace tavmir::input {
namespace {

class noInjector final : public Injector {
 public:
  bool Supported() override { return false; }
  std::string Reason() override { return std::string(NoBackendReason); }
  Status MouseMoveAbs(int, int) override { return fail(); }
  Status MouseButton(int, bool) override { return fail(); }
  Status Scroll(int64_t, int64_t) override { return fail(); }
  Status Key(int64_t, bool) override { return fail(); }
  Status Text(const std::string&, const base::Context&) override { return fail(); }
  Status Close() override { return OK(); }

 private:
  static Status fail() { return MakeError("input: no input injection on this platform"); }
};

}  // namespace

std::unique_ptr<Injector> NewInjector() { return std::make_unique<noInjector>(); }

}  // namespace tavmir::input
