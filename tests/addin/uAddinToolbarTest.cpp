#include <gtest/gtest.h>

#include <string>

#include "addin/uAddinToolbar.h"
#include "platform/win/CodePage.h"

namespace qz {
namespace {

TEST(AddinToolbarDocuments, ListEntryIsUtf8AndEscaped) {
  struct Case {
    std::string Address;  // in the Windows code page
    bool White;
    std::string Xml;
  } cases[] = {
      {"a@x", true, "<settings><bwlist><white>a@x</white></bwlist></settings>"},
      {"a@x", false, "<settings><bwlist><black>a@x</black></bwlist></settings>"},
      {platform::WideToAnsi(u"b\u00FCro@x"), true,
       "<settings><bwlist><white>b\xC3\xBCro@x</white></bwlist></settings>"},
      {"<a&b>@x", true, "<settings><bwlist><white>&lt;a&amp;b&gt;@x</white></bwlist></settings>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Xml);
    EXPECT_EQ(BuildListXML(c.Address, c.White), c.Xml);
  }
}

TEST(AddinToolbarDocuments, RulesTextKeepsItsBytes) {
  // Entities only: 8-bit text is not converted.
  EXPECT_EQ(BuildRulesXML("if a<b & \"c\" then '\xE4'"),
            "<settings><rules><content>if a&lt;b &amp; &quot;c&quot; then &apos;\xE4&apos;</content></rules>"
            "</settings>");
}

}  // namespace
}  // namespace qz
