// The rules editor's value dialogs as a whole: their registration with the
// form factory (the add-in's start-up then creates them in its order) and
// the choice of the dialog for a condition or an action.
#pragma once

#include <cstdint>
#include <string>

#include "server/rules/ContentFilterUnit.h"
#include "server/rules/editor/ActionDialogsUnit.h"
#include "server/rules/editor/ConditionDialogsUnit.h"
#include "server/rules/editor/MoveToFolderUnit.h"
#include "server/rules/editor/SharedDialogsUnit.h"

namespace qz {

// Registers the 18 dialogs' classes with the form factory, in place of
// their placeholders.
void RegisterRuleDialogs();
// Frees the Message dialog (the add-in's unload, through FreeContentMessageFormHook).
void FreeMessageDialog();

// Edits a copy of a condition in the dialog its Expression and HeaderType
// choose (AndOr: the And/Or dialog). False with Cancel or Escape, when the
// dialog does not exist, or for a condition without a dialog (Expression 1
// and 3).
bool EditConditionValue(TContentFilterCondition& Condition, bool AndOr, bool RulesMode);
// Edits the settings of action Number in its dialog; Account and FilePath
// go to the Select Folder dialog. False with Cancel or Escape, when the
// dialog does not exist, or for an action without a dialog (1, 6, 15, 19, 20).
bool EditActionValue(int32_t Number, TContentFilterActions& Actions, bool RulesMode, const std::string& Account,
                     const std::string& FilePath);

}  // namespace qz
