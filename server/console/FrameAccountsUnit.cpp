/*
 * Shows a list of accounts with edits for the name and alias, a title made from both, and three
 * buttons that need a single account. Changes in either edit go through AccountNameChange, which
 * puts the name in lower case and updates the title. Changing the selection forgets the controls
 * recorded by CheckMultiSelection, and both paths end in UpdateControls.
 */
#include "server/console/FrameAccountsUnit.h"

#include <cwctype>

#include "server/rules/editor/DialogParts.h"

namespace qz {

using namespace platform;

namespace {

// Surrogate halves are left alone, since one half is not a character by itself. The length never
// changes, so a caret position stays valid.
std::u16string Lower(std::u16string Text) {
  for (char16_t& c : Text)
    if (c < 0xD800 || c > 0xDFFF) c = static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
  return Text;
}

}  // namespace

TFrameAccounts::TFrameAccounts(TComponent* Owner) : TTntPanel(Owner) {
  SetName("FrameAccounts");
  AccountList = MakePart<TTntListView>(this, "AccountList", this);
  AccountList->AddColumn(u"Account", 200);
  AccountList->SetMultiSelect(true);
  AccountList->SetRowSelect(true);
  AccountName = MakePart<TTntEdit>(this, "AccountName", this);
  AccountAlias = MakePart<TTntEdit>(this, "AccountAlias", this);
  TitleLabel = MakePart<TTntLabel>(this, "TitleLabel", this);
  RulesButton = MakePart<TTntButton>(this, "RulesButton", this, u"Rules...");
  RulesButton->SetTag(19);
  NoRespondButton = MakePart<TTntButton>(this, "NoRespondButton", this, u"No Responder List...");
  NoRespondButton->SetTag(23);
  SpamAdminButton = MakePart<TTntButton>(this, "SpamAdminButton", this, u"Spam Administrators...");
  SpamAdminButton->SetTag(54);
  AccountName->OnChange = [this](TObject* S) { AccountNameChange(S); };
  AccountAlias->OnChange = [this](TObject* S) { AccountNameChange(S); };
  AccountList->OnSelectItem = [this](TObject*, TListItem*, bool) { SelectionChanged(); };
  // The name is still empty here, so the buttons start disabled.
  UpdateControls();
}

void TFrameAccounts::AccountNameChange(TObject*) {
  const std::u16string name = AccountName->GetText();
  const std::u16string lower = Lower(name);
  if (lower != name) {
    // Setting the text runs this handler again with the lower-case name.
    const int caret = AccountName->GetSelStart();
    AccountName->SetText(lower);
    AccountName->SetSelStart(caret);
    // The nested run has already updated the title and the buttons, and it goes no deeper because
    // its name is already in lower case.
    return;
  }
  if (!SuppressTitle) {
    const std::u16string alias = AccountAlias->GetText();
    TitleLabel->SetCaption(alias.empty() ? lower : lower + u" (" + alias + u")");
  }
  UpdateControls();
}

// With fewer than two accounts selected the answer is always true. Otherwise it tells whether
// Sender was recorded before this call: a first call with Remember returns false and records it,
// and the next returns true. Skip prevents the recording.
bool TFrameAccounts::CheckMultiSelection(TObject* Sender, bool Remember, bool Skip) {
  if (AccountList->SelCount() < 2) return true;
  const bool recorded = FChanged.count(Sender) != 0;
  if (Remember && !Skip) FChanged.insert(Sender);
  return recorded;
}

void TFrameAccounts::SelectionChanged() {
  // The records belong to the previous selection, so each control has to be recorded anew.
  FChanged.clear();
  UpdateControls();
}

void TFrameAccounts::UpdateControls() {
  // No selection also counts as one account, provided a name has been entered.
  const bool one = AccountList->SelCount() < 2 && !AccountName->GetText().empty();
  RulesButton->SetEnabled(one);
  NoRespondButton->SetEnabled(one);
  SpamAdminButton->SetEnabled(one);
}

}  // namespace qz
