// The tray icon in a Linux build without GTK and libayatana-appindicator3:
// there is none, and closing the app window ends the program.
#include "app/platform.h"

namespace tavmir::app {

namespace {

class noTrayHost : public TrayHost {
 public:
  Status Run(const TrayOptions&) override { return MakeError("tray: this build has no tray icon"); }
  void Remove() override {}
};

}  // namespace

std::unique_ptr<TrayHost> NewTrayHost() { return std::make_unique<noTrayHost>(); }

}  // namespace tavmir::app
