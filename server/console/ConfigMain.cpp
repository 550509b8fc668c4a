/*
 * Builds the console's main form, keeps its controls enabled or disabled by the settings they
 * depend on, and opens the right editor for each configuration file. Buttons are told apart by
 * their Tag alone: ListFileViewClick turns it into a file and an action, then calls a replacement
 * from Openers or a built-in dialog. RemoteSocket decides at each call whether accounts, service
 * messages and file texts are reached directly or over the remote connection. Other units come in
 * through the hooks that InitConfigMain installs, and many of these use the global ConfigForm,
 * which the constructor sets and the destructor clears. The rest are helpers for memo searches,
 * sizes with units, account selection and database connection strings.
 */
#include "server/console/ConfigMain.h"

#include <cmath>
#include <cstring>
#include <cwctype>
#include <vector>

#include "base/FileUnit.h"
#include "base/NumberUnit.h"
#include "base/RegEx.h"
#include "server/console/BypassFormUnit.h"
#include "server/console/EditFormUnit.h"
#include "server/console/FrameAccountsUnit.h"
#include "server/console/NameValueFormUnit.h"
#include "server/core/BypassListUnit.h"
#include "server/rules/editor/ActionDialogsUnit.h"
#include "server/rules/editor/BWFormUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/ServiceCommandUnit.h"
#include "base/SystemUnit.h"
#include "platform/forms/MessageBoxes.h"
#include "platform/rtl/DateUtils.h"
#include "server/console/RemoteCommandUnit.h"
#include "server/rules/ConsoleTextUnit.h"
#include "server/rules/editor/ConsoleHooksUnit.h"

namespace qz {

namespace pf = qz::platform;

TConfigForm* ConfigForm = nullptr;
// Tells how the last exchange passed to ShowRemoteError ended; a later one with code 0 clears it
// again.
bool RemoteError = false;

// A static inside the function exists from the first call on, whatever the start-up order of the
// units. While it is empty, CreateFileEditor returns nullptr.
TFileEditorFactory& FileEditorFactory() {
  static TFileEditorFactory factory;
  return factory;
}

// While it is empty, PathFolderAClick does nothing and the BrowseFolder hook answers False.
TFolderBrowser& FolderBrowser() {
  static TFolderBrowser browser;
  return browser;
}

// While it is empty and Openers has no replacement, the domain rights button opens nothing.
TDomainRightsDialog& DomainRightsDialog() {
  static TDomainRightsDialog dialog;
  return dialog;
}

// OnRefresh runs last, when the list and the buttons already have their new state.
void TConsoleListEditor::SetEnabled(bool Enabled) {
  if (List != nullptr) List->SetEnabled(Enabled);
  for (platform::TControl* button : Buttons) button->SetEnabled(Enabled);
  if (OnRefresh) OnRefresh();
}

// Captioned by their log files' names.
const TLogKind LogKinds[kLogKindCount] = {
    {u"s", 0, -1},         {u"p", 1, -1},   {u"m", 2, -1},  {u"c", 3, -1},   {u"antivirus", 4, -1},
    {u"i", 5, -1},         {u"g", 7, -1},   {u"f", 8, -1},  {u"antispam", 9, -1}, {u"sip", 10, -1},
    {u"sms", 21, -1},      {u"ldap", 22, -1}, {u"syncmlpush", 24, -1}, {u"im", 6, 0},
    {u"im-presence", 16, 1}, {u"webdav", 17, 2},
};

namespace {

// The socket pointer is itself the mode flag and is read anew at each call, so no copy of the mode
// can go stale.
bool IsRemote() { return RemoteSocket != nullptr; }

// Writes the lowest byte first on any machine: 258 becomes the bytes 2, 1, 0, 0. Block must
// already reach to Offset + 4, as nothing here makes it longer.
void PutInt(std::string& Block, size_t Offset, int32_t Value) {
  const auto v = static_cast<uint32_t>(Value);
  for (size_t i = 0; i < 4; ++i) Block[Offset + i] = static_cast<char>(v >> (8 * i) & 0xFF);
}

// The inverse of PutInt. The step through uint8_t matters where char is signed: a byte of 0x80 or
// more would otherwise be extended with one bits and spoil the higher bytes.
int32_t GetInt(const std::string& Block, size_t Offset) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(Block[Offset + i])) << (8 * i);
  return static_cast<int32_t>(v);
}

// Replaces the first "%s" of Pattern by Value.
std::u16string FormatOne(const std::u16string& Pattern, const std::u16string& Value) {
  // Value is joined in and not scanned, so a "%s" inside it stays as it is. A pattern without "%s"
  // comes back unchanged.
  const size_t at = Pattern.find(u"%s");
  if (at == std::u16string::npos) return Pattern;
  return Pattern.substr(0, at) + Value + Pattern.substr(at + 2);
}

// The memo text from a UTF-16 index as UTF-8, with for each byte the UTF-16
// index of the character it belongs to and for each character its end.
struct TUtf8Slice {
  std::string Bytes;
  std::vector<int32_t> CharStart;  // per byte: UTF-16 index where its character starts
  std::vector<int32_t> CharEnd;    // per byte: UTF-16 index after its character
};

// Start and End are stored once for each byte, so that a match given in bytes can be turned back
// into UTF-16 indexes. Code 0xE9 gives the bytes C3 A9, and both carry the same Start and End.
void AppendUtf8(TUtf8Slice& S, uint32_t Code, int32_t Start, int32_t End) {
  char buf[4];
  size_t n;
  if (Code < 0x80) {
    buf[0] = static_cast<char>(Code);
    n = 1;
  } else if (Code < 0x800) {
    buf[0] = static_cast<char>(0xC0 | Code >> 6);
    buf[1] = static_cast<char>(0x80 | (Code & 0x3F));
    n = 2;
  } else if (Code < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | Code >> 12);
    buf[1] = static_cast<char>(0x80 | (Code >> 6 & 0x3F));
    buf[2] = static_cast<char>(0x80 | (Code & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | Code >> 18);
    buf[1] = static_cast<char>(0x80 | (Code >> 12 & 0x3F));
    buf[2] = static_cast<char>(0x80 | (Code >> 6 & 0x3F));
    buf[3] = static_cast<char>(0x80 | (Code & 0x3F));
    n = 4;
  }
  S.Bytes.append(buf, n);
  S.CharStart.insert(S.CharStart.end(), n, Start);
  S.CharEnd.insert(S.CharEnd.end(), n, End);
}

// A surrogate pair becomes one character of four bytes that spans two indexes: D83D DE00 gives
// 0x10000 + 0xF400 + 0x200 = 0x1F600. The indexes count from the start of Text, not from From.
TUtf8Slice Utf8From(const std::u16string& Text, int32_t From) {
  TUtf8Slice s;
  const auto n = static_cast<int32_t>(Text.size());
  for (int32_t i = From; i < n;) {
    const char16_t c = Text[static_cast<size_t>(i)];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && Text[static_cast<size_t>(i) + 1] >= 0xDC00 &&
        Text[static_cast<size_t>(i) + 1] < 0xE000) {
      const uint32_t code = 0x10000 + ((static_cast<uint32_t>(c) - 0xD800) << 10) +
                            (static_cast<uint32_t>(Text[static_cast<size_t>(i) + 1]) - 0xDC00);
      AppendUtf8(s, code, i, i + 2);
      i += 2;
    } else {
      // A lone surrogate half takes three bytes of its own.
      AppendUtf8(s, c, i, i + 1);
      ++i;
    }
  }
  return s;
}

