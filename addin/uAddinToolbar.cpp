/*
 * Puts the add-in's title popup, synchronise button, account submenus and context-menu entries
 * into Outlook's command bars and runs the commands behind them. Each new explorer gets a wrapper,
 * and BuildToolbar fills its bar through AddButton; the account submenus are rebuilt separately
 * from UserSettings and hang on the toolbar built last. Command bar updates make ContextMenuUpdate
 * fit the context menu to the current selection. Clicks arrive through closures that call the
 * member handlers; the settings dialogs go through DialogGuard, which shares SyncBusy and
 * StopRequested with the synchronisation under lkGeneral. Exceptions from building, event handlers
 * and clicks are caught here and do not reach the host.
 */
#include "addin/uAddinToolbar.h"

#include <algorithm>
#include <random>

#include "addin/AboutDialogUnit.h"
#include "addin/AccountOptionsFormUnit.h"
#include "addin/CalendarDialFormUnit.h"
#include "addin/CalendarOptionsFormUnit.h"
#include "addin/PropertiesFormUnit.h"
#include "addin/uSaveClipboard.h"
#include "base/FileUnit.h"
#include "base/GlobalLockUnit.h"
#include "base/MimeUnit.h"
#include "base/SystemUnit.h"
#include "base/XMLUnit.h"
#include "platform/forms/MessageBoxes.h"
#include "platform/outlook/OfficeCommandBars.h"
#include "platform/win/Bitmaps.h"
#include "platform/win/CodePage.h"
#include "platform/win/Processes.h"
#include "platform/win/Shell.h"
#include "sync/SendItemUnit.h"
#include "sync/SettingsUnit.h"
#include "sync/SyncControlUnit.h"
#include "sync/UserSettingUnit.h"


namespace qz {

using platform::TObject;
using platform::Variant;
namespace office = platform::outlook;

// The hooks installed at the end of the file call this object, and RebuildAccountMenus does
// nothing on a different one. The destructor clears it only if it still names the object being
// destroyed.
TAddinToolbar* AddinToolbar = nullptr;

namespace {

constexpr int32_t olContactItemType = 2;  // OlItemType of a contacts folder
constexpr int32_t olMailItemType = 0;
constexpr int32_t olContact = 40;  // OlObjectClass
constexpr int32_t olMail = 43;

// True only for a Variant that holds a non-null object, after following a reference. An empty
// Variant, a number and a null object all give false, so callers treat a failed lookup and a
// missing object alike.
bool Assigned(const Variant& v) {
  const Variant d = v.Deref();
  return d.IsObject() && d.ToUnknown();
}

// The engine is seeded once, on the first call. The number keeps tags apart when several buttons
// carry the same caption; see AddButton.
std::string RandomTagNumber() {
  static std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<int32_t> dist(0, 2147483646);
  return std::to_string(dist(engine));
}

void Log(const std::string& line) {
  if (GlobalSettings.Logging) AddinLog(line);
}

// The first selected item of the active explorer, or nothing when it cannot be read.
Variant FirstSelected(const Variant& explorer) {
  try {
    // Outlook's collections count from 1. An empty selection makes Item throw, which ends in the
    // empty Variant below.
    return explorer.Get("Selection").Call("Item", {Variant(1)});
  } catch (...) {
    return Variant();
  }
}

// Gives -1 for a missing item or an unreadable class. That equals neither olContact nor olMail, so
// callers can compare the result without a check of their own.
int32_t ClassOf(const Variant& item) {
  try {
    return Assigned(item) ? item.Get("Class").ToInt() : -1;
  } catch (...) {
    return -1;
  }
}

// The active explorer of HostOutlook; nothing when the namespace or the explorer is missing.
Variant ActiveExplorer() {
  if (!Assigned(HostOutlook)) return Variant();
  Variant ns = HostOutlook.Call("GetNamespace", {Variant("MAPI")});
  if (!Assigned(ns)) return Variant();
  Variant explorer = HostOutlook.Call("ActiveExplorer");
  return Assigned(explorer) ? explorer : Variant();
}

// The phone fields the dial command offers, in this order.
const char* const kPhoneFields[] = {
    "AssistantTelephoneNumber", "Business2TelephoneNumber", "BusinessFaxNumber",   "BusinessTelephoneNumber",
    "CallbackTelephoneNumber",  "CarTelephoneNumber",       "CompanyMainTelephoneNumber",
    "Home2TelephoneNumber",     "HomeFaxNumber",            "HomeTelephoneNumber", "ISDNNumber",
    "MobileTelephoneNumber",    "OtherFaxNumber",           "OtherTelephoneNumber", "PagerNumber",
    "PrimaryTelephoneNumber",   "RadioTelephoneNumber",     "TelexNumber",         "TTYTDDTelephoneNumber"};

// Strips code units up to 32 from both ends, which covers spaces, tabs and line breaks. A string
// of nothing else gives an empty one, because b runs up to e.
std::u16string Trim(const std::u16string& s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= 32) ++b;
  while (e > b && s[e - 1] <= 32) --e;
  return s.substr(b, e - b);
}

}  // namespace

