/*
 * Holds the state of menus, actions, a status bar and a browser without drawing anything or
 * fetching a page; the bar and the browser check the calling thread at each access, menus and
 * actions do not.
 */
#include "platform/forms/ExtControls.h"

namespace qz::platform {

TMainMenu::TMainMenu(TComponent* owner) : TComponent(owner), FItems(new TMenuItem(this)) {}

bool TAction::Execute() {
  if (!OnExecute) return false;
  OnExecute(this);
  return true;
}

TAction* TActionList::Add(const std::string& Name, const std::u16string& Caption) {
  // The action is owned as a component of the list, which frees it; FActions only gives it an
  // index.
  auto* action = new TAction(this);
  action->SetName(Name);
  action->SetCaption(Caption);
  FActions.push_back(action);
  return action;
}

TAction* TActionList::Actions(int index) const {
  if (index < 0 || index >= Count()) throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return FActions[static_cast<size_t>(index)];
}

std::u16string TStatusBar::GetSimpleText() const {
  CheckThread();
  return FSimpleText;
}

void TStatusBar::SetSimpleText(const std::u16string& text) {
  CheckThread();
  FSimpleText = text;
}

void TWebBrowser::Navigate(const std::string& URL) {
  CheckThread();
  FURL = URL;
  // The text of the previous page is dropped; the new document stays empty until LoadDocument
  // fills it.
  FDocument.clear();
  FHasDocument = true;
}

bool TWebBrowser::HasDocument() const {
  CheckThread();
  return FHasDocument;
}

bool TWebBrowser::LoadDocument(const std::string& HTML) {
  CheckThread();
  if (!FHasDocument) return false;
  FDocument = HTML;
  return true;
}

std::string TWebBrowser::GetLocationURL() const {
  CheckThread();
  return FURL;
}

std::string TWebBrowser::GetDocumentText() const {
  CheckThread();
  return FDocument;
}

}  // namespace qz::platform
