// The native app window in a Linux build without WebKitGTK: there is none,
// and the shell opens the app in a browser instead.
#include "app/platform.h"

namespace tavmir::app {

Result<std::unique_ptr<WebView>> NewWebView(const WebViewOptions&) {
  return MakeError("app: this build has no native web view");
}

}  // namespace tavmir::app