// Maps one UTF-16 unit to one unit, so lowering a text keeps its length and its positions.
char16_t LowerChar(char16_t c) { return static_cast<char16_t>(std::towlower(static_cast<wint_t>(c))); }

// Only ASCII letters and digits count, so an underscore or an accented letter ends a word.
bool IsWordChar(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Returns an index into the whole Text; a hit must lie between From and Last, with Last just
// behind the range. Find must not be empty, which SearchMemo sees to. With WholeWord, "cat" in
// "concat cat" is refused at 3, because "n" stands before it, and found at 7.
int32_t PlainSearch(const std::u16string& Text, const std::u16string& Find, bool MatchCase, bool WholeWord,
                    int32_t From, int32_t Last) {
  std::u16string text = Text, find = Find;
  if (!MatchCase) {
    for (char16_t& c : text) c = LowerChar(c);
    for (char16_t& c : find) c = LowerChar(c);
  }
  const auto len = static_cast<int32_t>(find.size());
  for (size_t at = text.find(find, static_cast<size_t>(From)); at != std::u16string::npos;
       at = text.find(find, at + 1)) {
    const auto pos = static_cast<int32_t>(at);
    // Hits come in rising order and all have the same length, so once one runs past Last no later
    // one can fit.
    if (pos + len > Last) return -1;
    // A whole word has no letter or digit on either side (not looked at
    // across the bounds of the search).
    if (WholeWord && ((pos > From && IsWordChar(text[at - 1])) ||
                      (pos + len < Last && IsWordChar(text[at + static_cast<size_t>(len)]))))
      continue;
    return pos;
  }
  return -1;
}

// The library works on UTF-8, so the text from From on is converted and the match is mapped back.
// The pattern therefore sees From as the beginning of the text. Length is set only for a hit.
int32_t RegexSearch(const std::u16string& Text, const std::u16string& Pattern, bool MatchCase, int32_t From,
                    int32_t Last, int32_t& Length) {
  const TUtf8Slice slice = Utf8From(Text, From);
  // Without the library a regex search finds nothing, and the user gets the ordinary message for a
  // text that was not found.
  if (!LoadRegExLibrary("")) return -1;
  TUtf8Slice pattern = Utf8From(Pattern, 0);
  void* handle = RegExCompile(pattern.Bytes.c_str(), MatchCase ? 256 : 257);
  if (handle == nullptr) return -1;
  int32_t start = 0, length = 0;
  const bool found = RegExLocate(handle, slice.Bytes.c_str(), start, length);
  // Freed before the result is looked at, so that none of the returns below has to do it.
  RegExFree(handle);
  // An empty match (also one at the very end) is no hit.
  if (!found || length <= 0 || start < 0 || static_cast<size_t>(start) + static_cast<size_t>(length) > slice.Bytes.size())
    return -1;
  // start and length count bytes. In "é1" a match of "1" lies at byte 2 with length 1; the tables
  // give first = 1 and end = 2, so the hit is one UTF-16 unit at index 1.
  const int32_t first = slice.CharStart[static_cast<size_t>(start)];
  const int32_t end = slice.CharEnd[static_cast<size_t>(start + length - 1)];
  if (end > Last) return -1;
  Length = end - first;
  return first;
}

// Must be written in lower case: FindInMemo lowers only the typed text before it compares the two.
const char16_t* const kRegexPrefix = u"regex:";

// One byte for each UTF-16 unit: units below 0x100 keep their value and others become "?", so a
// surrogate pair gives two of them.
std::string NarrowText(const std::u16string& W) {
  std::string s;
  for (char16_t c : W) s += c < 0x100 ? static_cast<char>(c) : '?';
  return s;
}

// Widens each byte to the unit of the same value, the way back from NarrowText. Without the cast
// to uint8_t a byte such as 0xE9 could turn into 0xFFE9.
std::u16string WideText(const std::string& S) {
  std::u16string w;
  for (char c : S) w += static_cast<char16_t>(static_cast<uint8_t>(c));
  return w;
}

}  // namespace

// ---- the pages' layout ----------------------------------------------------------------------
namespace {

// The check boxes and the choice that govern other controls.
constexpr struct {
  // ConfigChange finds the box by this string and kDependents refers to it too, so a new name has
  // to be entered in both tables; a box that is not found counts as off.
  const char* Name;
  const char16_t* Caption;
} kGoverningChecks[] = {
    {"UseRBLCheck", u"Use DNSBL servers"},
    {"TarpitCheck", u"Tarpitting"},
    {"SMTPAuthCheck", u"SMTP authentication required"},
    {"SRSCheck", u"Sender rewriting (SRS)"},
    {"ReverseDNSCheck", u"Reverse DNS check"},
    {"MXCheck", u"Sender domain MX check"},
    {"SMTPWaitCheck", u"Delay the SMTP greeting"},
    {"LDAPCheck", u"LDAP server"},
    {"LDAPSyncCheck", u"Synchronize accounts with LDAP"},
    {"SMTPLimitsCheck", u"Limit recipients per queue file"},
};
constexpr const char* kHELOEHLOChoice = "HELOEHLOBox";
// The order matters: item n is bit n of TDependent's ChoiceItems.
constexpr const char16_t* kHELOEHLOItems = u"Off\r\nCheck\r\nReject\r\n";

// A control enabled when the check boxes of AllOf are all on, or when the
// choice shows one of the items of ChoiceItems (a bit per item); LocalOnly:
// only with remote mode off.
struct TDependent {
  const char* Name;
  const char16_t* Caption;
  int32_t Tag;  // the file button's Tag
  const char* AllOf[2];
  // 0 leaves the decision to AllOf. 0b110 has bits 1 and 2 set, so the control is on for Check and
  // Reject and off for Off.
  uint32_t ChoiceItems;
  bool LocalOnly;
};

// The Tag is what ListFileViewClick goes by: 26 on RBLBypassBut leads through kFileTags to the
// bypass editor with rblbypass.dat. Tag 31 is handled there by a case of its own.
constexpr TDependent kDependents[] = {
    {"RBLBypassBut", u"B", 26, {"UseRBLCheck", nullptr}, 0, false},
    {"TarpitBypassB", u"B", 30, {"TarpitCheck", nullptr}, 0, false},
    {"SMTPAuthBypass", u"B", 80, {"SMTPAuthCheck", nullptr}, 0, false},
    {"SRSBypass", u"B", 66, {"SRSCheck", nullptr}, 0, false},
    {"rDNSButtonBypass", u"B", 58, {"ReverseDNSCheck", nullptr}, 0, false},
    {"MXButtonBypass", u"B", 59, {"MXCheck", nullptr}, 0, false},
    {"SMTPWaitBypass", u"B", 49, {"SMTPWaitCheck", nullptr}, 0, false},
    {"SynchroBypass", u"B", 48, {"LDAPCheck", "LDAPSyncCheck"}, 0, false},
    // The LDAP server's own configuration lies in the installation folder.
    {"slapdconfbutton", u"slapd.conf...", 31, {"LDAPCheck", nullptr}, 0, true},
    {"ExceptionsButton", u"Exceptions...", 85, {"SMTPLimitsCheck", nullptr}, 0, false},
    {"UseHELOEHLOFilter", u"HELO/EHLO Filter...", 36, {nullptr, nullptr}, 0b110, false},
    {"HELOEHLOBypass", u"B", 71, {nullptr, nullptr}, 0b110, false},
};

}  // namespace

