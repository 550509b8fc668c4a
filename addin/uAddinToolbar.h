// The add-in's toolbar and context-menu items in Outlook's explorers.
//
// Every explorer gets a TAddinExplorer wrapper (a sink on its events) and,
// on the persistent command bar "QZOutlook.Toolbar" of its CommandBars, the
// temporary controls of the toolbar: a title pop-up with the synchronise
// commands, the dialer, the accounts (one sub-menu per visible account),
// options, help and about, and a synchronise button. Office's "Context
// Menu" gets the dial item on a selected contact and the white- and black-
// list items on a selected mail; they are permanent controls found again by
// their tags. Each control the add-in made has a TAddinOutlookButton sink
// whose click runs one of the handlers below on Outlook's thread.
//
// TAddinToolbar is the toolbar side of the add-in object: the add-in object
// derives from it, sets AddinToolbar to itself when Outlook connects it and
// routes its Explorers sink's NewExplorer here. Ownership: explorer wrappers
// own the buttons of their toolbar; the account menus' buttons are owned by
// AccountMenuButtons alone (closing MenuExplorer's wrapper releases them and
// clears MenuExplorer and MenuPopup); the context items by their fields.
// Every handler swallows its failures; the only box shown is MOngoingSync.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/Variant.h"
#include "sync/OutlookServerUnit.h"

namespace qz {

class TUserSetting;
class TAddinExplorer;
class TAddinToolbar;

// The persistent bar of the toolbar and the context items' tags.
inline constexpr const char* ToolbarName = "QZOutlook.Toolbar";
inline constexpr const char* DialTag = "_DIALTULVO";
inline constexpr const char* WhiteListTag = "_WLTULVO";
inline constexpr const char* BlackListTag = "_BLTULVO";

// A click handler of the toolbar (Sender: the clicked TAddinOutlookButton).
using TToolbarClick = void (TAddinToolbar::*)(platform::TObject* Sender);

// One command-bar control the add-in made, with its click sink.
class TAddinOutlookButton : public TOutlookCommandBarButton {
 public:
  // Connects the click sink to Intf (raises EOleException as the base does).
  explicit TAddinOutlookButton(const platform::Variant& Intf);
  std::string Parameter;              // the filter or command of the control
  TAddinExplorer* Explorer = nullptr;  // the wrapper it belongs to (not owned), or none
  platform::Variant Control;          // the Office control
};

// One open explorer: its events and the buttons of its toolbar (owned).
class TAddinExplorer : public TOutlookExplorer {
 public:
  explicit TAddinExplorer(const platform::Variant& Intf);
  ~TAddinExplorer() override;
  std::vector<std::unique_ptr<TAddinOutlookButton>> Buttons;
};

// The rules editor (owner address and the rule text in; True with the
// edited text out when it closed with OK). Empty until the editor is built:
// the rules command then does nothing.
using TRulesEditor = std::function<bool(const std::string& OwnerAddress, std::string& RuleText)>;
TRulesEditor& RulesEditorHook();

class TAddinToolbar {
 public:
  TAddinToolbar();
  // ReleaseToolbar; clears AddinToolbar when it names this object.
  virtual ~TAddinToolbar();
  TAddinToolbar(const TAddinToolbar&) = delete;
  TAddinToolbar& operator=(const TAddinToolbar&) = delete;

  std::vector<std::unique_ptr<TAddinExplorer>> ExplorerWrappers;
  std::unique_ptr<TCommandBarsEvents> CommandBarsEvents;  // of the last explorer whose toolbar was built
  bool InContextUpdate = false;
  std::unique_ptr<TAddinOutlookButton> DialButton, WhiteListButton, BlackListButton;
  std::vector<std::unique_ptr<TAddinOutlookButton>> AccountMenuButtons;
  int32_t AccountMenuBase = 4;
  TAddinExplorer* MenuExplorer = nullptr;  // one of ExplorerWrappers, or none
  platform::Variant MenuPopup;             // the title pop-up of MenuExplorer's toolbar
  int32_t OutlookVersion = 0;              // set by the add-in object (0: unknown)

