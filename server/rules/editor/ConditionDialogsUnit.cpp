/*
 * Modal dialogs that each edit one condition of a rule in a TContentFilterCondition that the
 * caller owns. EditCondition copies the record into the controls, runs ShowModal and copies the
 * controls back only after mrOk, so a cancelled dialog leaves the record as it was. The size and
 * time dialogs also check their edits while closing and stay open when one does not read. The
 * kinds reuse the same few fields: Case is a bit mask, MessageSize holds a size, a score or a bit
 * mask, and Contain holds text. Browse buttons work through hooks and do nothing when the hook is
 * not set.
 */
#include "server/rules/editor/ConditionDialogsUnit.h"

#include <cmath>
#include <cstring>

#include "base/NumberUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "platform/win/CodePage.h"
#include "server/core/AddressListUnit.h"
#include "server/rules/BWUnit.h"
#include "server/rules/ConsoleTextUnit.h"
#include "server/rules/editor/ConsoleHooksUnit.h"
#include "server/rules/editor/DialogParts.h"

namespace qz {

using namespace platform;

// Each pointer is set at the end of its form's constructor. The destructor clears it only while it
// still points to that form, so destroying an older instance does not drop a newer one.
TContentHeader* ContentHeader = nullptr;
TContentSize* ContentSize = nullptr;
TSenderRecipientForm* SenderRecipientForm = nullptr;
TRFC822ViolationForm* RFC822ViolationForm = nullptr;
TContentAVForm* ContentAVForm = nullptr;
TContentTimeForm* ContentTimeForm = nullptr;
TContentBool* ContentBool = nullptr;

// ---- String Condition ------------------------------------------------------------------------------
namespace {
// These are item indexes of ContainListBox. The item text set in the constructor, the rows of
// kFunctionCodes and the results of FunctionOfCode share this order, so a new or moved function
// has to change in all three.
constexpr int kListFunction = 0;
constexpr int kFileFunction = 6;
// The codes of each function of the list, without and with NOT.
constexpr uint8_t kFunctionCodes[7][2] = {{8, 9}, {4, 5}, {10, 11}, {2, 6}, {3, 7}, {0, 1}, {12, 13}};
}  // namespace

TContentHeader::TContentHeader(TComponent* Owner) : TRuleDialog(Owner, "ContentHeader", u"String Condition") {
  ConditionGroup = MakePart<TTntGroupBox>(this, "ConditionGroup", this, u"Condition");
  FuncLabel = MakePart<TTntLabel>(this, "FuncLabel", ConditionGroup, u"Function:");
  ContainListBox = MakePart<TTntComboBox>(this, "ContainListBox", ConditionGroup);
  ContainListBox->SetStyle(csDropDownList);
  ContainListBox->SetItemsText(
      u"Contains list of strings (semi-colon separated)\r\nContains string\r\nRegex\r\nStarts with string\r\n"
      u"Ends with string\r\nIs string\r\nContains list from file or pattern");
  ContainListBox->SetItemIndex(kListFunction);
  NotBox = MakePart<TTntCheckBox>(this, "NotBox", ConditionGroup, u"NOT");
  TextEdit = MakePart<TTntLabel>(this, "TextEdit", ConditionGroup, u"String:");
  ContainEdit = MakePart<TTntEdit>(this, "ContainEdit", ConditionGroup);
  // The same limit applies to the member edit of the sender and recipient dialog.
  ContainEdit->SetMaxLength(kValueLimit);
  SelectButton = MakePart<TTntButton>(this, "SelectButton", ConditionGroup, u"...");
  SelectButton->OnClick = [this](TObject* Sender) { SelectButtonClick(Sender); };
  CaseSensitive = MakePart<TTntCheckBox>(this, "CaseSensitive", ConditionGroup, u"Match case");
  WholeWord = MakePart<TTntCheckBox>(this, "WholeWord", ConditionGroup, u"Match whole word only");
  IgnoreXML = MakePart<TTntCheckBox>(this, "IgnoreXML", ConditionGroup, u"Parse XML");
  // Hidden by default; EditCondition shows it for two header types only and hides it again
  // afterwards.
  IgnoreXML->SetVisible(false);
  OnShow = [this](TObject* Sender) { FormShow(Sender); };
  NotifyLoaded(*this);
  ContentHeader = this;
}

TContentHeader::~TContentHeader() {
  if (ContentHeader == this) ContentHeader = nullptr;
}

// The inverse of kFunctionCodes without the NOT part: both codes of a row give the same index, so
// 2 and 6 both give 3. Codes 8 and 9 have no case of their own and reach the list function through
// the default, as does an unknown code, which is then stored as 8 or 9 after OK.
int TContentHeader::FunctionOfCode(uint8_t ContainType) {
  switch (ContainType) {
    case 0:
    case 1:
      return 5;
    case 2:
    case 6:
      return 3;
    case 3:
    case 7:
      return 4;
    case 4:
    case 5:
      return 1;
    case 10:
    case 11:
      return 2;
    case 12:
    case 13:
      return 6;
    default:
      return kListFunction;
  }
}

// An index outside the table, such as the -1 of a list without a selection, is turned into the
// list function before the lookup. Example: function 4 with NOT gives 7, without it 3.
uint8_t TContentHeader::CodeOfFunction(int Function, bool Negated) {
  if (Function < 0 || Function > 6) Function = kListFunction;
  return kFunctionCodes[Function][Negated ? 1 : 0];
}

// The single ContainType code feeds two controls, the NOT box and the function list, and
// StoreStringCondition joins them again. Case is split into bit 1 for match case, 2 for XML and 4
// for whole word, so 5 checks match case and whole word.
void TContentHeader::TransferStringCondition(const TContentFilterCondition& Condition) {
  LoadText(*ContainEdit, Condition.Contain, vcUtf8);
  CaseSensitive->SetChecked((Condition.Case & 1) != 0);
  IgnoreXML->SetChecked((Condition.Case & 2) != 0);
  WholeWord->SetChecked((Condition.Case & 4) != 0);
  NotBox->SetChecked(IsNegativeComparison(Condition.ContainType));
  ContainListBox->SetItemIndex(FunctionOfCode(Condition.ContainType));
}

// Case is rebuilt from the three boxes alone, so any higher bit it had is cleared. The XML box
// counts even while hidden, which keeps a loaded bit 2 for header types that do not show the box.
void TContentHeader::StoreStringCondition(TContentFilterCondition& Condition, bool RulesMode) const {
  Condition.Case = static_cast<uint8_t>((CaseSensitive->GetChecked() ? 1 : 0) | (IgnoreXML->GetChecked() ? 2 : 0) |
                                        (WholeWord->GetChecked() ? 4 : 0));
  Condition.Contain = StoredText(*ContainEdit, vcUtf8, RulesMode);
  Condition.ContainType = CodeOfFunction(ContainListBox->GetItemIndex(), NotBox->GetChecked());
}

bool TContentHeader::EditCondition(TContentFilterCondition& Condition, bool RulesMode) {
  TransferStringCondition(Condition);
  // Must precede ShowModal, since the form is reused and the box would otherwise keep the hidden
  // state left by the constructor or the last call.
  IgnoreXML->SetVisible(Condition.HeaderType == 6 || Condition.HeaderType == 13);
  const bool ok = ShowModal() == mrOk;
  IgnoreXML->SetVisible(false);
  if (ok) StoreStringCondition(Condition, RulesMode);
  return ok;
}

void TContentHeader::FormShow(TObject*) {
  const TConsoleHooks& h = ConsoleHooks();
  // One hook is enough to enable the button, while the click uses the hook that fits the chosen
  // function. With just one of them set, a click for the other kind of function changes nothing.
  SelectButton->SetEnabled(ConsolePresent() && (h.OpenFile || h.SelectItem));
  FocusEdit(*ContainEdit);
}

void TContentHeader::SelectButtonClick(TObject*) {
  if (!ConsolePresent()) return;
  const TConsoleHooks& h = ConsoleHooks();
  // The function chosen at the moment of the click decides what is picked: a file name for the
  // file function, an item from the console's selection for the others.
  if (ContainListBox->GetItemIndex() == kFileFunction) {
    std::string fileName;
    if (h.OpenFile && h.OpenFile(fileName)) ContainEdit->SetText(Utf8ToWide(fileName));
    return;
  }
  std::string result;
  // The present text is handed over with the request; a missing hook or a False result leaves the
  // edit untouched.
  if (!h.SelectItem || !h.SelectItem("", WideToUtf8(ContainEdit->GetText()), result, 3, true)) return;
  std::string name;
  // The edit gets the name that StripListBrackets yields, not the raw result of the selection.
  StripListBrackets(result, name);
  ContainEdit->SetText(Utf8ToWide(name));
}

// ---- Message Size ----------------------------------------------------------------------------------
bool ScoreToHundredths(const std::string& Text, int32_t& Hundredths) {
  // The decimal digits of the number as typed, read exactly: sign, integer
  // digits, fraction digits and an exponent, as TextToFloatAny takes them.
  size_t i = 0;
  // The number is scaled by moving its decimal point through a string of digits, not by
  // multiplying a double, which would spoil halves. Example: "1.005" gives the digits 1005 with
  // the point at 1; two more places put the cut at 3, so the whole part is 100 and the dropped 5
  // makes it 101. As a double, 1.005 * 100 falls just below 100.5 and would round to 100.
  bool negative = false;
  // The separator is the first "." or, in a text without one, the first ",".
  const char separator = Text.find('.') != std::string::npos ? '.' : ',';
  if (i < Text.size() && Text[i] == '-') {
    negative = true;
    ++i;
  }
  std::string digits;
  int32_t pointAt = -1;
  bool any = false;
  for (; i < Text.size(); ++i) {
    const char c = Text[i];
    if (c >= '0' && c <= '9') {
      digits += c;
      any = true;
    } else if (c == separator && pointAt < 0) {
      // The point is kept as a count of the digits before it, since the separator itself is not
      // stored. A second separator ends the number, so "1.2.3" reads as 1.2.
      pointAt = static_cast<int32_t>(digits.size());
    } else {
      // Anything after the number is ignored and is not an error. A text that starts with another
      // character, a blank or a plus for example, has no digits and reads as 0.
      break;
    }
  }
  // Without a separator the point stands after the last digit: "12" has it at 2.
  if (pointAt < 0) pointAt = static_cast<int32_t>(digits.size());
  int64_t exponent = 0;
  if (any && i < Text.size() && (Text[i] == 'e' || Text[i] == 'E')) {
    size_t j = i + 1;
    bool expNegative = false;
    // The sign is skipped here, but the exponent counts only if a digit follows; "5e" and "5e-"
    // both read as 5.
    if (j < Text.size() && (Text[j] == '-' || Text[j] == '+')) expNegative = Text[j++] == '-';
    int64_t e = 0;
    bool expDigits = false;
    for (; j < Text.size() && Text[j] >= '0' && Text[j] <= '9'; ++j) {
      expDigits = true;
      // Further digits are still consumed but no longer added once the exponent reaches 100000. It
      // therefore stays below 1000000 and cannot overflow, and it is already far beyond any useful
      // value.
      if (e < 100000) e = e * 10 + (Text[j] - '0');
    }
    if (expDigits) exponent = expNegative ? -e : e;
  }
  // A text without digits, the empty one included, is a valid zero; only a number out of range
  // makes the function fail.
  if (!any) {
    Hundredths = 0;
    return true;
  }
  // The value is 0.digits... shifted: the integer part of value * 100 ends
  // at position pointAt + exponent + 2 of the digits.
  const int64_t cut = pointAt + exponent + 2;
  // Leading zeros are left out of the length check below, so a small number written with many
  // zeros is not refused. All zeros end here, whatever the exponent.
  const size_t firstNonZero = digits.find_first_not_of('0');
  if (firstNonZero == std::string::npos) {
    Hundredths = 0;
    return true;
  }
  // The difference is the number of significant digits in the result. Twelve fit easily into 64
  // bits, and the limit also keeps a huge exponent from running the loop below for long.
  if (cut - static_cast<int64_t>(firstNonZero) > 12) return false;  // far past the 32-bit range
  int64_t whole = 0;
  // Positions past the last digit count as zeros: "12" has its cut at 4 and gives 1200. With a cut
  // of zero or less the loop does not run; "5e-3" has its cut at 0, so whole stays 0 and the
  // dropped 5 rounds it up to 1.
  for (int64_t k = 0; k < cut; ++k)
    whole = whole * 10 + (k < static_cast<int64_t>(digits.size()) ? digits[static_cast<size_t>(k)] - '0' : 0);
  // The first digit dropped decides the rounding (half away from zero).
  if (cut >= 0 && cut < static_cast<int64_t>(digits.size()) && digits[static_cast<size_t>(cut)] >= '5') ++whole;
  // The sign comes after the rounding, which worked on the magnitude; this is what takes "-1.005"
  // to -101.
  if (negative) whole = -whole;
  // Checked after rounding, because that can carry the value over the limit. The largest score
  // that fits is 21474836.47. On failure Hundredths is left unset.
  if (whole > INT32_MAX || whole < INT32_MIN) return false;
  Hundredths = static_cast<int32_t>(whole);
  return true;
}

std::string HundredthsToText(int32_t Hundredths) {
  // Widened to 64 bits first, because the smallest 32-bit value has no positive counterpart in 32
  // bits.
  const int64_t value = Hundredths;
  const int64_t magnitude = value < 0 ? -value : value;
  std::string text = std::to_string(magnitude / 100) + ".";
  const int64_t cents = magnitude % 100;
  // Cents need two places: 105 becomes "1.05", not "1.5".
  if (cents < 10) text += '0';
  text += std::to_string(cents);
  // The sign is added from the value itself, since the whole part loses it for small scores: -5
  // has a whole part of 0 and must give "-0.05".
  return value < 0 ? "-" + text : text;
}

TContentSize::TContentSize(TComponent* Owner) : TRuleDialog(Owner, "ContentSize", u"Message Size") {
  SizeLabel = MakePart<TTntLabel>(this, "SizeLabel", this, u"Message size:");
  MessageSizeSmallerBox = MakePart<TTntComboBox>(this, "MessageSizeSmallerBox", this);
  MessageSizeSmallerBox->SetStyle(csDropDownList);
  MessageSizeSmallerBox->SetItemsText(u"Lower\r\nGreater");
  ThanLabel = MakePart<TTntLabel>(this, "ThanLabel", this, u"than");
  MessageSizeEdit = MakePart<TTntEdit>(this, "MessageSizeEdit", this);
  // The point is among the keys because this edit also takes scores such as 5.25.
  FilterKeys(*MessageSizeEdit, "0123456789.");
  MessageSizeEditUnits = MakePart<TTntComboBox>(this, "MessageSizeEditUnits", this);
  MessageSizeEditUnits->SetStyle(csDropDownList);
  MessageSizeEditUnits->SetItemsText(u"kB\r\nMB\r\nGB");
  OnShow = [this](TObject* Sender) { FormShow(Sender); };
  OnClose = [this](TObject* Sender, TCloseAction& Action) { FormClose(Sender, Action); };
  NotifyLoaded(*this);
  ContentSize = this;
}

TContentSize::~TContentSize() {
  if (ContentSize == this) ContentSize = nullptr;
}

// Condition.Expression selects how the number is shown: 8 as a plain integer, 9 as hundredths, any
// other as a size with a unit through the SizeEdit hook. The choice is remembered, and
// StoreCondition reads the text by it, so a load has to come before every store.
void TContentSize::LoadCondition(const TContentFilterCondition& Condition) {
  FExpression = Condition.Expression;
  FLoadedSize = Condition.MessageSize;
  MessageSizeSmallerBox->SetItemIndex(Condition.MessageSizeSmaller ? 0 : 1);
  if (FExpression == 8) {
    MessageSizeEdit->SetText(AnsiToWide(std::to_string(Condition.MessageSize)));
  } else if (FExpression == 9) {
    MessageSizeEdit->SetText(AnsiToWide(HundredthsToText(Condition.MessageSize)));
  } else {
    const TConsoleHooks& h = ConsoleHooks();
    if (h.SizeEdit) h.SizeEdit(*MessageSizeEdit, *MessageSizeEditUnits, Condition.MessageSize, true, 1024);
  }
  // Taken after the edit is filled, so that StoreCondition can tell an untouched size from a
  // changed one. Reading the rounded text back would otherwise alter a size that the user never
  // edited.
  FLoadedText = MessageSizeEdit->GetText();
  FLoadedUnit = MessageSizeEditUnits->GetItemIndex();
}

// The number is read completely before Condition is touched, so a False result leaves the record
// unchanged. FormClose relies on this function as its check and passes a scratch record.
bool TContentSize::StoreCondition(TContentFilterCondition& Condition) const {
  const std::string text = WideToAnsi(MessageSizeEdit->GetText());
  int32_t size = 0;
  if (FExpression == 8) {
    size = TextToNum(text);
  } else if (FExpression == 9) {
    if (!ScoreToHundredths(text, size)) return false;
  } else if (MessageSizeEdit->GetText() == FLoadedText && MessageSizeEditUnits->GetItemIndex() == FLoadedUnit) {
    // The number and unit as shown stand for the size loaded (1536 bytes show as "1" kB).
    size = FLoadedSize;
  } else {
    const TConsoleHooks& h = ConsoleHooks();
    // -1 stands for a number that does not read, and a missing hook is treated the same way.
    size = h.SizeEdit ? h.SizeEdit(*MessageSizeEdit, *MessageSizeEditUnits, 0, false, 1024) : -1;
    if (size == -1) return false;
  }
  Condition.MessageSize = size;
  Condition.MessageSizeSmaller = MessageSizeSmallerBox->GetItemIndex() == 0;
  return true;
}

// Expressions 8 and 9 borrow this dialog with another caption and label and without the unit list.
// The form is reused, so the original look is saved first and put back on every way out, an
// exception included; otherwise the next size condition would show the wrong words.
bool TContentSize::EditCondition(TContentFilterCondition& Condition) {
  const std::u16string caption = GetCaption();
  const std::u16string label = SizeLabel->GetCaption();
  if (Condition.Expression == 8 || Condition.Expression == 9) {
    SetCaption(Condition.Expression == 8 ? ProbCaption : HitsCaption);
    SizeLabel->SetCaption(Condition.Expression == 8 ? ProbLabel : HitsLabel);
    MessageSizeEditUnits->SetVisible(false);
  }
  LoadCondition(Condition);
  int result = mrCancel;
  try {
    result = ShowModal();
  } catch (...) {
    SetCaption(caption);
    SizeLabel->SetCaption(label);
    MessageSizeEditUnits->SetVisible(true);
    throw;
  }
  SetCaption(caption);
  SizeLabel->SetCaption(label);
  MessageSizeEditUnits->SetVisible(true);
  if (result != mrOk) return false;
  // The result can be ignored: FormClose let the dialog end with mrOk only after the same
  // conversion had succeeded.
  StoreCondition(Condition);
  return true;
}

void TContentSize::FormShow(TObject*) {
  if (MessageSizeSmallerBox->CanFocus()) MessageSizeSmallerBox->SetFocus();
}

void TContentSize::FormClose(TObject*, TCloseAction& Action) {
  // Cancel is not checked, so a bad number never prevents leaving the dialog.
  if (GetModalResult() != mrOk) return;
  TContentFilterCondition probe;
  if (StoreCondition(probe)) return;
  // caNone keeps the dialog open, with the focus back in the edit to correct.
  Action = caNone;
  FocusEdit(*MessageSizeEdit);
}

// ---- Sender / Recipient ----------------------------------------------------------------------------
TSenderRecipientForm::TSenderRecipientForm(TComponent* Owner)
    : TRuleDialog(Owner, "SenderRecipientForm", u"Sender / Recipient") {
  SenderRecipientGroup = MakePart<TTntGroupBox>(this, "SenderRecipientGroup", this, u"Sender / Recipient");
  // Radio buttons exclude one another within their parent, so the three choices need a panel each;
  // in a shared parent, checking Remote would uncheck Sender.
  auto* directionPanel = MakePart<TTntPanel>(this, "DirectionPanel", SenderRecipientGroup);
  Sender = MakePart<TTntRadioButton>(this, "Sender", directionPanel, u"Sender");
  Recipient = MakePart<TTntRadioButton>(this, "Recipient", directionPanel, u"Recipient");
  auto* placePanel = MakePart<TTntPanel>(this, "PlacePanel", SenderRecipientGroup);
  Local = MakePart<TTntRadioButton>(this, "Local", placePanel, u"Local");
  Remote = MakePart<TTntRadioButton>(this, "Remote", placePanel, u"Remote");
  AccountPanel = MakePart<TTntPanel>(this, "AccountPanel", SenderRecipientGroup);
  MemberLabel = MakePart<TTntLabel>(this, "MemberLabel", AccountPanel, u"Member of:");
  None = MakePart<TTntRadioButton>(this, "None", AccountPanel, u"Ignore");
  Exists = MakePart<TTntRadioButton>(this, "Exists", AccountPanel, u"Account exists");
  NotExists = MakePart<TTntRadioButton>(this, "NotExists", AccountPanel, u"Account does not exist");
  MemberEdit = MakePart<TTntEdit>(this, "MemberEdit", AccountPanel);
  MemberEdit->SetMaxLength(kValueLimit);
  SelectButton = MakePart<TTntButton>(this, "SelectButton", AccountPanel, u"...");
  Sender->SetChecked(true);
  Local->SetChecked(true);
  None->SetChecked(true);
  // One handler serves all seven, because RadioClick works out the enabled state from the radios
  // and not from the one clicked.
  for (TTntRadioButton* radio : {Sender, Recipient, Local, Remote, None, Exists, NotExists})
    radio->OnClick = [this](TObject* S) { RadioClick(S); };
  SelectButton->OnClick = [this](TObject* S) { SelectButtonClick(S); };
  OnShow = [this](TObject* S) { FormShow(S); };
  NotifyLoaded(*this);
  SenderRecipientForm = this;
}

TSenderRecipientForm::~TSenderRecipientForm() {
  if (SenderRecipientForm == this) SenderRecipientForm = nullptr;
}

void TSenderRecipientForm::LoadCondition(const TContentFilterCondition& Condition) {
  // MessageSize is a bit mask here: 1 is Recipient, 2 Remote, 4 an account test and 8 its "exists"
  // form. Example: 13 is 1 + 4 + 8 and shows Recipient, Local and Account exists. Bit 8 without
  // bit 4 shows Ignore.
  const int32_t bits = Condition.MessageSize;
  ((bits & 1) ? Recipient : Sender)->SetChecked(true);
  ((bits & 2) ? Remote : Local)->SetChecked(true);
  ((bits & 4) ? ((bits & 8) ? Exists : NotExists) : None)->SetChecked(true);
  LoadText(*MemberEdit, Condition.Contain, vcUtf8);
}

void TSenderRecipientForm::StoreCondition(TContentFilterCondition& Condition, bool RulesMode) const {
  int32_t bits = 0;
  if (Recipient->GetChecked()) bits |= 1;
  if (Remote->GetChecked()) bits |= 2;
  // Both account choices set bit 4 and only Exists adds bit 8, giving 4 or 12. The radios are read
  // even while Remote has them disabled, so the account choice is kept in the record.
  if (!None->GetChecked()) bits |= 4;
  if (Exists->GetChecked()) bits |= 8;
  Condition.MessageSize = bits;
  Condition.Contain = StoredText(*MemberEdit, vcUtf8, RulesMode);
}

bool TSenderRecipientForm::EditCondition(TContentFilterCondition& Condition, bool RulesMode) {
  LoadCondition(Condition);
  if (ShowModal() != mrOk) return false;
  StoreCondition(Condition, RulesMode);
  return true;
}

void TSenderRecipientForm::FormShow(TObject* S) {
  // Brings the enabled states in line with the condition just loaded before the user can act.
  RadioClick(S);
  if (OKButton->CanFocus()) OKButton->SetFocus();
}

void TSenderRecipientForm::RadioClick(TObject*) {
  const bool local = Local->GetChecked();
  None->SetEnabled(local);
  Exists->SetEnabled(local);
  NotExists->SetEnabled(local);
  // The account test is offered for the local side only, and a member text only when some test is
  // chosen. Disabling the edit does not clear it.
  const bool account = local && !None->GetChecked();
  MemberEdit->SetEnabled(account);
  SelectButton->SetEnabled(account && ConsolePresent() && ConsoleHooks().SelectItem);
}

void TSenderRecipientForm::SelectButtonClick(TObject*) {
  const TConsoleHooks& h = ConsoleHooks();
  if (!ConsolePresent() || !h.SelectItem) return;
  std::string result;
  // The picked text goes in as returned, without the bracket stripping that the string dialog
  // does.
  if (h.SelectItem("", WideToUtf8(MemberEdit->GetText()), result, 7, true)) MemberEdit->SetText(Utf8ToWide(result));
}

// ---- RFC822 Message Violation ----------------------------------------------------------------------
TRFC822ViolationForm::TRFC822ViolationForm(TComponent* Owner)
    : TRuleDialog(Owner, "RFC822ViolationForm", u"RFC822 Message Violation") {
  BareLFs = MakePart<TTntCheckBox>(this, "BareLFs", this, u"Bare LFs");
  CRLFDOTCRLF = MakePart<TTntCheckBox>(this, "CRLFDOTCRLF", this, u"CRLF.CRLF inside of the message");
  // The member has a trailing underscore because EOF is a macro of the C library; the component's
  // name is not affected.
  EOF_ = MakePart<TTntCheckBox>(this, "EOF", this, u"EOF inside of the message");
  C0x00 = MakePart<TTntCheckBox>(this, "C0x00", this, u"0x00 inside of the message");
  OnShow = [this](TObject* S) { FormShow(S); };
  NotifyLoaded(*this);
  RFC822ViolationForm = this;
}

TRFC822ViolationForm::~TRFC822ViolationForm() {
  if (RFC822ViolationForm == this) RFC822ViolationForm = nullptr;
}

// The boxes are bits 1, 2, 4 and 8 of Case, in the order of their creation; 5 checks bare LFs and
// EOF. StoreCondition must keep the same assignment.
void TRFC822ViolationForm::LoadCondition(const TContentFilterCondition& Condition) {
  BareLFs->SetChecked((Condition.Case & 1) != 0);
  CRLFDOTCRLF->SetChecked((Condition.Case & 2) != 0);
  EOF_->SetChecked((Condition.Case & 4) != 0);
  C0x00->SetChecked((Condition.Case & 8) != 0);
}

void TRFC822ViolationForm::StoreCondition(TContentFilterCondition& Condition) const {
  Condition.Case = static_cast<uint8_t>((BareLFs->GetChecked() ? 1 : 0) | (CRLFDOTCRLF->GetChecked() ? 2 : 0) |
                                        (EOF_->GetChecked() ? 4 : 0) | (C0x00->GetChecked() ? 8 : 0));
}

bool TRFC822ViolationForm::EditCondition(TContentFilterCondition& Condition) {
  LoadCondition(Condition);
  if (ShowModal() != mrOk) return false;
  StoreCondition(Condition);
  return true;
}

void TRFC822ViolationForm::FormShow(TObject*) {
  if (BareLFs->CanFocus()) BareLFs->SetFocus();
}

// ---- Antivirus -------------------------------------------------------------------------------------
TContentAVForm::TContentAVForm(TComponent* Owner) : TRuleDialog(Owner, "ContentAVForm", u"Antivirus") {
  HasVirus = MakePart<TTntCheckBox>(this, "HasVirus", this, u"Message contains a virus");
  PassProt = MakePart<TTntCheckBox>(this, "PassProt", this, u"Message contains a password protected file");
  NoVirus = MakePart<TTntCheckBox>(this, "NoVirus", this, u"Message does not contain a virus");
  OnShow = [this](TObject* S) { FormShow(S); };
  NotifyLoaded(*this);
  ContentAVForm = this;
}

TContentAVForm::~TContentAVForm() {
  if (ContentAVForm == this) ContentAVForm = nullptr;
}

// The boxes start at bit 2, and bit 1 has no control here. A Case of 6 checks the virus and the
// password boxes.
void TContentAVForm::LoadCondition(const TContentFilterCondition& Condition) {
  HasVirus->SetChecked((Condition.Case & 2) != 0);
  PassProt->SetChecked((Condition.Case & 4) != 0);
  NoVirus->SetChecked((Condition.Case & 8) != 0);
}

// The three boxes are independent, so several can be stored together. The byte is built from them
// alone, which drops any other bit that was loaded.
void TContentAVForm::StoreCondition(TContentFilterCondition& Condition) const {
  Condition.Case = static_cast<uint8_t>((HasVirus->GetChecked() ? 2 : 0) | (PassProt->GetChecked() ? 4 : 0) |
                                        (NoVirus->GetChecked() ? 8 : 0));
}

bool TContentAVForm::EditCondition(TContentFilterCondition& Condition) {
  LoadCondition(Condition);
  if (ShowModal() != mrOk) return false;
  StoreCondition(Condition);
  return true;
}

void TContentAVForm::FormShow(TObject*) {
  if (HasVirus->CanFocus()) HasVirus->SetFocus();
}

// ---- Time Criteria ---------------------------------------------------------------------------------
namespace {
// The time of a time edit: True with 0 for an empty one; False when it does not read.
bool ReadTimeEdit(const TCustomEdit& Edit, TDateTime& Value) {
  const std::string text = WideToAnsi(Edit.GetText());
  Value = 0;
  if (text.empty()) return true;
  // Digits without a separator, such as "1230", are refused here before any conversion is tried.
  if (text.find_first_of(":.") == std::string::npos) return false;
  try {
    // A conversion error becomes a False result, so that FormClose can keep the dialog open
    // instead of letting the exception out.
    Value = HHNNToTime(text);
  } catch (const EConvertError&) {
    return false;
  }
  return true;
}

bool ReadDateEdit(const TCustomEdit& Edit, TDateTime& Value) {
  const std::string text = WideToAnsi(Edit.GetText());
  Value = 0;
  if (text.empty()) return true;
  Value = StrToDateYMD(text);
  // The reader's 0 counts as a failure, which is why the empty text, also 0 but valid, is handled
  // before.
  return Value != 0;
}
}  // namespace

TContentTimeForm::TContentTimeForm(TComponent* Owner) : TRuleDialog(Owner, "ContentTimeForm", u"Time Criteria") {
  Weekdays = MakePart<TTntCheckBox>(this, "Weekdays", this, u"Weekdays:");
  Su = MakePart<TTntCheckBox>(this, "Su", this, u"Su");
  Mo = MakePart<TTntCheckBox>(this, "Mo", this, u"Mo");
  Tu = MakePart<TTntCheckBox>(this, "Tu", this, u"Tu");
  We = MakePart<TTntCheckBox>(this, "We", this, u"We");
  Th = MakePart<TTntCheckBox>(this, "Th", this, u"Th");
  Fr = MakePart<TTntCheckBox>(this, "Fr", this, u"Fr");
  Sa = MakePart<TTntCheckBox>(this, "Sa", this, u"Sa");
  Times = MakePart<TTntCheckBox>(this, "Times", this, u"Between times (hh:mm):");
  FFromTime = MakePart<TTntEdit>(this, "FFromTime", this);
  FToTime = MakePart<TTntEdit>(this, "FToTime", this);
  FilterKeys(*FFromTime, "0123456789:");
  FilterKeys(*FToTime, "0123456789:");
  Dates = MakePart<TTntCheckBox>(this, "Dates", this, u"Between dates (yyyy/mm/dd):");
  FFromDate = MakePart<TTntEdit>(this, "FFromDate", this);
  FToDate = MakePart<TTntEdit>(this, "FToDate", this);
  // "/" only: the date reader takes no "-".
  FilterKeys(*FFromDate, "0123456789/");
  FilterKeys(*FToDate, "0123456789/");
  FromButton = MakePart<TTntButton>(this, "FromButton", this, u"...");
  ToButton = MakePart<TTntButton>(this, "ToButton", this, u"...");
  // Both buttons share FromButtonClick, and this tag is how it recognises the "to" date.
  ToButton->SetTag(1);
  FromButton->OnClick = [this](TObject* S) { FromButtonClick(S); };
  ToButton->OnClick = [this](TObject* S) { FromButtonClick(S); };
  for (TTntCheckBox* box : {Weekdays, Times, Dates}) box->OnClick = [this](TObject* S) { TimesClick(S); };
  OnShow = [this](TObject* S) { FormShow(S); };
  OnClose = [this](TObject* S, TCloseAction& Action) { FormClose(S, Action); };
  NotifyLoaded(*this);
  ContentTimeForm = this;
}

TContentTimeForm::~TContentTimeForm() {
  if (ContentTimeForm == this) ContentTimeForm = nullptr;
}

void TContentTimeForm::LoadCondition(const TContentFilterCondition& Condition) {
  TTimeCriteria criteria;
  TimeCriteriaText(Condition.Contain, criteria);
  // Sunday comes first. StoreCondition lists the boxes in the same order, and both must change
  // together or the days would shift.
  TTntCheckBox* days[7] = {Su, Mo, Tu, We, Th, Fr, Sa};
  Weekdays->SetChecked(criteria.Weekdays);
  for (int i = 0; i < 7; ++i) days[i]->SetChecked(criteria.Days[i]);
  Times->SetChecked(criteria.Times);
  Dates->SetChecked(criteria.Dates);
  std::string text;
  // The texts are filled in whether or not the matching check box is on, so switching a range on
  // brings its stored values back.
  TimeToHHNN(text, criteria.FromTime);
  FFromTime->SetText(AnsiToWide(text));
  TimeToHHNN(text, criteria.ToTime);
  FToTime->SetText(AnsiToWide(text));
  DateToStrYMD(true, text, criteria.FromDate);
  FFromDate->SetText(AnsiToWide(text));
  DateToStrYMD(true, text, criteria.ToDate);
  FToDate->SetText(AnsiToWide(text));
}

// All four edits have to read, even those whose range is switched off; an empty one gives 0.
// Contain is replaced only after that, so a False result leaves the condition as it was.
bool TContentTimeForm::StoreCondition(TContentFilterCondition& Condition) const {
  TTimeCriteria criteria;
  const TTntCheckBox* days[7] = {Su, Mo, Tu, We, Th, Fr, Sa};
  criteria.Weekdays = Weekdays->GetChecked();
  for (int i = 0; i < 7; ++i) criteria.Days[i] = days[i]->GetChecked();
  criteria.Times = Times->GetChecked();
  criteria.Dates = Dates->GetChecked();
  if (!ReadTimeEdit(*FFromTime, criteria.FromTime) || !ReadTimeEdit(*FToTime, criteria.ToTime) ||
      !ReadDateEdit(*FFromDate, criteria.FromDate) || !ReadDateEdit(*FToDate, criteria.ToDate))
    return false;
  Condition.Contain = TimeCriteriaText(criteria);
  return true;
}

bool TContentTimeForm::EditCondition(TContentFilterCondition& Condition) {
  LoadCondition(Condition);
  if (ShowModal() != mrOk) return false;
  // FormClose has already read the same four edits, so this store is not expected to fail and its
  // result is not used.
  StoreCondition(Condition);
  return true;
}

void TContentTimeForm::FormShow(TObject* S) {
  // Sets the enabled state of the edits from the loaded check boxes before the form is used.
  TimesClick(S);
  if (Weekdays->CanFocus()) Weekdays->SetFocus();
}

// Recomputes every dependent control from the three check boxes, so the same code serves each
// click and the first show. Texts and day boxes keep their values while disabled.
void TContentTimeForm::TimesClick(TObject*) {
  const bool weekdays = Weekdays->GetChecked();
  for (TTntCheckBox* day : {Su, Mo, Tu, We, Th, Fr, Sa}) day->SetEnabled(weekdays);
  FFromTime->SetEnabled(Times->GetChecked());
  FToTime->SetEnabled(Times->GetChecked());
  const bool dates = Dates->GetChecked();
  FFromDate->SetEnabled(dates);
  FToDate->SetEnabled(dates);
  FromButton->SetEnabled(dates);
  ToButton->SetEnabled(dates);
}

void TContentTimeForm::FromButtonClick(TObject* Sender) {
  auto* button = dynamic_cast<TComponent*>(Sender);
  // Any sender without tag 1, one that is not a component included, selects the "from" date.
  TTntEdit* edit = button && button->GetTag() == 1 ? FToDate : FFromDate;
  const TRuleDialogHooks& h = RuleDialogHooks();
  if (!h.PickDate) return;
  std::string text = WideToAnsi(edit->GetText());
  // PickDate gets the present text and changes it in place; the edit is updated only when it
  // reports success.
  if (h.PickDate(text)) edit->SetText(AnsiToWide(text));
}

void TContentTimeForm::FormClose(TObject*, TCloseAction& Action) {
  if (GetModalResult() != mrOk) return;
  // The first edit that does not read takes the focus, its text selected.
  for (TTntEdit* edit : {FFromTime, FToTime, FFromDate, FToDate}) {
    TDateTime value = 0;
    const bool isTime = edit == FFromTime || edit == FToTime;
    // Uses the same readers as StoreCondition but one edit at a time, so that the failing one can
    // be singled out.
    if (isTime ? ReadTimeEdit(*edit, value) : ReadDateEdit(*edit, value)) continue;
    Action = caNone;
    // An edit of a switched-off range is disabled and cannot take the focus; the dialog stays open
    // all the same.
    if (edit->CanFocus()) FocusEdit(*edit);
    return;
  }
}

// ---- And/Or ----------------------------------------------------------------------------------------
TContentBool::TContentBool(TComponent* Owner) : TRuleDialog(Owner, "ContentBool", u"And/Or") {
  AndRadio = MakePart<TTntRadioButton>(this, "AndRadio", this, u"AND (All conditions must be true)");
  OrRadio = MakePart<TTntRadioButton>(this, "OrRadio", this, u"OR (Some conditions must be true)");
  AndRadio->SetChecked(true);
  OnShow = [this](TObject* S) { FormShow(S); };
  NotifyLoaded(*this);
  ContentBool = this;
}

TContentBool::~TContentBool() {
  if (ContentBool == this) ContentBool = nullptr;
}

void TContentBool::LoadCondition(const TContentFilterCondition& Condition) {
  (Condition.And ? AndRadio : OrRadio)->SetChecked(true);
}

// Only AndRadio needs reading: the two radios share a parent, so exactly one of them is checked
// after a load.
void TContentBool::StoreCondition(TContentFilterCondition& Condition) const { Condition.And = AndRadio->GetChecked(); }

bool TContentBool::EditCondition(TContentFilterCondition& Condition) {
  LoadCondition(Condition);
  if (ShowModal() != mrOk) return false;
  StoreCondition(Condition);
  return true;
}

void TContentBool::FormShow(TObject*) {
  // The focus goes to the chosen radio, so that the arrow keys start from the loaded value.
  TTntRadioButton* chosen = AndRadio->GetChecked() ? AndRadio : OrRadio;
  if (chosen->CanFocus()) chosen->SetFocus();
}

}  // namespace qz