// Makes the controls from the tables above, so a new check box or file button needs a table row
// and no code here. ConfigChange reads nearly all of these parts and for that reason is run only
// at the end.
TConfigForm::TConfigForm(pf::TComponent* Owner) : TTntForm(Owner) {
  SetName("ConfigForm");
  SetCaption(u"Console");
  NavTree = new pf::TTreeView(this);
  NavTree->SetName("NavTree");
  NavTree->SetParent(this);
  auto change = [this](pf::TObject* S) { ConfigChange(S); };
  for (const auto& c : kGoverningChecks) {
    auto* box = new pf::TTntCheckBox(this);
    box->SetName(c.Name);
    box->SetCaption(c.Caption);
    box->SetParent(this);
    box->OnClick = change;
  }
  auto* choice = new pf::TTntComboBox(this);
  choice->SetName(kHELOEHLOChoice);
  choice->SetParent(this);
  choice->SetStyle(pf::csDropDownList);
  choice->SetItemsText(kHELOEHLOItems);
  choice->SetItemIndex(0);
  // Attached after the first item is set, so that setting it cannot run ConfigChange before
  // LogChoices and FrameAccounts exist.
  choice->OnChange = change;
  for (const TDependent& d : kDependents) {
    auto* button = new pf::TTntButton(this);
    button->SetName(d.Name);
    button->SetCaption(d.Caption);
    button->SetParent(this);
    button->SetTag(d.Tag);
    button->OnClick = [this](pf::TObject* S) { ListFileViewClick(S); };
  }
  ExceptionsLabel = new pf::TTntLabel(this);
  ExceptionsLabel->SetName("ExceptionsLabel");
  ExceptionsLabel->SetCaption(u"Recipients per queue file by domain (domain:count)");
  ExceptionsLabel->SetParent(this);
  RBLServers.List = new pf::TTntListView(this);
  RBLServers.List->SetName("RBLServerList");
  RBLServers.List->SetParent(this);
  for (const char* name : {"RBLServerAdd", "RBLServerDelete"}) {
    auto* button = new pf::TTntButton(this);
    button->SetName(name);
    button->SetParent(this);
    RBLServers.Buttons.push_back(button);
  }
  FrameAccounts = new TFrameAccounts(this);
  FrameAccounts->SetParent(this);
  // The account frame's buttons join the same dispatch; their Tags are not set here but must be
  // ones that ListFileViewClick knows.
  for (pf::TTntButton* b : {FrameAccounts->RulesButton, FrameAccounts->NoRespondButton, FrameAccounts->SpamAdminButton})
    b->OnClick = [this](pf::TObject* S) { ListFileViewClick(S); };
  ServicesLoggingDebug = new pf::TTntCheckListBox(this);
  ServicesLoggingDebug->SetName("ServicesLoggingDebug");
  ServicesLoggingDebug->SetParent(this);
  ServicesLoggingSummary = new pf::TTntCheckListBox(this);
  ServicesLoggingSummary->SetName("ServicesLoggingSummary");
  ServicesLoggingSummary->SetParent(this);
  // Both lists get one row for each entry of LogKinds in the same order, because LoadLogChecks
  // uses the entry's index as the row.
  for (const TLogKind& kind : LogKinds) {
    ServicesLoggingDebug->AddItem(kind.Caption);
    ServicesLoggingSummary->AddItem(kind.Caption);
  }
  // The order is that of Choice in LogKinds: "im" has 0, "im-presence" 1 and "webdav" 2.
  const char* choiceNames[3] = {"IMLogBox", "IMPresenceLogBox", "WebDAVLogBox"};
  for (int i = 0; i < 3; ++i) {
    LogChoices[i] = new pf::TTntComboBox(this);
    LogChoices[i]->SetName(choiceNames[i]);
    LogChoices[i]->SetParent(this);
    LogChoices[i]->SetStyle(pf::csDropDownList);
    LogChoices[i]->SetItemsText(u"None\r\nSummary\r\nDebug\r\n");
    LogChoices[i]->SetItemIndex(0);
    LogChoices[i]->OnChange = change;
  }
  // From here on the hooks and the static methods can reach this form. If a second form is made,
  // it takes the place of the first.
  ConfigForm = this;
  ConfigChange(this);
}

// Works out every dependent state from the present settings and not from what was changed, so it
// can be run at any time and as often as wanted. While Loading is set it does nothing; changes
// made then show at the next call.
void TConfigForm::ConfigChange(pf::TObject*) {
  if (Loading) return;
  auto checked = [this](const char* Name) {
    auto* box = dynamic_cast<pf::TCheckBox*>(FindComponent(Name));
    return box != nullptr && box->GetChecked();
  };
  const bool remote = IsRemote();
  auto* choice = dynamic_cast<pf::TCustomListControl*>(FindComponent(kHELOEHLOChoice));
  const int item = choice != nullptr ? choice->GetItemIndex() : -1;
  for (const TDependent& d : kDependents) {
    bool enabled;
    if (d.ChoiceItems != 0) {
      // The bounds come first because no choice gives -1, and shifting a 32-bit value by a
      // negative count or by 32 and more is undefined. Item 2 with 0b110 gives 1, item 0 gives 0.
      enabled = item >= 0 && item < 32 && (d.ChoiceItems >> item & 1) != 0;
    } else {
      // Starts as on, and each named box can only turn it off. SynchroBypass names two boxes and
      // so needs both LDAPCheck and LDAPSyncCheck.
      enabled = true;
      for (const char* name : d.AllOf)
        if (name != nullptr) enabled = enabled && checked(name);
    }
    // Comes after both kinds of condition, so that remote mode overrides either one.
    if (d.LocalOnly) enabled = enabled && !remote;
    if (auto* control = dynamic_cast<pf::TControl*>(FindComponent(d.Name))) control->SetEnabled(enabled);
  }
  RBLServers.SetEnabled(checked("UseRBLCheck"));
  LoadLogChecks(-1);
  FrameAccounts->UpdateControls();
}

// Kind is a row of LogKinds, or -1 for all rows. The lists only show a setting: it comes from the
// choice box where the kind has one, else from ServerConfig.
void TConfigForm::LoadLogChecks(int32_t Kind) {
  for (int32_t k = 0; k < kLogKindCount; ++k) {
    if (Kind != -1 && Kind != k) continue;
    const TLogKind& kind = LogKinds[k];
    uint8_t setting = 0;
    if (kind.Choice >= 0) {
      const int item = LogChoices[kind.Choice]->GetItemIndex();
      // Bit 0 ticks the debug list and bit 1 the summary list. Choice 1 (Summary) becomes 2 and
      // ticks summary only; choice 2 (Debug) becomes 3 and ticks both.
      setting = item == 1 ? 2 : item == 2 ? 3 : 0;
    } else {
      // Indexed by the kind's service number, which differs from its row: "g" is in row 6 but has
      // service 7.
      setting = ServerConfig.LogLevels[kind.Service];
    }
    ServicesLoggingDebug->SetChecked(k, (setting & 1) != 0);
    ServicesLoggingSummary->SetChecked(k, (setting & 2) != 0);
  }
}

