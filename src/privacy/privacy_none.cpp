// The backend of a platform without privacy mode: every switch fails, so the
// controller logs its "unavailable" lines and the switches stay off.
#include "privacy/privacy.h"

namespace tavmir::privacy {
namespace {

class noBackend final : public Backend {
 public:
  Status BlankOn() override { return MakeError("privacy: not supported on this platform"); }
  void BlankOff() override {}
  Status BlockOn() override { return MakeError("privacy: not supported on this platform"); }
  void BlockOff() override {}
};

}  // namespace

std::unique_ptr<Backend> NewBackend() { return std::make_unique<noBackend>(); }

}  // namespace tavmir::privacy