// The static is made on the first call, so the hook can be filled during start-up whatever the
// order of initialisation. It stays empty until an editor is set, and RunAccountCommand tests for
// that.
TRulesEditor& RulesEditorHook() {
  static TRulesEditor hook;
  return hook;
}

// ---- sinks ------------------------------------------------------------------------------------
TAddinOutlookButton::TAddinOutlookButton(const Variant& Intf) : TOutlookCommandBarButton(Intf) {}

TAddinExplorer::TAddinExplorer(const Variant& Intf) : TOutlookExplorer(Intf) {}

// The buttons keep a raw pointer back to this wrapper, so they go first, while it is still whole.
TAddinExplorer::~TAddinExplorer() { Buttons.clear(); }

// ---- the toolbar object -------------------------------------------------------------------------
TAddinToolbar::TAddinToolbar() = default;

TAddinToolbar::~TAddinToolbar() {
  // The sinks' closures capture this object, so they must be gone before its members are.
  ReleaseToolbar();
  if (AddinToolbar == this) AddinToolbar = nullptr;
}

// Moves the list into a local first, so the member is already empty if a Delete call leads back
// here. DeleteControls is true when the menus are rebuilt in a living toolbar, and false when the
// toolbar or its explorer goes and only our sinks need freeing.
void TAddinToolbar::ReleaseAccountMenus(bool DeleteControls) {
  std::vector<std::unique_ptr<TAddinOutlookButton>> buttons;
  buttons.swap(AccountMenuButtons);
  if (DeleteControls)
    for (auto& b : buttons) {
      // Each Delete has its own try: a popup stands before its sub-buttons in the list, so their
      // controls may already have gone with it, and one failure must not keep the others in the
      // menu.
      try {
        if (b && Assigned(b->Control)) b->Control.Call("Delete");
      } catch (...) {
      }
    }
  // Sub-menu buttons before their pop-ups, as they were made after them.
  while (!buttons.empty()) buttons.pop_back();
}

// Account buttons hold raw pointers to a wrapper in ExplorerWrappers, so they are released before
// the wrappers. A second call finds everything empty and does no harm.
void TAddinToolbar::ReleaseToolbar() {
  try {
    ReleaseAccountMenus(false);
    MenuExplorer = nullptr;
    MenuPopup = Variant();
    DialButton.reset();
    WhiteListButton.reset();
    BlackListButton.reset();
    CommandBarsEvents.reset();
    std::vector<std::unique_ptr<TAddinExplorer>> wrappers;
    // The wrappers die in a local list, so an ExplorerClose that arrives meanwhile finds nothing
    // to erase.
    wrappers.swap(ExplorerWrappers);
    wrappers.clear();
  } catch (...) {
  }
}

void TAddinToolbar::NewExplorer(TObject*, const TDispRef& Explorer) {
  try {
    auto wrapper = std::make_unique<TAddinExplorer>(Variant(Explorer.Get()));
    TAddinExplorer* w = wrapper.get();
    w->OnClose = [this](TObject* s) { ExplorerClose(s); };
    w->OnSelectionChange = [](TObject*) {};
    w->OnActivate = [this](TObject* s) { ExplorerActivate(s); };
    // The wrapper is stored before the build, so it stays owned if BuildToolbar fails.
    // ExplorerActivate can then try again.
    ExplorerWrappers.push_back(std::move(wrapper));
    BuildToolbar(w);
  } catch (...) {
  }
}