TConfigForm::~TConfigForm() {
  // Clears the pointer only while it is this form's own, so the end of an older form does not cut
  // off a newer one.
  if (ConfigForm == this) ConfigForm = nullptr;
}

// In the remote block bytes 0 to 3 are the error code, byte 4 is the answer, byte 5 the address
// length, the address starts at 6 and the account record at 264. Both ends must agree on these
// offsets.
bool TConfigForm::ReadAccount(const TShortString& Address, TAccountRecord& Account) {
  if (!IsRemote()) return GetAccount(Address, Account, true, nullptr, false);
  std::string block(RemoteReadAccountSize, '\0');
  // The length has to fit into one byte. With 255 characters the address ends before byte 261 and
  // so stays clear of the record at 264.
  const std::string address = Address.substr(0, 255);
  block[5] = static_cast<char>(address.size());
  std::memcpy(&block[6], address.data(), address.size());
  const bool answered = RemoteCall(RemoteReadAccountCommand, block.data(), RemoteReadAccountSize, 0);
  ShowRemoteError(GetInt(block, 0));
  // Copied whatever the answer was, so callers may use Account only when the result is True.
  std::memcpy(Account.Bytes.data(), block.data() + 264, AccountRecordSize);
  return answered && block[4] == 1;
}

void TConfigForm::ShowRemoteError(int32_t Code) {
  RemoteError = Code != 0;
  if (Code == 0) return;
  // The message texts have to be filled in before cCommandTCPErr is used. The box also works
  // without a main form, then with no owner window.
  InitConsoleTexts();
  pf::MessageBoxW(ConfigForm != nullptr ? ConfigForm->Handle() : nullptr, cCommandTCPErr, u"Error",
                  pf::MB_TASKMODAL | pf::MB_ICONERROR);
}

// Remotely the result tells whether the exchange worked, not what the service replied. Exceptions
// end here as False, which lets SignalServices go on to the next service.
bool TConfigForm::SendServiceMessage(uint8_t Service, int32_t Msg, int32_t WParam, int32_t LParam) {
  try {
    // The qz:: picks the free function; without it the name would mean this method, which would
    // then call itself.
    if (!IsRemote())
      return qz::SendServiceMessage(Service, static_cast<pf::UINT>(Msg), static_cast<pf::WPARAM>(WParam),
                                    static_cast<pf::LPARAM>(LParam)) != 0;
    std::string block(RemoteServiceMessageSize, '\0');
    // The service is one byte at 4, and the three numbers follow at 8, 12 and 16, with bytes 5 to
    // 7 left zero.
    block[4] = static_cast<char>(Service);
    PutInt(block, 8, Msg);
    PutInt(block, 12, WParam);
    PutInt(block, 16, LParam);
    return RemoteCall(RemoteServiceMessageCommand, block.data(), RemoteServiceMessageSize, 0);
  } catch (...) {
    return false;
  }
}

void TConfigForm::SignalServices() {
  pf::Screen().SetCursor(pf::crHourGlass);
  // Results are ignored, so a service that does not answer keeps none of the others from being
  // told. SendServiceMessage lets no exception out, and the normal cursor therefore comes back.
  for (uint8_t kind : {0, 1, 3, 4, 2}) SendServiceMessage(kind, SignalServicesMessage, 0, 0);
  pf::Screen().SetCursor(pf::crDefault);
}

// Box item 0 stands for single units, 1 for 1024 and 2 for 1048576. With Write, Value / Factor is
// shown in the largest unit that divides it evenly; otherwise the entry is read, multiplied by its
// unit and Factor and returned, or -1 when it is no valid size. With Write the result is always 0.
int32_t TConfigForm::SizeEdit(pf::TCustomEdit& Edit, pf::TCustomListControl& UnitBox, int32_t Value, bool Write,
                              double Factor) {
  if (Write) {
    // A Factor of 0 makes the quotient infinite or no number, which the test below turns into 0.
    // The step through int64_t is needed because casting a negative double straight to an unsigned
    // type is undefined.
    const double q = std::trunc(static_cast<double>(Value) / Factor);
    // As an unsigned 32-bit number (a negative quotient wraps).
    const uint32_t c = std::isfinite(q) && std::fabs(q) < 4294967296.0
                           ? static_cast<uint32_t>(static_cast<int64_t>(q))
                           : 0;
    int unit;
    uint32_t shown;
    // With Factor 1, 2097152 shows as 2 in item 2, 3072 as 3 in item 1 and 1536 as 1536 in item 0,
    // since it is no multiple of 1024.
    if (c >= 1048576 && c % 1048576 == 0) {
      unit = 2;
      shown = c / 1048576;
    } else if (c != 0 && (c < 1024 || c % 1024 != 0)) {
      unit = 0;
      shown = c;
    } else {
      // What is left is a multiple of 1024 that is no multiple of 1048576, or zero, which shows as
      // 0 in this unit.
      unit = 1;
      shown = c / 1024;
    }
    UnitBox.SetItemIndex(unit);
    const std::string digits = std::to_string(shown);
    Edit.SetText(std::u16string(digits.begin(), digits.end()));
    return 0;
  }
  // Digits, with blanks around them and the box's unit after them; any other text is no size.
  const std::u16string text = Edit.GetText();
  const auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
  size_t first = 0, end = text.size();
  while (first < end && blank(text[first])) ++first;
  while (end > first && blank(text[end - 1])) --end;
  size_t digitsEnd = first;
  while (digitsEnd < end && text[digitsEnd] >= u'0' && text[digitsEnd] <= u'9') ++digitsEnd;
  // An empty field and a signed number such as "-5" end here, because no digit comes first.
  if (digitsEnd == first) return -1;
  const int unit = UnitBox.GetItemIndex();
  size_t typedUnit = digitsEnd;
  while (typedUnit < end && blank(text[typedUnit])) ++typedUnit;
  if (typedUnit < end) {
    // A typed unit is accepted only if it is the chosen item's own text in upper or lower case;
    // another unit is refused and does not change the box. With nothing chosen, no unit is
    // accepted.
    const std::u16string shown = unit >= 0 && unit < UnitBox.ItemCount() ? UnitBox.GetItem(unit) : u"";
    if (end - typedUnit != shown.size()) return -1;
    for (size_t k = 0; k < shown.size(); ++k)
      if (LowerChar(text[typedUnit + k]) != LowerChar(shown[k])) return -1;
  }
  const int64_t multiplier = unit == 2 ? 1048576 : unit == 1 ? 1024 : 1;
  // Far past any size the result holds, and small enough that the unit's multiple does not wrap.
  constexpr int64_t kLargest = INT64_MAX / 1048576;
  int64_t n = 0;
  for (size_t k = first; k < digitsEnd; ++k) {
    n = n * 10 + (text[k] - u'0');
    // Tested after each digit, so that a very long number stops the loop before n * 10 can
    // overflow.
    if (n > kLargest) return -1;
  }
  const double result = std::trunc(static_cast<double>(n * multiplier) * Factor);
  // Written as a negation so that a result that is no number fails as well. The upper bound is the
  // largest int32_t, which makes the cast below defined.
  if (!(result >= 0) || result > 2147483647.0) return -1;
  return static_cast<int32_t>(result);
}

