// The embedded pages, their templates and the favicon.
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "webui/pages.h"

using namespace tavmir;
using namespace tavmir::webui;

TEST(Pages, HtmlEscape) {
  EXPECT_EQ(htmlEscape(R"(<a href="x">Tom & Jerry's</a>)"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  // Cyrillic letters are multi-byte in UTF-8 and must come through byte for byte.
  EXPECT_EQ(htmlEscape("Рабочий ПК"), "Рабочий ПК");
}

TEST(Pages, FillTemplate) {
  struct tc {
    std::string name, tmpl, want;
  };
  // Together the cases show that a lone "%" is plain text, that "%%" is allowed even inside a
  // script, and that the script state ends at a closing tag in mixed case with a blank before ">".
  std::vector<tc> cases = {
      {"both arguments", "<title>%[1]s</title><p>%[2]d</p>", "<title>A&amp;B</title><p>-3</p>"},
      {"percent signs", "<p style=\"width:100%%\">50% of %[1]s%%</p>", "<p style=\"width:100%\">50% of A&amp;B%</p>"},
      {"other verbs stay", "%s %d %[3]s %", "%s %d %[3]s %"},
      {"percent in a script", "<script>var w = x * 100 + '%%';</script>%[2]d", "<script>var w = x * 100 + '%';</script>-3"},
      {"after a script ends", "<SCRIPT type=module>f()</Script >%[1]s", "<SCRIPT type=module>f()</Script >A&amp;B"},
  };
  for (const auto& c : cases) {
    auto got = fillTemplate(c.tmpl, htmlEscape("A&B"), -3);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Inside a script the HTML escape protects nothing.
  for (std::string bad : {"<script>var n = '%[1]s';</script>", "<script src=x.js>%[2]d</script>", "<script>\n%[1]s"}) {
    // The third template never closes its script: the refusal comes at the argument, without
    // looking for an end tag.
    auto got = fillTemplate(bad, "x", 1);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "webui: template argument inside a script element");
  }
}

TEST(Pages, EmbeddedPagesAreUsable) {
  // The viewer templates fill; the verbatim pages hold no template verbs.
  for (auto tmpl : {tileViewerPage(), h26xViewerPage()}) {
    auto page = fillTemplate(tmpl, "dev", 0);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->find("%[1]s"), std::string::npos);
    EXPECT_NE(page->find("Tavmir — dev"), std::string::npos);
  }
  // These pages do not go through fillTemplate, so a leftover verb would reach the browser as
  // text.
  for (auto page : {appPage(), noHardwarePage()}) {
    EXPECT_EQ(page.find("%[1]s"), std::string::npos);
    EXPECT_EQ(page.find("%[2]d"), std::string::npos);
  }
  EXPECT_NE(noHardwarePage().find("--codec"), std::string::npos);

  // The favicon is a 128x128 RGBA PNG.
  auto png = faviconPNG();
  // 33 bytes are the 8-byte signature and the whole IHDR chunk: length 4, type 4, data 13, CRC 4.
  // Stopping here keeps the fixed offsets below in range.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  auto u32 = [&](size_t at) { return base::GetU32(reinterpret_cast<const uint8_t*>(png.data()) + at); };
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // IHDR data starts at 16, after signature (8), length (4) and type (4): width first, then height
  // at 20.
  EXPECT_EQ(u32(16), 128u);
  EXPECT_EQ(u32(20), 128u);
  EXPECT_EQ(png[24], 8);  // bits per channel
  EXPECT_EQ(png[25], 6);  // RGBA
}