void TAddinToolbar::ExplorerClose(TObject* Sender) {
  try {
    // Sender is compared by address only, so an object that is not in the list is ignored without
    // being touched.
    auto it = std::find_if(ExplorerWrappers.begin(), ExplorerWrappers.end(),
                           [&](const auto& w) { return w.get() == Sender; });
    if (it == ExplorerWrappers.end()) return;
    if (MenuExplorer == it->get()) {
      // The account menus sit on this explorer's toolbar: they go with it.
      ReleaseAccountMenus(false);
      MenuExplorer = nullptr;
      MenuPopup = Variant();
    }
    // Taken out of the list before it is destroyed, so the list never holds a wrapper whose
    // destructor is running.
    std::unique_ptr<TAddinExplorer> gone = std::move(*it);
    ExplorerWrappers.erase(it);
    gone.reset();
  } catch (...) {
  }
}

// Repeats a build that failed before its first button was made. Once a wrapper has a button,
// activation leaves its toolbar as it is.
void TAddinToolbar::ExplorerActivate(TObject* Sender) {
  auto* w = dynamic_cast<TAddinExplorer*>(Sender);
  if (w && w->Buttons.empty()) BuildToolbar(w);
}

// The order of the AddButton calls is the order on the menu, since they pass -1 for Before and so
// append. A failure part way ends the build but keeps the buttons made so far.
void TAddinToolbar::BuildToolbar(TAddinExplorer* Explorer) {
  try {
    // The explorer as IDispatch (a bare IUnknown pointer would make a Boolean Variant).
    const Variant explorer(platform::QueryAs<platform::IDispatch>(Explorer->SourceIntf().Get(), platform::IID_IDispatch));
    const Variant bars = explorer.Get("CommandBars");
    // There is one sink for command bar updates, and a build for another explorer replaces it.
    // That is enough because ContextMenuUpdate looks up the active explorer itself.
    auto events = std::make_unique<TCommandBarsEvents>(bars);
    events->OnUpdate = [this](TObject* s) { ContextMenuUpdate(s); };
    CommandBarsEvents = std::move(events);

    Variant bar;
    // Item throws when no bar has this name; the empty Variant then leads to Add below. A bar that
    // exists is reused.
    try {
      bar = bars.Get("Item", {Variant(ToolbarName)});
    } catch (...) {
      bar = Variant();
    }
    if (!Assigned(bar)) {
      // The last argument makes the bar permanent, so Outlook keeps it between sessions, whereas
      // the buttons put on it here are temporary and made anew.
      bar = bars.Call("Add", {Variant(ToolbarName), Variant(office::msoBarTop), Variant(false), Variant(false)});
      bar.Put("Visible", Variant(true));
    }

    AccountMenuBase = 0;
    if (!Assigned(bar)) return;
    const Variant controls = bar.Get("Controls");
    // The pointer stays valid while more buttons are added: the wrapper's list owns the button
    // through a unique_ptr, and growing the list moves only that.
    TAddinOutlookButton* title = AddButton(Explorer, controls, PluginTitle(), "", "", office::msoControlPopup, true,
                                           nullptr, "", "", true, -1);
    AddButton(Explorer, controls, "", "SYNCHRONIZE", "", office::msoControlButton, false,
              &TAddinToolbar::SynchronizeClick, SynchronizeNow(), "", true, -1);
    const Variant menu = title->Control.Get("Controls");
    AddButton(Explorer, menu, SynchronizeNow(), "SYNCHRONIZE", "", office::msoControlButton, true,
              &TAddinToolbar::SynchronizeClick, "", "", true, -1);
    TAddinOutlookButton* more = AddButton(Explorer, menu, SynchronizeType(), "", "", office::msoControlPopup, false,
                                          nullptr, "", "", true, -1);
    const Variant moreMenu = more->Control.Get("Controls");
    // The parameters T and F reach StartSynchronization through SynchronizeClick and choose the
    // direction; the other synchronise entries pass an empty one.
    AddButton(Explorer, moreMenu, SynchronizeToServer(), "", "T", office::msoControlButton, false,
              &TAddinToolbar::SynchronizeClick, "", "", true, -1);
    AddButton(Explorer, moreMenu, SynchronizeFromServer(), "", "F", office::msoControlButton, false,
              &TAddinToolbar::SynchronizeClick, "", "", true, -1);
    AddButton(Explorer, menu, MDialVia(), "DIALVIA", "", office::msoControlButton, true, &TAddinToolbar::DialClick,
              "", "", true, -1);
    AddButton(Explorer, menu, AccountsTitle(), "", "", office::msoControlButton, true, &TAddinToolbar::AccountsClick,
              "", "", true, -1);
    // Four entries stand above the account menus: synchronise, its type submenu, dial and
    // accounts. Adding or removing a fixed entry above them means changing this number.
    AccountMenuBase = 4;
    // Both must be set before the rebuild, which adds nothing without them. The rebuild also
    // deletes the account controls made on an earlier explorer's toolbar, so they exist in one
    // place at a time.
    MenuExplorer = Explorer;
    MenuPopup = title->Control;
    RebuildAccountMenus();
    AddButton(Explorer, menu, PropertiesTitle(), "", "", office::msoControlButton, true, &TAddinToolbar::OptionsClick,
              "", "", true, -1);
    std::string folder;
    GetInstallFolder(folder);
    // The entry is left out when the help file is not in the install folder, since HelpClick would
    // have nothing to open.
    if (!HelpFile().empty() && FileExistsU(folder + HelpFile(), false))
      AddButton(Explorer, menu, HelpTitle(), "", "", office::msoControlButton, true, &TAddinToolbar::HelpClick, "",
                "", true, -1);
    AddButton(Explorer, menu, AboutStr(), "", "", office::msoControlButton, true, &TAddinToolbar::AboutClick, "", "",
              true, -1);
  } catch (...) {
  }
}

