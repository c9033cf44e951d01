// The clipboard of a platform without a backend: never available, every call
// fails.
#include "clipboard/clipboard.h"

namespace tavmir::clipboard {
namespace {

class noClipboard final : public Clipboard {
 public:
  bool Available() override { return false; }
  Result<std::string> Get() override { return MakeError("clipboard: not supported on this platform"); }
  Status Set(std::string_view) override { return MakeError("clipboard: not supported on this platform"); }
};

}  // namespace

std::unique_ptr<Clipboard> NewClipboard() { return std::make_unique<noClipboard>(); }

}  // namespace tavmir::clipboard
