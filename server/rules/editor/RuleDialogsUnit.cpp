/*
 * Connects the rules editor with its value dialogs. RegisterRuleDialogs gives the form factory a
 * creator for each dialog class. EditConditionValue and EditActionValue then choose a dialog by
 * number and pass the rule's data to it. They reach the dialogs through global pointers and test
 * each one before use, so a dialog that has not been created gives False.
 */
#include "server/rules/editor/RuleDialogsUnit.h"

#include "platform/forms/FormFactory.h"

namespace qz {

using namespace platform;

namespace {
// The lambda captures nothing; the form type is fixed by the template argument, so F needs a
// constructor that takes just the owner.
template <class F>
void RegisterDialog(const char* ClassName) {
  RegisterFormClass(ClassName, [](TComponent* Owner) -> TForm* { return new F(Owner); });
}
}  // namespace

void RegisterRuleDialogs() {
  RegisterDialog<TContentExecutableForm>("TContentExecutableForm");
  RegisterDialog<TContentBool>("TContentBool");
  RegisterDialog<TContentSize>("TContentSize");
  RegisterDialog<TContentHeader>("TContentHeader");
  RegisterDialog<TContentEditHeader>("TContentEditHeader");
  RegisterDialog<TContentMessageForm>("TContentMessageForm");
  RegisterDialog<TSenderRecipientForm>("TSenderRecipientForm");
  RegisterDialog<THeaderFooterForm>("THeaderFooterForm");
  RegisterDialog<TContentActionForm>("TContentActionForm");
  RegisterDialog<TAppendFile>("TAppendFile");
  RegisterDialog<TRFC822ViolationForm>("TRFC822ViolationForm");
  RegisterDialog<TExtractAttach>("TExtractAttach");
  RegisterDialog<TContentAVForm>("TContentAVForm");
  RegisterDialog<TContentTimeForm>("TContentTimeForm");
  RegisterDialog<TInputFieldsForm>("TInputFieldsForm");
  RegisterDialog<TContentMoveToFolderForm>("TContentMoveToFolderForm");
  RegisterDialog<TContentPriorityForm>("TContentPriorityForm");
  RegisterDialog<TContentMessageFlags>("TContentMessageFlags");
}

// Deleting a null pointer does nothing, so this may be called when the dialog does not exist.
void FreeMessageDialog() { delete ContentMessageForm; }

bool EditConditionValue(TContentFilterCondition& Condition, bool AndOr, bool RulesMode) {
  // The And/Or dialog is chosen before Expression is looked at.
  if (AndOr) return ContentBool && ContentBool->EditCondition(Condition);
  switch (Condition.Expression) {
    // Only Expression 0 is divided further by HeaderType: 24, 29 and 30 have dialogs of their own,
    // and every other header type goes to ContentHeader.
    case 0:
      if (Condition.HeaderType == 24) return ContentAVForm && ContentAVForm->EditCondition(Condition);
      if (Condition.HeaderType == 29) return InputFieldsForm && InputFieldsForm->EditCondition(Condition, RulesMode);
      if (Condition.HeaderType == 30) return ContentPriorityForm && ContentPriorityForm->EditCondition(Condition);
      return ContentHeader && ContentHeader->EditCondition(Condition, RulesMode);
    case 2:
    case 8:
    case 9:
      return ContentSize && ContentSize->EditCondition(Condition);
    case 4:
      return ContentExecutableForm && ContentExecutableForm->EditCondition(Condition, RulesMode);
    case 5:
    case 11:
      // EditCondition looks at the condition again to choose the field and the captions, so an
      // expression added here needs a branch there as well.
      return InputFieldsForm && InputFieldsForm->EditCondition(Condition, RulesMode);
    case 6:
      return SenderRecipientForm && SenderRecipientForm->EditCondition(Condition, RulesMode);
    case 7:
      return RFC822ViolationForm && RFC822ViolationForm->EditCondition(Condition);
    case 10:
      return ContentTimeForm && ContentTimeForm->EditCondition(Condition);
    default:
      return false;
  }
}

bool EditActionValue(int32_t Number, TContentFilterActions& Actions, bool RulesMode, const std::string& Account,
                     const std::string& FilePath) {
  switch (Number) {
    case 0:
      return ContentActionForm && ContentActionForm->EditActions(Actions);
    case 2:
    case 3:
    case 12:
    case 18:
    case 21:
      // These actions share one dialog, and the number is passed on because it decides which field
      // is edited and how the entry is checked. A number added here needs a case in
      // TInputFieldsForm::EditAction.
      return InputFieldsForm && InputFieldsForm->EditAction(Number, Actions, RulesMode);
    case 4:
    case 5: {
      if (!ContentMoveToFolderForm) return false;
      // The form is reused, so both members are set on each call. That also replaces a mailbox
      // path the dialog looked up for an earlier account; an empty FilePath makes it look the path
      // up again.
      ContentMoveToFolderForm->Account = Account;
      ContentMoveToFolderForm->FilePath = FilePath;
      // A reference, so OK writes straight into the chosen action's field: 4 edits MoveToFolder
      // and 5 edits CopyToFolder.
      std::string& folder = Number == 4 ? Actions.MoveToFolder : Actions.CopyToFolder;
      return ContentMoveToFolderForm->EditFolder(folder);
    }
    case 7:
      // Actions 7 and 8 use the same form through different entry methods.
      return ContentMessageForm && ContentMessageForm->EditRespond(Actions, RulesMode);
    case 8:
      return ContentMessageForm && ContentMessageForm->EditSend(Actions, RulesMode);
    case 9:
      return ContentEditHeader && ContentEditHeader->EditHeaders(Actions.HeaderValue);
    case 10:
      return ContentPriorityForm && ContentPriorityForm->EditAction(Actions);
    case 11:
      return ContentMessageFlags && ContentMessageFlags->EditFlags(Actions.Flags);
    case 13:
      return ContentExecutableForm && ContentExecutableForm->EditAction(Actions, RulesMode);
    case 14:
      return HeaderFooterForm && HeaderFooterForm->EditFiles(Actions.HeaderFile, Actions.FooterFile, RulesMode);
    case 16:
      return ExtractAttach && ExtractAttach->EditActions(Actions, RulesMode);
    case 17:
      return AppendFile && AppendFile->EditActions(Actions, RulesMode);
    default:
      // The caller cannot tell this from a cancelled dialog; in both cases no setting has been
      // changed.
      return false;
  }
}

}  // namespace qz