// Adds the Office control first, then makes the sink for it and gives the sink one owner:
// Explorer's list, else *Owner, else AccountMenuButtons. The returned pointer does not own it. A
// failing COM call throws to the caller before a sink is stored. Before counts from 1, and -1
// appends.
TAddinOutlookButton* TAddinToolbar::AddButton(TAddinExplorer* Explorer, const Variant& Parent,
                                              const std::string& Caption, const std::string& FaceResource,
                                              const std::string& Parameter, int32_t ControlType, bool BeginGroup,
                                              TToolbarClick OnClick, const std::string& ToolTip,
                                              const std::string& Tag, bool Temporary, int32_t Before,
                                              std::unique_ptr<TAddinOutlookButton>* Owner) {
  const Variant M = Variant::Missing();
  const Variant control =
      Parent.Call("Add", {Variant(ControlType), M, M, Before == -1 ? M : Variant(Before), Variant(Temporary)});
  control.Put("Caption", Variant(Caption));
  control.Put("BeginGroup", Variant(BeginGroup));
  if (!ToolTip.empty()) control.Put("TooltipText", Variant(ToolTip));
  // Office delivers a click to the sinks of all buttons that share a tag, so a button without a
  // given tag gets its caption plus a random number. Context-menu items pass a fixed tag instead,
  // because FindControl must find them again.
  control.Put("Tag", Variant(!Tag.empty() ? Tag : Caption + "_" + RandomTagNumber()));
  if (!FaceResource.empty()) PasteButtonFace(FaceResource, control);

  auto button = std::make_unique<TAddinOutlookButton>(control);
  TAddinOutlookButton* b = button.get();
  b->Explorer = Explorer;
  b->Parameter = Parameter;
  // Popups pass no handler. For the others the closure stops exceptions, which must not travel
  // into Outlook's event call.
  if (OnClick)
    b->OnClick = [this, OnClick](TObject* s, const TDispRef&, bool&) {
      try {
        (this->*OnClick)(s);
      } catch (...) {
      }
    };
  b->Control = control;
  if (Explorer)
    Explorer->Buttons.push_back(std::move(button));
  else if (Owner)
    *Owner = std::move(button);
  else
    AccountMenuButtons.push_back(std::move(button));
  return b;
}

// PasteFace takes its picture from the clipboard, so the user's content is saved first and put
// back by the destructor of Restore, also when a step in between throws. If loading or pasting
// fails, the button simply has no picture.
void TAddinToolbar::PasteButtonFace(const std::string& FaceResource, const Variant& Control) {
  if (!IsNT) return;
  try {
    TSaveClipboard saver;
    saver.Save();
    struct Restore {
      TSaveClipboard& S;
      ~Restore() {
        try {
          S.Restore();
        } catch (...) {
        }
      }
    } restore{saver};
    platform::TBitmap face;
    face.SetSize(16, 16);
    // The pasted face is a plain 16 by 16 bitmap, so the transparent picture is drawn over the
    // button colour to blend in with the bar.
    face.Fill(platform::GetSysColor(platform::COLOR_BTNFACE));
    platform::TBitmap picture;
    picture.LoadFromResourceName(AddinModuleName, FaceResource);
    picture.Transparent = true;
    picture.TransparentMode = platform::tmAuto;
    face.Draw(0, 0, picture);
    platform::Clipboard().Assign(face);
    Control.Put("Style", Variant(office::msoButtonIconAndCaption));
    Control.Call("PasteFace");
  } catch (...) {
  }
}

