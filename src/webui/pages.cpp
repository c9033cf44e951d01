/*
 * Hands out the embedded pages and the favicon as views of compiled-in data, and fills the
 * templated ones. A caller escapes text with htmlEscape first and passes the result to
 * fillTemplate, which copies it as it is. fillTemplate makes one pass from left to right, using
 * startsWithTag at every "<" to know whether it stands inside a script element. No state is kept
 * between calls.
 */
#include "webui/pages.h"

#include <cctype>

#include "webui/embedded.h"

namespace tavmir::webui {

std::string_view appPage() { return embedded::app_html(); }
std::string_view tileViewerPage() { return embedded::tile_viewer_html(); }
std::string_view h26xViewerPage() { return embedded::h26x_viewer_html(); }
std::string_view noHardwarePage() { return embedded::no_hardware_html(); }
std::string_view faviconPNG() { return embedded::favicon_png(); }

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Works byte by byte on the input alone, so the "&" of an added entity is not escaped again;
  // multi-byte UTF-8 sequences hold none of the five characters and pass unchanged.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// startsWithTag reports whether s at i opens (or, with close, ends) an
// element named tag, case-insensitively: "<script" followed by a blank, ">"
// or "/".
bool startsWithTag(std::string_view s, size_t i, std::string_view tag, bool close) {
  std::string_view open = close ? "</" : "<";
  if (s.compare(i, open.size(), open) != 0) return false;
  i += open.size();
  if (i + tag.size() > s.size()) return false;
  for (size_t k = 0; k < tag.size(); k++) {
    if (std::tolower(static_cast<unsigned char>(s[i + k])) != tag[k]) return false;
  }
  i += tag.size();
  // A tag name at the very end of the text counts as a tag; "<scripts>" fails the test below.
  if (i == s.size()) return true;
  char c = s[i];
  return c == '>' || c == '/' || std::isspace(static_cast<unsigned char>(c));
}

}  // namespace

Result<std::string> fillTemplate(std::string_view tmpl, std::string_view arg1, long long arg2) {
  std::string out;
  out.reserve(tmpl.size() + 4 * arg1.size());
  bool inScript = false;
  const std::string num = std::to_string(arg2);
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] == '<') {
      if (!inScript && startsWithTag(tmpl, i, "script", false)) inScript = true;
      if (inScript && startsWithTag(tmpl, i, "script", true)) inScript = false;
    }
    if (tmpl[i] != '%') {
      out += tmpl[i++];
      continue;
    }
    std::string_view rest = tmpl.substr(i);
    // Both signs are consumed together, so "%%[1]s" yields a literal "%[1]s" and not the argument.
    if (rest.starts_with("%%")) {
      out += '%';
      i += 2;
    } else if (rest.starts_with("%[1]s") || rest.starts_with("%[2]d")) {
      if (inScript) return MakeError("webui: template argument inside a script element");
      out += rest[2] == '1' ? std::string(arg1) : num;
      i += 5;
    } else {
      out += '%';
      i++;
    }
  }
  return out;
}

}  // namespace tavmir::webui
