// The accounts frame: the name lower-cased as typed, the title with and
// without an alias (kept while suppressed), the account file buttons
// following the name and the selection; which fields a multi-selection
// edit applies.
#include "server/console/FrameAccountsUnit.h"

#include <gtest/gtest.h>

namespace qz {
namespace {

using namespace platform;

class FrameAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char16_t* name : {u"john@example.com", u"mary@example.com", u"bob@example.com"})
      Frame.AccountList->AddItem()->SetCaption(name);
  }
  void Select(std::initializer_list<int> Rows) {
    Frame.AccountList->SetItemIndex(-1);
    for (int row : Rows) Frame.AccountList->Items(row)->SetSelected(true);
  }
  TFrameAccounts Frame{nullptr};
};

TEST_F(FrameAccountsTest, AccountNameChange) {
  const struct {
    const char16_t* typed;
    const char16_t* alias;
    bool suppressed;
    const char16_t* name;
    const char16_t* title;
  } cases[] = {
      {u"John.Doe", u"", false, u"john.doe", u"john.doe"},
      {u"MARY", u"Mary Smith", false, u"mary", u"mary (Mary Smith)"},
      {u"bob", u"", false, u"bob", u"bob"},
      {u"Kept", u"x", true, u"kept", u"bob"},
      {u"", u"", false, u"", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.typed[0]));
    Frame.SuppressTitle = c.suppressed;
    Frame.AccountAlias->SetText(c.alias);
    ASSERT_TRUE(Frame.AccountName->UserInput(c.typed));
    EXPECT_EQ(c.name, Frame.AccountName->GetText());
    EXPECT_EQ(c.title, Frame.TitleLabel->GetCaption());
  }
  Frame.SuppressTitle = false;
}

TEST_F(FrameAccountsTest, TheFileButtonsNeedOneNamedAccount) {
  const struct {
    const char16_t* name;
    std::initializer_list<int> selected;
    bool enabled;
  } cases[] = {
      {u"john", {0}, true}, {u"", {0}, false}, {u"john", {0, 1}, false}, {u"john", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.selected.size());
    Frame.AccountName->SetText(c.name);
    Select(c.selected);
    Frame.UpdateControls();
    for (TTntButton* button : {Frame.RulesButton, Frame.NoRespondButton, Frame.SpamAdminButton})
      EXPECT_EQ(c.enabled, button->GetEnabled()) << button->GetName();
  }
}

TEST_F(FrameAccountsTest, CheckMultiSelection) {
  TObject quota, forward;
  // One account (or none): every field applies, nothing is recorded.
  Select({0});
  EXPECT_TRUE(Frame.CheckMultiSelection(&quota, true, false));
  Select({0, 2});
  EXPECT_FALSE(Frame.CheckMultiSelection(&quota, false, false));
  const struct {
    TObject* sender;
    bool remember, skip;
    bool result;
  } steps[] = {
      {&quota, false, false, false},   // not recorded, not asked to
      {&quota, true, true, false},     // skipped while loading the fields
      {&quota, false, false, false},
      {&quota, true, false, false},    // recorded now
      {&quota, false, false, true},
      {&forward, false, false, false}, // another field is not
      {&quota, true, false, true},
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    EXPECT_EQ(s.result, Frame.CheckMultiSelection(s.sender, s.remember, s.skip));
  }
  // Another selection forgets what was recorded.
  Select({1, 2});
  EXPECT_FALSE(Frame.CheckMultiSelection(&quota, false, false));
}

}  // namespace
}  // namespace qz