void TAddinToolbar::RebuildAccountMenus() {
  try {
    if (AddinToolbar != this) return;
    // The old menus go before the checks below, so they also disappear when there are no settings
    // to build from.
    ReleaseAccountMenus(true);
    if (!MenuExplorer || !Assigned(MenuPopup) || !UserSettings) return;
    const Variant menu = MenuPopup.Get("Controls");
    // Counts visible accounts only, so hidden ones leave no gap. With a base of 4 and a hidden
    // account between two visible ones, the visible ones get Before 5 and 6.
    int32_t n = 0;
    for (int32_t i = 0; i < UserSettings->Count(); ++i) {
      auto* s = static_cast<TUserSetting*>(UserSettings->Get(i));
      if (!s || s->Invisible) continue;
      ++n;
      // Owned by AccountMenuButtons alone (Explorer none), though they sit on MenuExplorer's toolbar.
      TAddinOutlookButton* popup = AddButton(nullptr, menu, s->Title, "", "", office::msoControlPopup, false, nullptr,
                                             "", "", true, AccountMenuBase + n);
      popup->Explorer = MenuExplorer;
      const Variant sub = popup->Control.Get("Controls");
      const std::pair<const std::string*, const char*> items[] = {{&AccountsSettings(), AccountSettingsCommand},
                                                                  {&AccountsOptions(), AccountOptionsCommand},
                                                                  {&AccountsRules(), AccountRulesCommand}};
      for (const auto& [caption, command] : items) {
        // The parameter is the command, a bar and the account's section. Keeping the section
        // instead of a pointer lets a click look the account up anew, even after the accounts have
        // changed.
        TAddinOutlookButton* b = AddButton(nullptr, sub, *caption, "", std::string(command) + "|" + s->Section,
                                           office::msoControlButton, false, &TAddinToolbar::AccountButtonClick, "",
                                           "", true, -1);
        b->Explorer = MenuExplorer;
      }
    }
  } catch (...) {
  }
}

void TAddinToolbar::ContextMenuUpdate(TObject*) {
  try {
    // AddContextItem changes the command bar, which can raise this very event again; the flag ends
    // such a nested call at once.
    if (InContextUpdate) return;
    const Variant explorer = ActiveExplorer();
    if (!Assigned(explorer)) return;
    // Stays -1 when the folder cannot be read, which matches neither folder type, so the add-in's
    // items are then hidden.
    int32_t folderType = -1;
    try {
      folderType = explorer.Get("CurrentFolder").Get("DefaultItemType").ToInt();
    } catch (...) {
    }
    const int32_t cls = ClassOf(FirstSelected(explorer));
    // Folder type and item class must both fit: a contact lying in a mail folder gets neither the
    // dial item nor the list items.
    const bool contact = folderType == olContactItemType && cls == olContact;
    const bool mail = !contact && folderType == olMailItemType && cls == olMail;

    // Items that do not fit this selection are hidden (left from an earlier one).
    try {
      const Variant bar = explorer.Get("CommandBars").Get("Item", {Variant("Context Menu")});
      const Variant M = Variant::Missing();
      for (const auto& [tag, shown] : {std::pair{DialTag, contact}, std::pair{WhiteListTag, mail},
                                       std::pair{BlackListTag, mail}}) {
        if (shown) continue;
        const Variant c = bar.Call("FindControl", {Variant(office::msoControlButton), M, Variant(tag)});
        if (Assigned(c)) c.Put("Visible", Variant(false));
      }
    } catch (...) {
    }

    // Fixed positions are used for versions 9 to 12 only: dial goes to 11 in version 9 and to 7 in
    // 10 to 12, the lists to 7 and 8. For another version, -1 appends the item.
    const bool known = OutlookVersion >= 9 && OutlookVersion <= 12;
    if (contact) {
      AddContextItem(DialTag, MDialVia(), DialButton, "DIALVIA", !known ? -1 : OutlookVersion == 9 ? 11 : 7,
                     &TAddinToolbar::DialClick, false);
    } else if (mail) {
      const int32_t white = known ? 7 : -1;
      AddContextItem(WhiteListTag, MWLItem(), WhiteListButton, "", white, &TAddinToolbar::ListClick, false);
      AddContextItem(BlackListTag, MBLItem(), BlackListButton, "", known ? white + 1 : -1, &TAddinToolbar::ListClick,
                     false);
    }
  } catch (...) {
  }
}