void TConfigForm::SelectAllKeyDown(pf::TObject* Sender, pf::WORD& Key, pf::TShiftState Shift) {
  if (Key != 'A' || (Shift & pf::ssCtrl) == 0) return;
  if (auto* edit = dynamic_cast<pf::TCustomEdit*>(Sender)) edit->SelectAll();
  // A zero key tells the form library that the keystroke has been dealt with.
  Key = 0;
}

// Searches the Count units of Text from From on and returns an index into the whole Text, or -1.
// Length is changed only for a hit. WholeWord has no effect on a regex search.
int32_t TConfigForm::SearchMemo(const std::u16string& Text, const std::u16string& Find, bool Regex, bool MatchCase,
                                bool WholeWord, int32_t From, int32_t Count, int32_t& Length) {
  const auto size = static_cast<int32_t>(Text.size());
  // An empty Find has to stop here, since PlainSearch would match it at any position.
  if (Find.empty() || From < 0 || From > size || Count < 0) return -1;
  // Cuts the range at the end of the text: with 10 units, From 4 and Count 20, last is 10.
  const int32_t last = From + Count > size ? size : From + Count;
  if (Regex) return RegexSearch(Text, Find, MatchCase, From, last, Length);
  const int32_t pos = PlainSearch(Text, Find, MatchCase, WholeWord, From, last);
  if (pos >= 0) Length = static_cast<int32_t>(Find.size());
  return pos;
}

void TConfigForm::FindNotFound(const std::u16string& FindText, pf::HWND BoxOwner) {
  InitConsoleTexts();
  pf::MessageBoxW(BoxOwner, FormatOne(cNoFind, FindText), u"Information", pf::MB_TASKMODAL | pf::MB_ICONINFORMATION);
}

// Selects the next or previous hit seen from the present selection and does not wrap round at the
// ends. A failed search leaves the selection alone and reports it. Request.FindText may begin with
// "regex:" in upper or lower case.
void TConfigForm::FindInMemo(pf::TCustomEdit& Memo, const TFindRequest& Request, pf::HWND BoxOwner) {
  std::u16string find = Request.FindText;
  bool regex = false;
  const size_t prefix = std::char_traits<char16_t>::length(kRegexPrefix);
  if (find.size() >= prefix) {
    bool same = true;
    for (size_t i = 0; i < prefix; ++i) same = same && LowerChar(find[i]) == kRegexPrefix[i];
    if (same) {
      // When nothing follows the prefix, find becomes empty, SearchMemo returns -1 and the text is
      // reported as not found.
      find.erase(0, prefix);
      regex = true;
    }
  }
  const std::u16string text = Memo.GetText();
  const auto size = static_cast<int32_t>(text.size());
  const int32_t selStart = Memo.GetSelStart();
  const int32_t selEnd = selStart + Memo.GetSelLength();
  int32_t hit = -1, hitLength = 0;
  if (Request.Down) {
    // Starts behind the selection, so that repeating the search moves on and does not find the
    // selected hit again.
    hit = SearchMemo(text, find, regex, Request.MatchCase, Request.WholeWord, selEnd, size - selEnd, hitLength);
  } else {
    // The last hit that ends at or before the selection's start.
    int32_t from = 0, length = 0;
    // There is no backward search, so hits are collected from the start of the text and the last
    // one stays. In "ab ab ab" with the third "ab" selected, hits at 0 and 3 fit before index 6,
    // and 3 is taken.
    for (;;) {
      const int32_t pos =
          SearchMemo(text, find, regex, Request.MatchCase, Request.WholeWord, from, selStart - from, length);
      if (pos < 0 || length <= 0) break;
      hit = pos;
      hitLength = length;
      // Going on behind the hit makes every round advance, because a length of 0 has already ended
      // the loop.
      from = pos + length;
    }
  }
  if (hit < 0) {
    // Passes the text as it was typed, so that the message still shows a "regex:" prefix.
    FindNotFound(Request.FindText, BoxOwner);
    return;
  }
  Memo.SetSelStart(hit);
  Memo.SetSelLength(hitLength);
}

// Turns the dialog's option bits into a TFindRequest. The dialog's own window owns the message
// box.
void TConfigForm::FindInMemo(pf::TCustomEdit& Memo, pf::TFindDialog& FindDialog) {
  const pf::TFindOptions options = FindDialog.GetOptions();
  FindInMemo(Memo,
             TFindRequest{FindDialog.GetFindText(), (options & pf::frDown) != 0, (options & pf::frMatchCase) != 0,
                          (options & pf::frWholeWord) != 0},
             FindDialog.Handle());
}

namespace {

// Looks below a node before it compares the node itself, so if a page and its parent share a
// caption, the page below is found. An empty level gives nullptr and ends the recursion.
pf::TTreeNode* FindBelow(pf::TTreeNode* First, const std::u16string& Caption) {
  for (pf::TTreeNode* node = First; node != nullptr; node = node->GetNextSibling()) {
    if (pf::TTreeNode* found = FindBelow(node->GetFirstChild(), Caption)) return found;
    if (node->GetText() == Caption) return node;
  }
  return nullptr;
}

}  // namespace

void TConfigForm::PathFolderAClick(pf::TObject* Sender) {
  auto* sender = dynamic_cast<pf::TControl*>(Sender);
  if (sender == nullptr) return;
  const intptr_t tag = sender->GetTag();
  // The Tag is the index into PathEdits, so it is checked before use; a slot may still be empty.
  if (tag < 0 || tag > 11 || PathEdits[tag] == nullptr) return;
  pf::TCustomEdit& edit = *PathEdits[tag];
  // Placeholders are filled in with today's date, so that the browser starts from a real folder
  // name.
  std::string folder = ExpandDatePlaceholders(NarrowText(edit.GetText()), '"', pf::Now());
  const TFolderBrowser& browse = FolderBrowser();
  // When the user cancels, the edit keeps its text, placeholders included.
  if (!browse || !browse(sender, folder)) return;
  edit.SetText(WideText(NormalizePath(folder, true, false)));
}

pf::TTreeNode* TConfigForm::FindTreeNode(const TShortString& Caption) const {
  return FindBelow(NavTree->Items().GetFirstNode(), WideText(Caption));
}

void TConfigForm::ShowPageNode(pf::TControl& Page, bool Visible) {
  // The page and its tree node are linked by their caption only, which must be the same in both.
  // Without such a node nothing happens.
  if (pf::TTreeNode* node = FindBelow(NavTree->Items().GetFirstNode(), Page.GetCaption())) node->SetHidden(!Visible);
}

// Returns nullptr when the name resolves to no path, the remote file cannot be fetched or no
// factory is set. The form belongs to the caller, which has to delete it.
pf::TForm* TConfigForm::CreateFileEditor(const std::string& FileName, const std::string& Kind, int32_t Option1,
                                         int32_t Option2, int32_t Option3) {
  TShortString path;
  ResolveConfigPath(FileName, "", false, path);
  if (path.empty()) return nullptr;
  TFileEditorRequest request;
  request.Kind = Kind;
  // For a local file Text is just the path. In remote mode it is replaced below by the content,
  // and IsText tells the factory which of the two it has.
  request.Text = path;
  request.Path = path;
  request.Option1 = Option1;
  request.Option2 = Option2;
  request.Option3 = Option3;
  // A nonzero Option3 skips the fetch, and the factory then gets the path even in remote mode.
  if (Option3 == 0 && IsRemote()) {
    pf::Screen().SetCursor(pf::crHourGlass);
    std::string text;
    int32_t status = -1;
    const bool fetched = RemoteGetFile(path, 1, "", text, status);
    pf::Screen().SetCursor(pf::crDefault);
    // A failed exchange opens nothing: saving its empty copy would overwrite the server's file.
    if (!fetched) return nullptr;
    request.Text = text;
    request.IsText = true;
  }
  // Without a main form the request keeps its default size settings.
  if (ConfigForm != nullptr) {
    request.Maximized = ConfigForm->MaximizedEditors;
    request.ExampleHeight = ConfigForm->EditorExampleHeight;
  }
  const TFileEditorFactory& factory = FileEditorFactory();
  return factory ? factory(request) : nullptr;
}

