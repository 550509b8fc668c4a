// The headless controls of the console's file editor: a form's main menu
// (entries of TMenuItem), an action list whose actions run a handler, a
// splitter, a status bar with one simple text, and a stand-in of the
// embedded web browser that holds the document it was given (nothing is
// rendered). Menus and actions are components without a UI thread of their
// own; the others are controls of the calling thread.
#pragma once

#include <string>
#include <vector>

#include "platform/forms/StdCtrls2.h"

namespace qz::platform {

// A form's menu bar: its entries are held by Items().
class TMainMenu : public TComponent {
 public:
  explicit TMainMenu(TComponent* owner);
  TMenuItem& Items() { return *FItems; }
  const TMenuItem& Items() const { return *FItems; }

 private:
  TMenuItem* FItems;
};

// An action: Execute runs OnExecute; True when it has one.
class TAction : public TComponent {
 public:
  using TComponent::TComponent;
  std::u16string GetCaption() const { return FCaption; }
  void SetCaption(const std::u16string& caption) { FCaption = caption; }
  bool Execute();
  TNotifyEvent OnExecute;

 private:
  std::u16string FCaption;
};

// The actions of a form; it owns them.
class TActionList : public TComponent {
 public:
  using TComponent::TComponent;
  // A new action owned by the list, named Name.
  TAction* Add(const std::string& Name, const std::u16string& Caption);
  int Count() const { return static_cast<int>(FActions.size()); }
  // Raises EListError for an index out of range.
  TAction* Actions(int index) const;

 private:
  std::vector<TAction*> FActions;
};

// A splitter between two aligned controls; it only keeps its place.
class TSplitter : public TControl {
 public:
  using TControl::TControl;
};

// A status bar showing one simple text (SimpleText).
class TStatusBar : public TWinControl {
 public:
  using TWinControl::TWinControl;
  std::u16string GetSimpleText() const;
  void SetSimpleText(const std::u16string& text);

 private:
  std::u16string FSimpleText;
};

class TTntStatusBar : public TStatusBar {
 public:
  using TStatusBar::TStatusBar;
};

// The embedded browser: Navigate goes to a URL (its document is then empty,
// or for "about:blank" a blank one); LoadDocument puts an HTML text into
// the document it has (a stream load into the document's persistence
// interface). DocumentText is what it shows.
class TWebBrowser : public TWinControl {
 public:
  using TWinControl::TWinControl;
  void Navigate(const std::string& URL);
  // Whether a document exists (after the first Navigate).
  bool HasDocument() const;
  // False, loading nothing, without a document.
  bool LoadDocument(const std::string& HTML);
  std::string GetLocationURL() const;
  std::string GetDocumentText() const;

 private:
  bool FHasDocument = false;
  std::string FURL;
  std::string FDocument;
};

}  // namespace qz::platform
