/*
 * Edits a mailbox's auto-responder and forwarder settings as a round trip between an XML document
 * and the dialog's controls. FormShow fetches the document through Account, takes it apart and
 * fills the controls; SettingsXML does the reverse, and FormClose sends its result. ExtractCommand
 * separates the subject and sender commands from the message body, and SettingsXML puts them
 * together again, so reading and writing must keep the same format. FLoaded and FReadMode carry
 * the outcome of the show over to the close, and Account has to be set before the show.
 */
#include "addin/AccountOptionsFormUnit.h"

#include "addin/DateFormUnit.h"
#include "addin/DialogControls.h"
#include "base/NumberUnit.h"
#include "base/StringUnit.h"
#include "base/XMLUnit.h"
#include "platform/forms/FormFactory.h"
#include "platform/win/CodePage.h"
#include "sync/UserSettingUnit.h"

namespace qz {

using namespace platform;

TAccountOptionsForm* AccountOptionsForm = nullptr;

namespace {

// Each name is followed by one separator character, the value and a closing "$$"; ExtractCommand
// and SettingsXML both rely on these spellings.
constexpr const char* kSubjectCommand = "$$setsubject";
constexpr const char* kFromCommand = "$$setactualfrom";

// Serves the 8-bit fields; subject, sender and message body go through WideToUtf8 instead.
std::string EditText(const TCustomEdit& Edit) { return WideToAnsi(Edit.GetText()); }

}  // namespace

TAccountOptionsForm::TAccountOptionsForm(TComponent* owner) : TTntForm(owner) {
  SetName("AccountOptionsForm");
  SetCaption(u"Account Options");
  SetBorderStyle(bsToolWindow);
  SetPosition(poScreenCenter);
  SetKeyPreview(true);
  PageControl = MakeControl<TTntPageControl>(this, "PageControl", this);
  ResponderSheet = MakeControl<TTntTabSheet>(this, "ResponderSheet", PageControl, u"Responder");
  ResponderSheet->SetPageControl(PageControl);
  AccountBox = MakeControl<TTntGroupBox>(this, "AccountBox", ResponderSheet, u"Responder");
  TRespStatLab = MakeControl<TTntLabel>(this, "TRespStatLab", AccountBox, u"Mode:");
  RespondBox = MakeControl<TTntComboBox>(this, "RespondBox", AccountBox);
  RespondBox->SetStyle(csDropDownList);
  // The list order is the stored number, so item 3 is the one RespondBoxChange tests for.
  for (const char16_t* item : RespondModeItems) RespondBox->AddItem(item);
  ResponderPeriodL = MakeControl<TTntLabel>(this, "ResponderPeriodL", AccountBox, u"Respond again after (Days):");
  RespondPeriodValue = MakeControl<TAdvancedEdit>(this, "RespondPeriodValue", AccountBox, u"0");
  RespondPeriodValue->SetEditMode(ctNumber);
  RespondL = MakeControl<TTntLabel>(this, "RespondL", AccountBox, u"Respond only if between:");
  RespondPeriodFrom = MakeControl<TAdvancedEdit>(this, "RespondPeriodFrom", AccountBox);
  RespondFromBut = MakeControl<TTntButton>(this, "RespondFromBut", AccountBox, u"...");
  RespondPeriodTo = MakeControl<TAdvancedEdit>(this, "RespondPeriodTo", AccountBox);
  RespondToBut = MakeControl<TTntButton>(this, "RespondToBut", AccountBox, u"...");
  // "-" joins the two dates on the wire, so a date may not hold one.
  for (TAdvancedEdit* edit : {RespondPeriodFrom, RespondPeriodTo}) {
    edit->SetMaxLength(255);
    edit->SetEditMode(ctFilter);
    edit->SetEditFilter(RespondDateChars);
  }
  ResponderMessageBox = MakeControl<TTntGroupBox>(this, "ResponderMessageBox", ResponderSheet, u"Reponder Message");
  FromL = MakeControl<TTntLabel>(this, "FromL", ResponderMessageBox, u"From:");
  FromEdit = MakeControl<TTntEdit>(this, "FromEdit", ResponderMessageBox);
  SubjectL = MakeControl<TTntLabel>(this, "SubjectL", ResponderMessageBox, u"Subject:");
  SubjectEdit = MakeControl<TTntEdit>(this, "SubjectEdit", ResponderMessageBox);
  MessageTL = MakeControl<TTntLabel>(this, "MessageTL", ResponderMessageBox, u"Message text:");
  Message = MakeControl<TTntMemo>(this, "Message", ResponderMessageBox);
  Message->SetScrollBars(ssBoth);
  Message->SetWordWrap(false);
  ForwarderSheet = MakeControl<TTntTabSheet>(this, "ForwarderSheet", PageControl, u"Forwarder");
  ForwarderSheet->SetPageControl(PageControl);
  ForwardBox = MakeControl<TTntGroupBox>(this, "ForwardBox", ForwarderSheet, u"Forwarder");
  ForwardL = MakeControl<TTntLabel>(this, "ForwardL", ForwardBox, u"Forward to:");
  ForwardTo = MakeControl<TTntEdit>(this, "ForwardTo", ForwardBox);
  LeaveCopy = MakeControl<TTntCheckBox>(this, "LeaveCopy", ForwardBox, u"Leave a copy");
  OKButton = MakeControl<TTntButton>(this, "OKButton", this, u"&OK");
  OKButton->SetModalResult(mrOk);
  OKButton->SetDefault(true);
  CancelButton = MakeControl<TTntButton>(this, "CancelButton", this, u"&Cancel");
  CancelButton->SetModalResult(mrCancel);

  RespondBox->OnChange = [this](TObject* S) { RespondBoxChange(S); };
  RespondFromBut->OnClick = [this](TObject* S) { RespondFromButClick(S); };
  RespondToBut->OnClick = [this](TObject* S) { RespondFromButClick(S); };
  OnShow = [this](TObject* S) { FormShow(S); };
  OnClose = [this](TObject* S, TCloseAction& A) { FormClose(S, A); };
  OnKeyPress = [this](TObject* S, char& K) { FormKeyPress(S, K); };
  NotifyLoaded(*this);
  AccountOptionsForm = this;
}

TAccountOptionsForm::~TAccountOptionsForm() {
  if (AccountOptionsForm == this) AccountOptionsForm = nullptr;
}

// Worked example: in "$$setsubject Hello$$", CR LF, "Body" the name has 12 characters, so after is
// 12 and close is 18. Value becomes the 5 characters from position 13, "Hello", and 20 characters
// are erased from position 0. The line break behind the command stays in Message, and FormShow
// trims it off.
void TAccountOptionsForm::ExtractCommand(std::string& Message, const std::string& Name, std::string& Value) {
  Value.clear();
  const size_t start = Message.find(Name);
  if (start == std::string::npos) return;
  const size_t after = start + Name.size();
  const size_t close = Message.find("$$", after);
  if (close == std::string::npos) return;  // not a command: it stays in the text
  // With "$$setsubject$$" close equals after, and the unsigned length close - after - 1 would wrap
  // round to a huge number. The test leaves Value empty in that case, and the command is still cut
  // out.
  if (close > after + 1) Value = Message.substr(after + 1, close - after - 1);
  Message.erase(start, close + 2 - start);
}

void TAccountOptionsForm::FormShow(TObject*) {
  PageControl->SetActivePageIndex(0);
  std::string xml;
  FLoaded = Account && Account->GetUserSettings(xml);
  OKButton->SetEnabled(FLoaded);

  TXMLObject root;
  root.ParseXML(xml, false);
  // The parsed object is a container whose first child is the settings element. If that or a
  // section is missing, a null pointer is handed on to GetChildText and the controls are still
  // assigned, so nothing from an earlier show remains.
  const TXMLObject* settings = root.Children.empty() ? nullptr : root.Children.front().get();
  const TXMLObject* responder = settings ? settings->FindChild("responder") : nullptr;
  const TXMLObject* forwarder = settings ? settings->FindChild("forwarder") : nullptr;

  // Kept apart from the list's selection, because the list cannot hold a number beyond its four
  // items and SettingsXML still has to return it.
  FReadMode = TextToNum(GetChildText(responder, "mode", 0, ""));
  RespondBox->SetItemIndex(FReadMode);
  RespondPeriodValue->SetText(AnsiToWide(GetChildText(responder, "after", 0, "")));
  const std::string between = GetChildText(responder, "between", 0, "");
  RespondPeriodFrom->SetText(AnsiToWide(GetToken(between, 0, '-')));
  RespondPeriodTo->SetText(AnsiToWide(GetToken(between, 1, '-')));
  std::string message = GetChildText(responder, "message", 1, "");
  std::string subject, from;
  // Both commands are cut out before the trim below, which then removes the line breaks they leave
  // at the head of the body.
  ExtractCommand(message, kSubjectCommand, subject);
  ExtractCommand(message, kFromCommand, from);
  SubjectEdit->SetText(Utf8ToWide(subject));
  FromEdit->SetText(Utf8ToWide(from));
  Message->SetText(Utf8ToWide(Trim(message)));
  ForwardTo->SetText(AnsiToWide(GetChildText(forwarder, "forwardto", 0, "")));
  // The element's sense is the reverse of the check box: the number 1 means no copy, and other
  // numbers tick the box.
  LeaveCopy->SetChecked(TextToNum(GetChildText(forwarder, "null", 0, "")) != 1);

  RespondBoxChange(RespondBox);
  RespondBox->SetFocus();
}

std::string TAccountOptionsForm::SettingsXML() const {
  TXMLObject root;
  TXMLObject* settings = root.AddChild("settings", "", 0);
  TXMLObject* responder = settings->AddChild("responder", "", 0);
  const int mode = RespondBox->GetItemIndex();
  responder->AddChild("mode", std::to_string(mode >= 0 ? mode : FReadMode), 0);
  responder->AddChild("after", EditText(*RespondPeriodValue), 0);
  const std::string from = EditText(*RespondPeriodFrom);
  // The from date decides: from A without a to date gives "A-", a to date alone gives an empty
  // text.
  responder->AddChild("between", from.empty() ? std::string() : from + "-" + EditText(*RespondPeriodTo), 0);
  std::string message;
  const std::string subject = WideToUtf8(SubjectEdit->GetText());
  if (!subject.empty()) message += std::string(kSubjectCommand) + " " + subject + "$$\r\n";
  const std::string sender = WideToUtf8(FromEdit->GetText());
  if (!sender.empty()) message += std::string(kFromCommand) + " " + sender + "$$\r\n";
  // With subject "Away", no sender and the body "Back soon" the text is "$$setsubject Away$$", two
  // line breaks and "Back soon". With neither command the leading line break falls to Trim and the
  // body stands alone.
  message += "\r\n" + WideToUtf8(Message->GetText());
  responder->AddChild("message", Trim(message), 1);
  TXMLObject* forwarder = settings->AddChild("forwarder", "", 0);
  forwarder->AddChild("forwardto", EditText(*ForwardTo), 0);
  forwarder->AddChild("null", LeaveCopy->GetChecked() ? "0" : "1", 0);
  return root.GetXML(false, false, 0);
}

void TAccountOptionsForm::FormClose(TObject*, TCloseAction&) {
  // FLoaded is tested again although OK was disabled: controls emptied after a failed read must
  // not overwrite the settings on the server.
  if (GetModalResult() != mrOk || !FLoaded || !Account) return;
  Account->SetUserSettings(SettingsXML());
}

void TAccountOptionsForm::FormKeyPress(TObject*, char& Key) {
  if (Key == 27) {
    Key = 0;
    Close();
  }
}

void TAccountOptionsForm::RespondBoxChange(TObject*) {
  const int mode = RespondBox->GetItemIndex();
  RespondPeriodValue->SetEnabled(mode == 3);
  // No selection is -1 and so counts as responding, which keeps the fields editable for a stored
  // mode the list does not know.
  const bool responding = mode != 0;
  for (TControl* control : std::initializer_list<TControl*>{FromEdit, SubjectEdit, Message, RespondPeriodFrom,
                                                            RespondPeriodTo, RespondFromBut, RespondToBut})
    control->SetEnabled(responding);
}

void TAccountOptionsForm::RespondFromButClick(TObject* Sender) {
  TAdvancedEdit* edit = Sender == RespondFromBut ? RespondPeriodFrom
                        : Sender == RespondToBut ? RespondPeriodTo
                                                 : nullptr;
  if (!edit || !DateForm) return;
  // A cancelled date dialog leaves the edit as it was.
  if (DateForm->Execute(EditText(*edit)) != mrOk) return;
  std::string text;
  DateForm->GetDateText(text);
  edit->SetText(AnsiToWide(text));
}

void RegisterAccountOptionsForm() {
  RegisterFormClass("TAccountOptionsForm", [](TComponent* Owner) -> TForm* { return new TAccountOptionsForm(Owner); });
}

}  // namespace qz
