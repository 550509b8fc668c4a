// The bypass-list editor: lines of each type with comments read and written
// back, comment signs inside values kept as values, an emptied list deleting
// the file, items added through the item dialog; and what the editor writes,
// read by the server's NotBypassed against a table of sessions.
#include "server/console/BypassFormUnit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/forms/ModalDriver.h"
#include "server/core/BypassListUnit.h"
#include "server/core/SMTPUnit.h"
#include "support/TestUtil.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

using namespace platform;

TEST(BypassItems, EachTypeReadAndWrittenBack) {
  const std::string text =
      "@other.org // friends\r\n"
      "s:spam@x.org\r\n"
      "r:boss@example.com // the boss\r\n"
      "l:\r\n"
      "t:\r\n"
      "a:mx.example.net\r\n"
      "10.0.0.* // lan\r\n"
      "w:list.dnswl.example\r\n"
      "f:/srv/more.dat\r\n";
  const std::vector<TBypassItem> items = ReadBypassItems(text);
  const std::vector<TBypassItem> expected = {
      {btAll, "@other.org", "friends"}, {btSender, "spam@x.org", ""},       {btRecipient, "boss@example.com", "the boss"},
      {btLocalSender, "", ""},          {btTrusted, "", ""},                {btDNSA, "mx.example.net", ""},
      {btIP, "10.0.0.*", "lan"},        {btDNSWL, "list.dnswl.example", ""}, {btFile, "/srv/more.dat", ""},
  };
  // "l:" and "t:" alone are items with an empty value after the prefix.
  ASSERT_EQ(expected.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i].Type, items[i].Type);
    EXPECT_EQ(expected[i].Comment, items[i].Comment);
  }
  EXPECT_EQ("spam@x.org", items[1].Value);
  // Comment signs inside a value are written doubled and read back as the value.
  const std::vector<TBypassItem> signs = {{btAll, "a#b@x.org", "c # d"}, {btSender, "x// y@z", ""}};
  const std::string written = WriteBypassItems(signs);
  EXPECT_EQ("a##b@x.org // c # d\r\ns:x// // y@z\r\n", written);
  EXPECT_EQ(signs, ReadBypassItems(written));
  EXPECT_EQ("", WriteBypassItems({}));
  EXPECT_TRUE(ReadBypassItems("# only a comment\r\n\r\n   \r\n// another\r\n").empty());
}

test::TServerLayout Layout() {
  test::TServerLayout L;
  L.Domains = {{"example.com", {}}, {"local.test", {}}};
  return L;
}

class BypassFormTest : public ::testing::Test {
 protected:
  test::TServerFixture Server{Layout()};
  TScriptedModalDriver Driver;
  TModalDriverScope DriverScope{&Driver};
};

TEST_F(BypassFormTest, WhatTheEditorWritesTheServerReads) {
  const std::string file = Server.ConfigDir() + "tarpitbypass.dat";
  TBypassForm form(nullptr);
  // Two items added through the dialog, then OK.
  Driver.Queue("BypassForm", TModalAnswer({}, TModalAction::Ok, "",
                                          {TUserStep::ClickOn("AddButton"), TUserStep::ClickOn("AddButton")}));
  Driver.Queue("BypassItemForm", TModalAnswer({{"ValueEdit", u"spam@x.org"}, {"CommentEdit", u"known"}},
                                              TModalAction::Ok, "", {TUserStep::SelectIndex("TypeBox", 1)}));
  Driver.Queue("BypassItemForm", TModalAnswer({{"ValueEdit", u"10.1.*.*"}}, TModalAction::Ok, "",
                                              {TUserStep::SelectIndex("TypeBox", 6)}));
  ASSERT_TRUE(form.Execute(file, "bypass.dat"));
  EXPECT_EQ(0, Driver.ScriptErrors());
  EXPECT_EQ("s:spam@x.org // known\r\n10.1.*.*\r\n", test::ReadFileBytes(file));

  const struct {
    const char* what;
    std::string from;
    std::string ip;
    bool notBypassed;
  } sessions[] = {
      {"the sender listed", "<spam@x.org>", "192.0.2.1", false},
      {"another sender", "<ham@x.org>", "192.0.2.1", true},
      {"the peer listed", "<ham@x.org>", "10.1.2.3", false},
      {"neither", "<a@b.org>", "10.2.0.1", true},
  };
  for (const auto& s : sessions) {
    SCOPED_TRACE(s.what);
    TSMTPConnection conn;
    conn.MailFrom = s.from;
    conn.Recipients = "<bob@example.com>";
    conn.RecipientCount = 1;
    conn.RemoteIP = s.ip;
    EXPECT_EQ(s.notBypassed, NotBypassed(conn, file, "", ""));
  }

  // Emptied, the list deletes its file; Cancel writes nothing.
  Driver.Queue("BypassForm", TModalAnswer({}, TModalAction::Cancel, "", {TUserStep::ClickOn("DeleteButton")}));
  EXPECT_FALSE(form.Execute(file, "bypass.dat"));
  EXPECT_TRUE(std::filesystem::exists(file));
  Driver.Queue("BypassForm", TModalAnswer({}, TModalAction::Ok, "",
                                          {TUserStep::SelectIndex("ItemList", 0), TUserStep::ClickOn("DeleteButton"),
                                           TUserStep::ClickOn("DeleteButton")}));
  ASSERT_TRUE(form.Execute(file, "bypass.dat"));
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace qz
