// The console's accounts frame (TFrameAccounts): the account list, the
// edited account's name and alias, the title above them and the buttons
// that open the edited account's files (their Tags go to the console's
// file-view handler). With several accounts selected, an edit applies only
// the fields changed during that selection: CheckMultiSelection records and
// answers which. UI thread only.
#pragma once

#include <set>

#include "platform/forms/ComCtrls.h"
#include "platform/forms/StdCtrls2.h"

namespace qz {

class TFrameAccounts : public platform::TTntPanel {
 public:
  explicit TFrameAccounts(platform::TComponent* Owner);

  platform::TTntListView* AccountList;  // multi-select
  platform::TTntEdit* AccountName;
  platform::TTntEdit* AccountAlias;
  platform::TTntLabel* TitleLabel;
  // Tags 19 (rules), 23 (norespond.dat) and 54 (spamadmin.dat).
  platform::TTntButton* RulesButton;
  platform::TTntButton* NoRespondButton;
  platform::TTntButton* SpamAdminButton;
  // Set while the frame fills its fields from an account: the title stays.
  bool SuppressTitle = false;

  // The account name in lower case (the field is set only when that
  // changes it); unless SuppressTitle, TitleLabel becomes the name, with
  // " (" + alias + ")" when the alias field is not empty; then UpdateControls.
  void AccountNameChange(platform::TObject* Sender);
  // True when fewer than two accounts are selected. Otherwise whether
  // Sender was recorded as changed during this multi-selection; with
  // Remember (and not Skip, which the frame passes while it loads the
  // selection's fields) Sender is recorded.
  bool CheckMultiSelection(platform::TObject* Sender, bool Remember, bool Skip);
  // A new selection forgets what was recorded.
  void SelectionChanged();
  // The file buttons need one account with a name.
  void UpdateControls();

 private:
  std::set<const platform::TObject*> FChanged;
};

}  // namespace qz
