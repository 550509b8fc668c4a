/*
 * Checks a registry that ties names to string variables owned by the caller, so that a translated
 * text can be assigned to a variable by its name. Tests register variables by reference, assign
 * UTF-16 text through the registry and read the variables back. All but the last keep to a
 * registry of their own; the last works on the shared global one and empties it again.
 */
#include "base/StringLocalizationUnit.h"

#include <gtest/gtest.h>

namespace qz {
namespace {

TEST(StringLocalizationTest, NamesAreFoundInAnyLetterCase) {
  TLocalizationStrings reg;
  TLocalizationStrings* r = &reg;
  std::string question = "Question?";
  std::u16string title = u"Title";
  AddLocalizedString("MQuestion", question, r);
  AddLocalizedWideString("PluginTitle", title, r);
  EXPECT_EQ(reg.Count, 2);
  EXPECT_EQ(reg.Items[0].Name, "mquestion");
  EXPECT_EQ(reg.Items[0].AnsiVar, &question);
  EXPECT_EQ(reg.Items[0].WideVar, nullptr);
  EXPECT_EQ(reg.Items[1].WideVar, &title);
  EXPECT_EQ(FindLocalizedString("MQUESTION", r), 0);
  EXPECT_EQ(FindLocalizedString("pluginTitle", r), 1);
  EXPECT_EQ(FindLocalizedString("missing", r), -1);
  SetLocalizedString("mQuestion", u"Frage?", r);
  SetLocalizedString("PLUGINTITLE", u"Titel \u20AC\u4E2D", r);
  SetLocalizedString("unknown", u"x", r);
  EXPECT_EQ(question, "Frage?");
  EXPECT_EQ(title, u"Titel \u20AC\u4E2D") << "wide variables take the text as it is";
}

TEST(StringLocalizationTest, EightBitVariablesGetTheCodePage) {
  TLocalizationStrings reg;
  std::string s;
  AddLocalizedString("cError", s, &reg);
  // U+00E4 becomes byte E4 and U+20AC byte 80, while U+4E2D has no place in the code page and
  // becomes '?'.
  SetLocalizedString("cerror", u"Fehler \u00E4 \u20AC \u4E2D", &reg);
  EXPECT_EQ(s, "Fehler \xE4 \x80 ?") << "characters outside CP1252 are lost";
}

TEST(StringLocalizationTest, ANameRegisteredTwiceKeepsBothEntries) {
  TLocalizationStrings reg;
  TLocalizationStrings* r = &reg;
  std::string a = "one", b = "two";
  std::u16string w = u"three";
  AddLocalizedString("Dup", a, r);
  AddLocalizedString("DUP", b, r);
  AddLocalizedWideString("dup", w, r);
  EXPECT_EQ(reg.Count, 3);
  EXPECT_EQ(FindLocalizedString("dup", r), 0) << "the first entry is found";
  SetLocalizedString("Dup", u"new", r);
  EXPECT_EQ(a, "new");
  EXPECT_EQ(b, "new") << "every entry of the name is assigned";
  EXPECT_EQ(w, u"new");
}

TEST(StringLocalizationTest, LongNamesAreCutTo127) {
  TLocalizationStrings reg;
  TLocalizationStrings* r = &reg;
  std::string v;
  // The name has 1 + 149 = 150 characters. Only the stored copy is cut, not the name searched for,
  // so the full name misses and its first 127 characters hit.
  std::string name = "N" + std::string(149, 'x');
  AddLocalizedString(name, v, r);
  EXPECT_EQ(reg.Items[0].Name, "n" + std::string(126, 'x'));
  EXPECT_EQ(FindLocalizedString(name, r), -1) << "no longer found under its full name";
  EXPECT_EQ(FindLocalizedString(name.substr(0, 127), r), 0);
}

TEST(StringLocalizationTest, EntryArrayGrowsInStepsOfOneHundred) {
  TLocalizationStrings reg;
  // Sized up front because the registry keeps pointers to the elements; a vector that grew would
  // leave them dangling.
  std::vector<std::string> vars(201);
  for (int i = 0; i < 100; ++i) AddLocalizedString("n" + std::to_string(i), vars[static_cast<size_t>(i)], &reg);
  EXPECT_EQ(reg.Count, 100);
  EXPECT_EQ(reg.Items.size(), 100u);
  AddLocalizedString("n100", vars[100], &reg);
  EXPECT_EQ(reg.Count, 101);
  // Items.size() is the room allocated, Count the entries in use, so loops over entries must stop
  // at Count.
  EXPECT_EQ(reg.Items.size(), 200u);
  TLocalizationStrings* r = &reg;
  EXPECT_EQ(FindLocalizedString("N100", r), 100);
}

TEST(StringLocalizationTest, DefaultRegistry) {
  TLocalizationStrings* r = nullptr;
  DefaultLocalizedStrings(r);
  EXPECT_EQ(r, &LocalizedStrings);
  TLocalizationStrings own;
  TLocalizationStrings* o = &own;
  DefaultLocalizedStrings(o);
  EXPECT_EQ(o, &own);
  // Static, since the global registry holds a pointer to it beyond this statement.
  static std::string text = "Yes";
  AddLocalizedString("cYes", text);
  TLocalizationStrings* none = nullptr;
  // A null registry pointer is passed by reference and comes back set to the global registry.
  EXPECT_EQ(FindLocalizedString("CYES", none), LocalizedStrings.Count - 1);
  EXPECT_EQ(none, &LocalizedStrings);
  SetLocalizedString("cyes", u"Ja");
  EXPECT_EQ(text, "Ja");
  DoneLocalizedStrings();
  EXPECT_EQ(LocalizedStrings.Count, 0);
  EXPECT_TRUE(LocalizedStrings.Items.empty());
  none = nullptr;
  EXPECT_EQ(FindLocalizedString("cyes", none), -1);
}

}  // namespace
}  // namespace qz