  // Releases every wrapper, button and the CommandBars sink (sinks are
  // disconnected; Office's controls stay). Never raises.
  void ReleaseToolbar();

  // The Explorers sink's handler: a wrapper on Explorer with its toolbar
  // (failures swallowed).
  void NewExplorer(platform::TObject* Sender, const TDispRef& Explorer);
  // The wrapper's Close: removed from ExplorerWrappers and released.
  void ExplorerClose(platform::TObject* Sender);
  // The wrapper's Activate: its toolbar when it has none yet.
  void ExplorerActivate(platform::TObject* Sender);
  // The toolbar on Explorer's CommandBars; a failure ends it silently.
  void BuildToolbar(TAddinExplorer* Explorer);
  // Adds a control to Parent's Controls (Before -1: appended); raises on a
  // failure of Office. The new sink is owned by Explorer's Buttons when
  // Explorer is given, else the caller owns it (the result).
  TAddinOutlookButton* AddButton(TAddinExplorer* Explorer, const platform::Variant& Parent,
                                 const std::string& Caption, const std::string& FaceResource,
                                 const std::string& Parameter, int32_t ControlType, bool BeginGroup,
                                 TToolbarClick OnClick, const std::string& ToolTip, const std::string& Tag,
                                 bool Temporary, int32_t Before, std::unique_ptr<TAddinOutlookButton>* Owner = nullptr);
  // The module's picture FaceResource pasted onto Control through the
  // clipboard, whose content is kept (only on the NT family; failures swallowed).
  static void PasteButtonFace(const std::string& FaceResource, const platform::Variant& Control);
  // The account sub-menus of MenuExplorer's toolbar made again (failures end it silently).
  void RebuildAccountMenus();
  // The CommandBars sink's OnUpdate: shows the context items that fit the selection.
  void ContextMenuUpdate(platform::TObject* Sender);

  // Click handlers.
  void SynchronizeClick(platform::TObject* Sender);
  void AboutClick(platform::TObject* Sender);
  void OptionsClick(platform::TObject* Sender);
  void AccountsClick(platform::TObject* Sender);
  void HelpClick(platform::TObject* Sender);
  void DialClick(platform::TObject* Sender);
  void ListClick(platform::TObject* Sender);
  void AccountButtonClick(platform::TObject* Sender);

  // Command "0" account dialog, "1" account options, "2" rules editor for
  // Setting (failures swallowed).
  void RunAccountCommand(platform::TObject* Sender, TUserSetting* Setting, const std::string& Command);

 private:
  void AddContextItem(const std::string& Tag, const std::string& Caption, std::unique_ptr<TAddinOutlookButton>& Button,
                      const std::string& FaceResource, int32_t Before, TToolbarClick OnClick, bool BeginGroup);
  // Runs Show between the dialog guard's setting and clearing of StopRequested.
  void DialogGuard(const std::function<void()>& Show);
  void ReleaseAccountMenus(bool DeleteControls);
};

// The connected add-in object's toolbar side (null while none).
extern TAddinToolbar* AddinToolbar;

// The list document: settings/bwlist/white (or black) with the address
// (entity-encoded, converted to UTF-8), no declaration, no indentation.
std::string BuildListXML(const std::string& Address, bool White);
// The rules document: settings/rules/content with the rule text (entities only).
std::string BuildRulesXML(const std::string& RuleText);
// The rule text of the account's settings document; False (Text '') when
// the settings could not be read or do not parse as one XML document (an
// empty answer included). A well-formed document without rules gives True
// and ''.
bool ReadAccountRules(TUserSetting& Setting, std::string& Text);
// Sends the rules document; True when the server answered 1 (other answers are logged).
bool WriteAccountRules(TUserSetting& Setting, const std::string& Text);

// Fills AccountsDialogHooks (RunAccountCommand, RebuildAccountMenus) with
// the connected toolbar's routines; idempotent.
void InstallAddinToolbarHooks();

}  // namespace qz