// ---- item selection ---------------------------------------------------------------------

namespace {

// The owner also becomes the parent if it is a window control. An empty Caption leaves the
// control's own caption alone.
template <class T>
T* MakeControl(pf::TComponent* Owner, const std::string& Name, const std::u16string& Caption = u"") {
  auto* c = new T(Owner);
  c->SetName(Name);
  if (!Caption.empty()) c->SetCaption(Caption);
  if (auto* w = dynamic_cast<pf::TWinControl*>(Owner)) c->SetParent(w);
  return c;
}

// Changes A to Z only, so bytes of other characters pass through whatever the locale is.
std::string LowerAscii(std::string S) {
  for (char& c : S)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return S;
}



}  // namespace

TAccountSelectForm::TAccountSelectForm(pf::TComponent* Owner) : TTntForm(Owner) {
  SetName("AccountSelectForm");
  SetCaption(u"Select Item");
  ValueEdit = MakeControl<pf::TTntEdit>(this, "ValueEdit");
  ItemList = MakeControl<pf::TTntListBox>(this, "ItemList");
  TypeBox = MakeControl<pf::TTntComboBox>(this, "TypeBox");
  // Execute picks these items by number: 0 User, 1 Group, 2 Mailing List.
  TypeBox->SetItemsText(u"User\r\nGroup\r\nMailing List\r\n");
  DomainButton = MakeControl<pf::TTntButton>(this, "DomainButton", u"Select &Domain");
  AccountButton = MakeControl<pf::TTntButton>(this, "AccountButton", u"Select &Account");
  OKButton = MakeControl<pf::TTntButton>(this, "OKButton", u"&OK");
  OKButton->SetModalResult(pf::mrOk);
  CancelButton = MakeControl<pf::TTntButton>(this, "CancelButton", u"&Cancel");
  CancelButton->SetModalResult(pf::mrCancel);
}

// Bit 1 of Flags offers domains; bits 2, 4 and 8 offer accounts. Flags of exactly 4 or 8 fix the
// type to groups or mailing lists, while combinations start at User. Result is written only on OK.
bool TAccountSelectForm::Execute(const std::string& Current, const std::string& Previous, std::string& Result,
                                 uint8_t Flags, bool Append) {
  ValueEdit->SetText(WideText(Current));
  MultiSelect = Append;
  DomainButton->SetVisible((Flags & 1) != 0);
  AccountButton->SetVisible((Flags & (2 | 4 | 8)) != 0);
  ItemList->SetVisible(Flags != 1);
  GroupsOnly = (Flags & 4) != 0;
  if (Flags == 4) {
    TypeBox->SetItemIndex(1);
    TypeBox->SetEnabled(false);
  } else if (Flags == 8) {
    TypeBox->SetItemIndex(2);
    TypeBox->SetEnabled(false);
  } else {
    TypeBox->SetItemIndex(0);
    TypeBox->SetEnabled((Flags & (2 | 4)) != 0);
  }
  const bool ok = ShowModal() == pf::mrOk;
  if (ok) {
    std::string chosen = NarrowText(ValueEdit->GetText());
    // With Previous "a;b" and the entry "C", Result becomes "a;b;c": the lower-casing takes in the
    // earlier part as well.
    if (Append && !Previous.empty()) chosen = Previous + ";" + chosen;
    Result = LowerAscii(chosen);
  }
  DomainButton->SetVisible(true);
  AccountButton->SetVisible(true);
  return ok;
}

// ---- database connection ----------------------------------------------------------------

