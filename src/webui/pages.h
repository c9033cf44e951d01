// The embedded pages and the favicon, and the viewer pages' templates.
//
// The files under pages/ and assets/ are compiled into the program at build
// time (embed.cmake writes them into a generated source); nothing is read
// from disk at run time. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmir::webui {

// The pages as they are embedded.
std::string_view appPage();         // served verbatim before a session exists
std::string_view tileViewerPage();  // template: the Motion-JPEG viewer
std::string_view h26xViewerPage();  // template: the H.264/HEVC viewer
std::string_view noHardwarePage();  // served verbatim when the host has no hardware codec
std::string_view faviconPNG();      // the 128x128 logo

// htmlEscape replaces & ' < > " by &amp; &#39; &lt; &gt; &#34;.
std::string htmlEscape(std::string_view s);

// fillTemplate writes tmpl with "%[1]s" replaced by arg1 (given already
// escaped), "%[2]d" by arg2 in decimal and "%%" by "%"; any other "%" stays.
// An argument inside a script element would be read as script, where the
// HTML escape does not protect it: such a template is refused with
// "webui: template argument inside a script element".
[[nodiscard]] Result<std::string> fillTemplate(std::string_view tmpl, std::string_view arg1, long long arg2);

}  // namespace tavmir::webui