// Shows the item if the context menu already has a control with this tag, and adds it otherwise.
// Button owns the sink, so replacing it frees the earlier one.
void TAddinToolbar::AddContextItem(const std::string& Tag, const std::string& Caption,
                                   std::unique_ptr<TAddinOutlookButton>& Button, const std::string& FaceResource,
                                   int32_t Before, TToolbarClick OnClick, bool BeginGroup) {
  const Variant explorer = ActiveExplorer();
  if (!Assigned(explorer)) return;
  Variant bar;
  try {
    bar = explorer.Get("CommandBars").Get("Item", {Variant("Context Menu")});
  } catch (...) {
    return;
  }
  if (!Assigned(bar)) return;
  const Variant M = Variant::Missing();
  const Variant found = bar.Call("FindControl", {Variant(office::msoControlButton), M, Variant(Tag)});
  if (Assigned(found)) {
    found.Put("Visible", Variant(true));
    // A control saved by an earlier session has no sink of ours yet.
    if (!Button || Button->Control.ToUnknown() != found.ToUnknown()) {
      auto b = std::make_unique<TAddinOutlookButton>(found);
      b->Parameter = Tag;
      b->Control = found;
      b->OnClick = [this, OnClick](TObject* s, const TDispRef&, bool&) {
        try {
          (this->*OnClick)(s);
        } catch (...) {
        }
      };
      Button = std::move(b);
    }
    return;
  }
  // Set before the first change to the bar, so that the updates those changes raise are ignored.
  InContextUpdate = true;
  // Runs on every way out, a throw included. It puts the protection back before it clears the
  // flag, so the update caused by that last change is still ignored; the flag is cleared even if
  // the protection cannot be written.
  struct Reset {
    TAddinToolbar& T;
    const Variant& Bar;
    ~Reset() {
      try {
        Bar.Put("Protection", Variant(Bar.Get("Protection").ToInt() | office::msoBarNoCustomize));
      } catch (...) {
      }
      T.InContextUpdate = false;
    }
  } reset{*this, bar};
  // Clears the lowest bit, msoBarNoCustomize, because a protected bar refuses new controls; a
  // value of 5 becomes 4.
  bar.Put("Protection", Variant(bar.Get("Protection").ToInt() & -2));
  // The menu has no control with this tag, so a sink still held here belongs to one that is gone.
  if (Button) {
    Button->Control = Variant();
    Button.reset();
  }
  try {
    // Temporary is false, so Outlook may keep the item for later sessions; the branch above then
    // finds it by its tag and gives it a new sink.
    AddButton(nullptr, bar.Get("Controls"), Caption, FaceResource, "", office::msoControlButton, BeginGroup, OnClick,
              "", Tag, false, Before, &Button);
    if (Button) {
      Button->Control.Put("Visible", Variant(true));
      // ListClick tells the white list from the black list by this parameter.
      Button->Parameter = Tag;
    }
  } catch (...) {
  }
}

// ---- clicks ---------------------------------------------------------------------------------------
void TAddinToolbar::SynchronizeClick(TObject* Sender) {
  // A sender that is not one of our buttons counts as an empty parameter, the same as the plain
  // synchronise button.
  auto* b = dynamic_cast<TAddinOutlookButton*>(Sender);
  StartSynchronization(b ? b->Parameter : std::string());
}

void TAddinToolbar::AboutClick(TObject*) {
  if (AboutDialog) AboutDialog->ShowModal();
}

