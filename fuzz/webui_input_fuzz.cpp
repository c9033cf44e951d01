// What the app server parses from outside: URL-encoded queries and form
// bodies (from the browser) and the device name the page templates carry
// (from the relay).
#include <map>
#include <string>

#include "webui/internal.h"
#include "webui/pages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavmir;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::multimap<std::string, std::string> fields;
  webui::parseURLEncoded(text, fields);
  (void)webui::fillTemplate(webui::tileViewerPage(), webui::htmlEscape(text), static_cast<long long>(size));
  (void)webui::fillTemplate(text, "name", 1);
  return 0;
}
