// The choice of a value dialog: every condition kind and action number
// opens its dialog (registered with the form factory and made by class, as
// the start-up does), those without a dialog open none, and the Select
// Folder dialog gets the editor's account and folder.
#include "server/rules/editor/RuleDialogsUnit.h"

#include "DialogTestSupport.h"
#include "platform/forms/FormFactory.h"

namespace qz {
namespace {

using namespace platform;

class RuleDialogsTest : public test::DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    RegisterRuleDialogs();
    for (const char* name : {"TContentExecutableForm", "TContentBool", "TContentSize", "TContentHeader",
                             "TContentEditHeader", "TContentMessageForm", "TSenderRecipientForm", "THeaderFooterForm",
                             "TContentActionForm", "TAppendFile", "TRFC822ViolationForm", "TExtractAttach",
                             "TContentAVForm", "TContentTimeForm", "TInputFieldsForm", "TContentMoveToFolderForm",
                             "TContentPriorityForm", "TContentMessageFlags"})
      CreateFormByClass(name, &owner);
  }
  // The form a call showed ("" for none); the call must not report OK.
  template <class F>
  std::string Shown(F call) {
    const size_t before = driver.Shows().size();
    EXPECT_FALSE(call());
    const std::vector<TModalShow> shows = driver.Shows();
    return shows.size() == before ? std::string() : shows.back().FormName;
  }
  TComponent owner{nullptr};
};

TEST_F(RuleDialogsTest, ConditionsOpenTheirDialogs) {
  struct Case {
    uint8_t Expression, HeaderType;
    bool AndOr;
    const char* Form;
  };
  const Case cases[] = {
      {0, 1, false, "ContentHeader"},         {0, 13, false, "ContentHeader"},
      {0, 24, false, "ContentAVForm"},        {0, 29, false, "InputFieldsForm"},
      {0, 30, false, "ContentPriorityForm"},  {2, 26, false, "ContentSize"},
      {8, 0, false, "ContentSize"},           {9, 31, false, "ContentSize"},
      {4, 0, false, "ContentExecutableForm"}, {5, 0, false, "InputFieldsForm"},
      {11, 0, false, "InputFieldsForm"},      {6, 32, false, "SenderRecipientForm"},
      {7, 0, false, "RFC822ViolationForm"},   {10, 0, false, "ContentTimeForm"},
      {0, 1, true, "ContentBool"},            {1, 0, false, ""},
      {3, 0, false, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << int(k.Expression) << "/" << int(k.HeaderType) << "/" << k.AndOr);
    TContentFilterCondition c;
    c.Expression = k.Expression;
    c.HeaderType = k.HeaderType;
    if (*k.Form) driver.QueueCancel(k.Form);
    EXPECT_EQ(k.Form, Shown([&] { return EditConditionValue(c, k.AndOr, true); }));
  }
}

TEST_F(RuleDialogsTest, ActionsOpenTheirDialogs) {
  const char* const forms[22] = {"ContentActionForm",   "",                     "InputFieldsForm",
                                 "InputFieldsForm",     "ContentMoveToFolderForm", "ContentMoveToFolderForm",
                                 "",                    "ContentMessageForm",   "ContentMessageForm",
                                 "ContentEditHeader",   "ContentPriorityForm",  "ContentMessageFlags",
                                 "InputFieldsForm",     "ContentExecutableForm", "HeaderFooterForm",
                                 "",                    "ExtractAttach",        "AppendFile",
                                 "InputFieldsForm",     "",                     "",
                                 "InputFieldsForm"};
  for (int32_t n = 0; n < 22; ++n) {
    SCOPED_TRACE(n);
    TContentFilterActions a;
    if (*forms[n]) driver.QueueCancel(forms[n]);
    EXPECT_EQ(forms[n], Shown([&] { return EditActionValue(n, a, true, "bob@example.com", "/srv/box/"); }));
  }
  EXPECT_EQ("bob@example.com", ContentMoveToFolderForm->Account);
  EXPECT_EQ("/srv/box/", ContentMoveToFolderForm->FilePath);
  // OK on a move stores the folder in MoveToFolder, on a copy in CopyToFolder.
  TContentFilterActions a;
  driver.QueueOk("ContentMoveToFolderForm", {{"FolderEdit", u"Archive"}});
  ASSERT_TRUE(EditActionValue(5, a, true, "", ""));
  EXPECT_EQ("Archive", a.CopyToFolder);
  EXPECT_EQ("", a.MoveToFolder);
}

}  // namespace
}  // namespace qz