// Keeps settings dialogs and synchronisation apart. SyncBusy is tested and StopRequested set
// within one hold of the lock, so no other holder can change the state in between. The lock is
// released before a message or dialog opens, as either may stay open for long.
void TAddinToolbar::DialogGuard(const std::function<void()>& Show) {
  bool busy = false;
  {
    TGlobalLockGuard lock(lkGeneral);
    busy = GlobalSettings.SyncBusy;
    if (!busy) GlobalSettings.StopRequested = true;
  }
  if (busy) {
    if (!GlobalSettings.Silent)
      platform::MessageBoxW(OutlookWindow, platform::Utf8ToWide(MOngoingSync()),
                            platform::Utf8ToWide(PluginTitle() + " " + cError()),
                            platform::MB_TASKMODAL | platform::MB_ICONERROR);
    return;
  }
  // Made only after the busy check, so a refused dialog leaves StopRequested alone. The destructor
  // clears the flag even if Show throws.
  struct Clear {
    ~Clear() {
      TGlobalLockGuard lock(lkGeneral);
      GlobalSettings.StopRequested = false;
    }
  } clear;
  Show();
}

void TAddinToolbar::OptionsClick(TObject*) {
  DialogGuard([] {
    if (CalendarOptionsForm) CalendarOptionsForm->ShowModal();
  });
}

void TAddinToolbar::AccountsClick(TObject*) {
  DialogGuard([] {
    if (PropertiesForm) PropertiesForm->ShowModal();
  });
}

void TAddinToolbar::HelpClick(TObject*) {
  std::string folder;
  GetInstallFolder(folder);
  platform::ShellExecute(OutlookWindow, "open", folder + HelpFile(), "", "", platform::SW_SHOWNORMAL);
}

void TAddinToolbar::DialClick(TObject*) {
  const Variant explorer = ActiveExplorer();
  if (!Assigned(explorer)) return;
  std::u16string name, numbers;
  try {
    const Variant item = FirstSelected(explorer);
    if (ClassOf(item) == olContact) {
      name = item.Get("FileAs").ToWide();
      // Numbers are joined in the order of the table, each with a line break before it: 111 and
      // 222 are collected as break, 111, break, 222, and Trim removes the leading break.
      for (const char* field : kPhoneFields) {
        const std::u16string n = item.Get(field).ToWide();
        if (!n.empty()) numbers += u"\r\n" + n;
      }
      numbers = Trim(numbers);
    }
  } catch (...) {
  }
  // Opened even when no contact is selected, with an empty name and no numbers.
  if (CalendarDialForm) CalendarDialForm->ShowDial(name, numbers);
}

void TAddinToolbar::ListClick(TObject* Sender) {
  auto* b = dynamic_cast<TAddinOutlookButton*>(Sender);
  const Variant explorer = ActiveExplorer();
  if (!b || !Assigned(explorer)) return;
  std::string address;
  try {
    Variant item = FirstSelected(explorer);
    if (ClassOf(item) != olMail) return;
    Variant safe;
    WrapSafeItem(item, safe, olMail);
    address = platform::WideToAnsi(item.Get("Sender").Get("Address").ToWide());
    address = ExtractAddress(address, true, false, false);
  } catch (...) {
    return;
  }
  bool busy = false;
  {
    TGlobalLockGuard lock(lkGeneral);
    // Only the flag is read under the lock. While a run is going on, the click does nothing and
    // shows no message.
    busy = GlobalSettings.SyncBusy;
  }
  if (address.empty() || busy || !UserSettings || UserSettings->Count() == 0) return;
  // The address goes to the first account in the list, whichever account the mail belongs to.
  auto* first = static_cast<TUserSetting*>(UserSettings->Get(0));
  if (first) first->SetUserSettings(BuildListXML(address, b->Parameter == WhiteListTag));
}

void TAddinToolbar::AccountButtonClick(TObject* Sender) {
  auto* b = dynamic_cast<TAddinOutlookButton*>(Sender);
  if (!b) return;
  const std::string parameter = b->Parameter;  // the button may go while the command runs
  DialogGuard([&] {
    // Splits at the first bar, so a section may contain bars itself. Without a bar the whole text
    // is the command and the section is empty.
    const size_t bar = parameter.find('|');
    const std::string command = parameter.substr(0, bar);
    const std::string section = bar == std::string::npos ? std::string() : parameter.substr(bar + 1);
    RunAccountCommand(Sender, FindAccount(section), command);
  });
}