namespace {

// Returns one field more than there are separators and keeps empty ones: "a;;b" gives "a", "" and
// "b", and an empty text gives one empty field.
std::vector<std::string> SplitFields(const std::string& Text, char Sep) {
  std::vector<std::string> fields;
  size_t b = 0;
  for (;;) {
    const size_t e = Text.find(Sep, b);
    fields.push_back(Text.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (e == std::string::npos) break;
    b = e + 1;
  }
  return fields;
}

// Lets SetConnectionString read short strings: a field that is missing counts as empty.
std::string Field(const std::vector<std::string>& Fields, size_t Index) {
  return Index < Fields.size() ? Fields[Index] : std::string();
}

}  // namespace

TODBCForm::TODBCForm(pf::TComponent* Owner) : TTntForm(Owner) {
  SetName("ODBCForm");
  SetCaption(u"Database");
  DatabaseEdit = MakeControl<pf::TTntEdit>(this, "DatabaseEdit");
  UserEdit = MakeControl<pf::TTntEdit>(this, "UserEdit");
  PasswordEdit = MakeControl<pf::TTntEdit>(this, "PasswordEdit");
  ServerEdit = MakeControl<pf::TTntEdit>(this, "ServerEdit");
  SyntaxBox = MakeControl<pf::TTntComboBox>(this, "SyntaxBox");
  // The item's position is the number stored in the connection string, so moving an entry would
  // change the meaning of strings already saved.
  SyntaxBox->SetItemsText(u"Default\r\nMS Access\r\nMS SQL\r\nMySQL\r\nInterBase\r\nOracle\r\nFirebird\r\nSQLite\r\n");
  DriverBox = MakeControl<pf::TTntComboBox>(this, "DriverBox");
  DriverBox->SetItemsText(u"ODBC\r\nMySQL\r\nSQLite\r\nFirebird\r\n");
  BackupDatabaseEdit = MakeControl<pf::TTntEdit>(this, "BackupDatabaseEdit");
  BackupUserEdit = MakeControl<pf::TTntEdit>(this, "BackupUserEdit");
  BackupPasswordEdit = MakeControl<pf::TTntEdit>(this, "BackupPasswordEdit");
  BackupServerEdit = MakeControl<pf::TTntEdit>(this, "BackupServerEdit");
}

void TODBCForm::GetConnectionString(std::string& Text) {
  const std::string syntax = std::to_string(SyntaxBox->GetItemIndex());
  // Drivers are stored from 1 on: MySQL is item 1 and is written as 2. SetConnectionString takes
  // the 1 off again.
  const std::string driver = std::to_string(DriverBox->GetItemIndex() + 1);
  Text = NarrowText(DatabaseEdit->GetText()) + ";" + NarrowText(UserEdit->GetText()) + ";" +
         NarrowText(PasswordEdit->GetText()) + ";" + NarrowText(ServerEdit->GetText()) + ";" + syntax + ";" + driver;
  const std::string backup = NarrowText(BackupDatabaseEdit->GetText());
  // The backup's database name decides whether there is a backup part at all. It uses "|" in place
  // of ";" and repeats the main syntax and driver, as in "db;u;p;s;3;2|bdb|bu|bp|bs|3|2".
  if (backup.empty()) return;
  Text += "|" + backup + "|" + NarrowText(BackupUserEdit->GetText()) + "|" + NarrowText(BackupPasswordEdit->GetText()) +
          "|" + NarrowText(BackupServerEdit->GetText()) + "|" + syntax + "|" + driver;
}

void TODBCForm::SetConnectionString(const std::string& Text, const std::string& AExtra) {
  Extra = AExtra;
  const size_t bar = Text.find('|');
  // Without a bar the position is npos, and substr then takes the whole text as the main part.
  const std::string primary = Text.substr(0, bar);
  std::string rest = bar == std::string::npos ? std::string() : Text.substr(bar + 1);
  const std::vector<std::string> p = SplitFields(primary, ';');
  DatabaseEdit->SetText(WideText(Field(p, 0)));
  UserEdit->SetText(WideText(Field(p, 1)));
  PasswordEdit->SetText(WideText(Field(p, 2)));
  ServerEdit->SetText(WideText(Field(p, 3)));
  const std::string syntax = Field(p, 4);
  // A string without a syntax field falls back to the syntax of the server's settings.
  SyntaxBox->SetItemIndex(syntax.empty() ? ServerConfig.DatabaseSyntax : TextToNum(syntax));
  const int32_t driver = TextToNum(Field(p, 5)) - 1;
  // A number outside the list selects the first driver, ODBC.
  DriverBox->SetItemIndex(driver >= 0 && driver < DriverBox->ItemCount() ? driver : 0);
  // Bars become semicolons so that one split handles the backup part. Its syntax and driver fields
  // are not read, as the form has a single box of each for both connections.
  for (char& c : rest)
    if (c == '|') c = ';';
  const std::vector<std::string> b = SplitFields(rest, ';');
  BackupDatabaseEdit->SetText(WideText(Field(b, 0)));
  BackupUserEdit->SetText(WideText(Field(b, 1)));
  BackupPasswordEdit->SetText(WideText(Field(b, 2)));
  BackupServerEdit->SetText(WideText(Field(b, 3)));
}

// ---- start-up ---------------------------------------------------------------------------

void InitConfigMain() {
  InitEditForm();
  // The hooks look at ConfigForm when they are called, not now. They can therefore be installed
  // before the form exists, and they do nothing or answer False when it is gone.
  TConsoleHooks& h = ConsoleHooks();
  h.Present = [] { return ConfigForm != nullptr; };
  h.RemoteMode = [] { return IsRemote(); };
  h.ListFileViewClick = [](pf::TObject* Sender) {
    if (ConfigForm != nullptr) ConfigForm->ListFileViewClick(Sender);
  };
  h.ReadAccount = [](const TShortString& Address, TAccountRecord& Account) {
    return TConfigForm::ReadAccount(Address, Account);
  };
  h.SizeEdit = [](pf::TCustomEdit& Edit, pf::TCustomListControl& UnitBox, int32_t Value, bool Write, double Factor) {
    return TConfigForm::SizeEdit(Edit, UnitBox, Value, Write, Factor);
  };
  h.CreateFileEditor = [](const std::string& FileName, const std::string& Kind, int32_t Option1, int32_t Option2,
                          int32_t Option3) {
    return TConfigForm::CreateFileEditor(FileName, Kind, Option1, Option2, Option3);
  };
  h.SignalServices = [] { TConfigForm::SignalServices(); };
  h.RemoteGetFile = [](const TShortString& FileName, std::string& Text, int32_t& Status) {
    return RemoteGetFile(FileName, 1, "", Text, Status);
  };
  h.RemotePutFile = [](const TShortString& FileName, const std::string& Content) {
    return RemotePutFile(FileName, Content, true, true);
  };
  h.BrowseFolder = [](pf::TControl* Sender, std::string& Folder) {
    return FolderBrowser() && FolderBrowser()(Sender, Folder);
  };
  h.PathFolderClick = [](pf::TObject* Sender, pf::TCustomEdit& Edit) {
    if (!ConfigForm) return;
    auto* component = dynamic_cast<pf::TComponent*>(Sender);
    const intptr_t tag = component ? component->GetTag() : -1;
    if (tag < 0 || tag >= 12) return;
    // Puts the caller's edit into the slot of the sender's Tag, because PathFolderAClick finds its
    // edit there. Both use the same range, 0 to 11.
    ConfigForm->PathEdits[tag] = &Edit;
    ConfigForm->PathFolderAClick(Sender);
  };
}

void DoneConfigMain() {
  // Empty hooks take the place of the installed ones, so that no caller reaches this unit any
  // more.
  ConsoleHooks() = TConsoleHooks{};
  FileEditorFactory() = nullptr;
}

// ---- the file buttons ---------------------------------------------------------------------
namespace {

// faEditReload and faShowOnly open the same editor as faEdit: the first sets ReloadConfigOnSave,
// the second makes the text read-only.
enum TFileAction { faEdit, faEditReload, faBypass, faRules, faShowOnly, faHeaderFooter, faDomainRights, faNameValue };

struct TFileTag {
  int32_t Tag;
  const char* File;  // in the configuration folder
  TFileAction Action;
  // The name of the example text handed to the editor as its Kind; empty for none.
  const char* Example;
  int32_t Kind;  // the rule-file kind of the rules list
};

// Reached only for Tags without a case in ListFileViewClick, so a row for a Tag that has one would
// have no effect. Several Tags may share a file, as 13 and 45 do.
constexpr TFileTag kFileTags[] = {
    {3, "passexpirationmessage.dat", faEdit, "", 0},  {5, "externalbypass.dat", faBypass, "", 0},
    {6, "greylist.dat", faBypass, "", 0},             {8, "smsrules.dat", faRules, "", -1},
    {9, "interval.dat", faEditReload, "", 0},         {10, "filter.dat", faRules, "", 24},
    {11, "messages.dat", faEdit, "messages.dat", 0},  {12, "headerconvert.dat", faEdit, "headerconvert.dat", 0},
    {13, "diskquot.dat", faEdit, "diskquot.dat", 0},  {45, "diskquot.dat", faEdit, "diskquot.dat", 0},
    {14, "rbl.dat", faEdit, "rbl.dat", 0},            {15, "tags.dat", faHeaderFooter, "", 0},
    {16, "policy.txt", faEditReload, "policy.txt", 0}, {17, "relay.dat", faEditReload, "relay.dat", 0},
    {18, "diskspace.dat", faEditReload, "diskspace.dat", 0}, {20, "redirect.dat", faEditReload, "redirect.dat", 0},
    {21, "demand.dat", faEdit, "", 0},                {24, "gabypass.dat", faBypass, "", 0},
    {25, "cfbypass.dat", faBypass, "", 0},            {26, "rblbypass.dat", faBypass, "", 0},
    {27, "dabypass.dat", faBypass, "", 0},            {29, "staticfilters.dat", faEditReload, "staticfilters.dat", 0},
    {30, "tarpitbypass.dat", faBypass, "", 0},        {33, "servertitle.dat", faEditReload, "servertitle.dat", 0},
    {34, "staticbypass.dat", faBypass, "", 0},        {36, "heloehlo.dat", faEditReload, "heloehlo.dat", 0},
    {39, "daytimeservers.dat", faEditReload, "daytimeservers.dat", 0}, {42, "policy.dat", faEditReload, "policy.dat", 0},
    {43, "domainshield.dat", faEdit, "", 0},          {44, "cert.dat", faEditReload, "cert.dat", 0},
    {46, "strings.dat", faEditReload, "strings.dat", 0}, {48, "ldapbypass.dat", faBypass, "", 0},
    {49, "smtpwaitbypass.dat", faBypass, "", 0},      {50, "vrfybypass.dat", faBypass, "", 0},
    {51, "groups.dat", faEdit, "", 0},                {53, "domain.dat", faDomainRights, "", 0},
    {55, "bind.dat", faEditReload, "bind.dat", 0},    {56, "tunnel.dat", faEditReload, "tunnel.dat", 0},
    {58, "rdnsbypass.dat", faBypass, "", 0},          {59, "mxbypass.dat", faBypass, "", 0},
    {61, "iplogin.dat", faEditReload, "iplogin.dat", 0}, {66, "srsbypass.dat", faBypass, "", 0},
    {68, "rejectlocalbypass.dat", faBypass, "", 0},   {69, "uabypass.dat", faBypass, "", 0},
    {70, "subdomains.dat", faEdit, "", 0},            {71, "heloehlobypass.dat", faBypass, "", 0},
    {75, "virusbypass.dat", faBypass, "", 0},         {76, "virusmsgadminbypass.txt", faBypass, "", 0},
    {77, "virusmsgrecipientbypass.txt", faBypass, "", 0}, {78, "virusmsgsenderbypass.txt", faBypass, "", 0},
    {79, "sipsecbypass.dat", faBypass, "", 0},        {80, "smtpauthbypass.dat", faBypass, "", 0},
    {85, "smtplimitsexceptions.dat", faNameValue, "", 0},
};

// An empty folder stays empty, so that joining a file name to it gives a relative name and not one
// at the root.
std::string WithSlash(std::string Folder) {
  if (!Folder.empty() && Folder.back() != '/') Folder += '/';
  return Folder;
}

}  // namespace

// Works in two steps: the Tag gives file, action, example and kind, then the action picks the
// editor. Cases that use Edited need its fields filled in for the current account, domain or list
// before the click.
void TConfigForm::ListFileViewClick(pf::TObject* Sender) {
  auto* component = dynamic_cast<pf::TComponent*>(Sender);
  if (component == nullptr) return;
  const int32_t tag = static_cast<int32_t>(component->GetTag());
  const std::string config = WithSlash(ConfigPath);
  // Until a spam folder has been entered, the one below the installation folder is used.
  const std::string spam = Edited.SpamFolder.empty() ? WithSlash(AppFolder) + "spam/" : WithSlash(Edited.SpamFolder);
  std::string file;
  TFileAction action = faEdit;
  std::string example;
  int32_t kind = 0;
  switch (tag) {
    case 1: {
      // A list without a member file gets one named after its first alias: alias "news" gives
      // ListDomain + "/news.txt". The name is stored in Edited, so later clicks use the same file.
      if (Edited.ListMemberFile.empty() && !Edited.ListAliases.empty()) {
        std::string first;
        GetListItem(Edited.ListAliases, 0, first);
        Edited.ListMemberFile = Edited.ListDomain + "/" + first + ".txt";
      }
      file = Edited.ListMemberFile;
      example = "listfile.dat";
      break;
    }
    case 2: case 4: case 7: case 22: case 40: case 41: file = Edited.EditField; break;
    case 19: file = Edited.AccountRulesFile; action = faRules; break;
    case 23: file = WithSlash(Edited.MailboxFolder) + "norespond.dat"; break;
    case 28: file = WithSlash(Edited.DomainFolder) + "filter.dat"; action = faRules; kind = 27; break;
    case 31: file = WithSlash(AppFolder) + "ldap/slapd.conf"; break;
    case 32: file = config + Edited.EditedName + ".hdr"; break;
    case 37: file = config + Edited.EditedName + ".dom"; break;
    case 38: file = config + Edited.EditedName + ".rt"; break;
    case 35: file = Edited.AccountField; break;
    case 52: file = spam + "spambypass.dat"; action = faBypass; break;
    case 54: file = WithSlash(Edited.MailboxFolder) + "spamadmin.dat"; break;
    case 60: file = spam + "spamqueue.dat"; example = "spamqueue.dat"; break;
    case 62: file = WithSlash(AppFolder) + "doc/readme.txt"; action = faShowOnly; break;
    case 63: file = WithSlash(AppFolder) + "doc/releasenotes.txt"; action = faShowOnly; break;
    case 65: file = WithSlash(AppFolder) + "examples/formalsyntax.dat"; action = faShowOnly; break;
    default: {
      const TFileTag* found = nullptr;
      for (const TFileTag& t : kFileTags)
        if (t.Tag == tag) found = &t;
      // A Tag that neither the cases nor the table know opens nothing.
      if (found == nullptr) return;
      file = config + found->File;
      action = found->Action;
      example = found->Example;
      kind = found->Kind;
    }
  }
  const bool remote = IsRemote();
  // For each action a function set in Openers comes first, and the built-in form is used only
  // without one.
  switch (action) {
    case faEdit:
    case faEditReload:
    case faShowOnly:
      if (Openers.Edit) {
        Openers.Edit(file, example, action == faEditReload, action == faShowOnly);
      } else if (pf::TForm* form = CreateFileEditor(file, example, 0, 0, 0)) {
        // Takes over the form that CreateFileEditor returned, so that it is deleted after the
        // dialog closes, also when an exception is thrown.
        std::unique_ptr<pf::TForm> editor(form);
        // The factory may return another kind of form, and these two settings exist only on
        // TTntEditForm. They must be made before ShowModal, which returns only when the user has
        // finished.
        if (auto* edit = dynamic_cast<TTntEditForm*>(form)) {
          edit->ReloadConfigOnSave = action == faEditReload;
          edit->TextMemo->SetReadOnly(action == faShowOnly);
        }
        editor->ShowModal();
      }
      break;
    case faBypass:
      if (Openers.Bypass) {
        Openers.Bypass(file);
      } else {
        // Has no owner and lives on the stack, so leaving the block destroys it.
        TBypassForm form(nullptr);
        form.Execute(file, "bypass.dat");
      }
      break;
    case faRules:
      // BWForm and HeaderFooterForm are shared forms that are not made here; as long as they are
      // nil, the click has no effect.
      if (Openers.Rules)
        Openers.Rules(file, kind);
      else if (BWForm != nullptr)
        BWForm->Open(file, kind, nullptr);
      break;
    case faHeaderFooter:
      if (Openers.HeaderFooter)
        Openers.HeaderFooter(file);
      else if (HeaderFooterForm != nullptr)
        HeaderFooterForm->EditFile(file);
      break;
    case faDomainRights:
      if (Openers.DomainRights)
        Openers.DomainRights(file, remote);
      else if (DomainRightsDialog())
        DomainRightsDialog()(file, "", remote);
      break;
    case faNameValue:
      if (Openers.NameValue) {
        Openers.NameValue(file);
      } else {
        TNameValueForm form(nullptr);
        // The label's caption goes along to tell the user how the entries are written.
        form.Execute(file, ExceptionsLabel->GetCaption());
      }
      break;
  }
}

}  // namespace qz