// Reached from the account menus, where AccountButtonClick has already applied DialogGuard, and
// directly from the accounts dialog through its hook; it takes no guard itself. A null account or
// an unknown command does nothing.
void TAddinToolbar::RunAccountCommand(TObject*, TUserSetting* Setting, const std::string& Command) {
  try {
    if (!Setting) return;
    if (Command == AccountSettingsCommand) {
      if (!PropertiesForm) return;
      // The edit handler expects an account object from the dialog's list; this temporary one
      // stands in for it and lives only for the call.
      TAccountObject object;
      object.Account = Setting;
      PropertiesForm->AccountListItemEdit(nullptr, &object);
      if (PropertiesForm->GetModalResult() == platform::mrOk) SaveSettings(true);
    } else if (Command == AccountOptionsCommand) {
      if (!AccountOptionsForm) return;
      AccountOptionsForm->Account = Setting;
      AccountOptionsForm->ShowModal();
    } else if (Command == AccountRulesCommand) {
      const TRulesEditor editor = RulesEditorHook();
      if (!editor) return;
      std::string text;
      // Without the server's rules no editor: its OK would replace them by nothing.
      if (!ReadAccountRules(*Setting, text)) return;
      // The editor changes text in place, and the rules go to the server only when it returns
      // true.
      if (editor(Setting->Email, text)) WriteAccountRules(*Setting, text);
    }
  } catch (...) {
  }
}

// ---- documents ------------------------------------------------------------------------------------
std::string BuildListXML(const std::string& Address, bool White) {
  // Holds a single entry: for the black list, settings contains bwlist, which contains black with
  // the address as its text.
  TXMLObject root;
  root.AddChild("settings", "", 0)->AddChild("bwlist", "", 0)->AddChild(White ? "white" : "black", Address, 0);
  return root.GetXML(false, false, 0);
}

std::string BuildRulesXML(const std::string& RuleText) {
  TXMLObject root;
  // The rule text is added with 1 where the elements around it have 0; ReadAccountRules passes the
  // same 1 to GetText, so the two must change together.
  root.AddChild("settings", "", 0)->AddChild("rules", "", 0)->AddChild("content", RuleText, 1);
  return root.GetXML(false, false, 0);
}

// True with an empty Text means the server answered and has no rules; false means the rules are
// unknown, and the caller must not open an editor.
bool ReadAccountRules(TUserSetting& Setting, std::string& Text) {
  Text.clear();
  std::string xml;
  if (!Setting.GetUserSettings(xml)) {
    Log("Error: the rules could not be read from the server");
    return false;
  }
  TXMLObject doc;
  // Settings that do not parse (an empty answer too) are not "no rules":
  // an editor opened on them would replace the server's rules.
  if (!doc.ParseXML(xml, false)) {
    Log("Error: the account settings from the server do not parse");
    return false;
  }
  TXMLObject* top = nullptr;
  for (const auto& c : doc.Children)
    if (c->Kind == 0) {
      top = c.get();
      break;
    }
  // A missing level passes null on to the next step, so a document without rules or content ends
  // as true with an empty Text.
  TXMLObject* rules = top ? top->FindChild("rules") : nullptr;
  TXMLObject* content = rules ? rules->FindChild("content") : nullptr;
  if (content) Text = content->GetText(1);
  return true;
}

// Only the answer 1 counts as stored. Other answers are logged, if logging is on, and give false.
bool WriteAccountRules(TUserSetting& Setting, const std::string& Text) {
  const int32_t answer = Setting.SetUserSettings(BuildRulesXML(Text));
  if (answer != 1) Log("Error: the server did not store the rules (answer " + std::to_string(answer) + ")");
  return answer == 1;
}

void InstallAddinToolbarHooks() {
  if (!platform::HasModuleBitmap(AddinModuleName, "SYNCHRONIZE")) platform::RegisterToolbarPictures(AddinModuleName);
  TAccountsDialogHooks& h = AccountsDialogHooks();
  // Both hooks look at AddinToolbar when they are called, not when they are installed, so they can
  // be set before a toolbar exists and do nothing while there is none.
  h.RunAccountCommand = [](TObject* Sender, TUserSetting* Setting, const std::string& Command) {
    if (AddinToolbar) AddinToolbar->RunAccountCommand(Sender, Setting, Command);
  };
  h.RebuildAccountMenus = [] {
    if (AddinToolbar) AddinToolbar->RebuildAccountMenus();
  };
}

}  // namespace qz
