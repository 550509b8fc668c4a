#include "addin/CalendarOptionsFormUnit.h"

#include "base/NumberUnit.h"
#include "platform/forms/FormFactory.h"
#include "platform/win/Bitmaps.h"
#include "platform/win/CodePage.h"
#include "platform/win/Processes.h"
#include "platform/win/Shell.h"
#include "sync/SettingsUnit.h"
#include "sync/SyncControlUnit.h"

namespace qz {

using namespace platform;

TCalendarOptionsForm* CalendarOptionsForm = nullptr;

namespace {

template <class T>
T* Make(TComponent* owner, const char* name, TWinControl* parent, const std::u16string& text = u"") {
  auto* c = new T(owner);
  c->SetName(name);
  c->SetParent(parent);
  c->SetText(text);
  return c;
}

// Shows a picture of the add-in when it is registered.
void ShowPicture(TImage& Image, const char* Name) {
  try {
    Image.LoadFromResourceName(Name);
  } catch (const Exception&) {
    // not registered: the image stays empty
  }
}

std::string SoundFileName(const std::u16string& Text) {
  std::string name = WideToAnsi(Text);
  if (name.size() > MaxSoundFileName) name.resize(MaxSoundFileName);
  return name;
}

}  // namespace

std::string AddinLogFileName() {
  if (!AddinDebug.FileName.empty()) return AddinDebug.FileName;
  std::string folder;
  GetDataFolder(folder);
  return folder + "debug.log";
}

TCalendarOptionsForm::TCalendarOptionsForm(TComponent* owner) : TTntForm(owner) {
  SetName("CalendarOptionsForm");
  SetCaption(u"Options");
  SetBorderStyle(bsToolWindow);
  SetPosition(poScreenCenter);
  SetKeyPreview(true);
  PageControl = Make<TTntPageControl>(this, "PageControl", this);
  GeneralSheet = Make<TTntTabSheet>(this, "GeneralSheet", PageControl, u"General");
  GeneralSheet->SetPageControl(PageControl);
  GeneralBox = Make<TTntGroupBox>(this, "GeneralBox", GeneralSheet, u"General");
  GeneralImage = Make<TImage>(this, "GeneralImage", GeneralBox);
  AutoSynchronize = Make<TTntCheckBox>(this, "AutoSynchronize", GeneralBox, u"Enable automatic synchronization");
  SynchroIntL = Make<TTntLabel>(this, "SynchroIntL", GeneralBox, u"Start synchronization every (Minutes):");
  SynchroInt = Make<TAdvancedEdit>(this, "SynchroInt", GeneralBox, u"5");
  SynchronizeStartExit =
      Make<TTntCheckBox>(this, "SynchronizeStartExit", GeneralBox, u"Synchronize when Outlook starts ");
  ProgressBox = Make<TTntGroupBox>(this, "ProgressBox", GeneralSheet, u"Status Window");
  StatusImage = Make<TImage>(this, "StatusImage", ProgressBox);
  ProgressShow = Make<TTntCheckBox>(this, "ProgressShow", ProgressBox, u"Show status window during synchronization");
  ProgressClose =
      Make<TTntCheckBox>(this, "ProgressClose", ProgressBox, u"Close status window when synchronization finishes");
  SoundBox = Make<TTntGroupBox>(this, "SoundBox", GeneralSheet, u"Sounds");
  SoundImage = Make<TImage>(this, "SoundImage", SoundBox);
  PlayStartL = Make<TTntLabel>(this, "PlayStartL", SoundBox, u"Play sound when synchronization starts:");
  PlayStart = Make<TTntEdit>(this, "PlayStart", SoundBox);
  PSPButton = Make<TTntButton>(this, "PSPButton", SoundBox, u"...");
  PSPButton->SetTag(0);
  PlayLabel = Make<TTntLabel>(this, "PlayLabel", SoundBox, u"Play sound when synchronization finishes:");
  PlayEdit = Make<TTntEdit>(this, "PlayEdit", SoundBox);
  PSTTntButton = Make<TTntButton>(this, "PSTTntButton", SoundBox, u"...");
  PSTTntButton->SetTag(1);
  AdvancedSheet = Make<TTntTabSheet>(this, "AdvancedSheet", PageControl, u"Advanced");
  AdvancedSheet->SetPageControl(PageControl);
  AdvancedBox = Make<TTntGroupBox>(this, "AdvancedBox", AdvancedSheet, u"Advanced");
  MultithreadBox = Make<TTntCheckBox>(this, "MultithreadBox", AdvancedBox,
                                      u"Synchronize objects in the background (multithread)");
  Log = Make<TTntCheckBox>(this, "Log", AdvancedBox, u"Enable logging");
  OpenLog = Make<TTntButton>(this, "OpenLog", AdvancedBox, u"Open log file...");
  SilentMode = Make<TTntCheckBox>(this, "SilentMode", AdvancedBox, u"Silent mode (Suppress error messages)");
  OKButton = Make<TTntButton>(this, "OKButton", this, u"&OK");
  OKButton->SetModalResult(mrOk);
  OKButton->SetDefault(true);
  CancelButton = Make<TTntButton>(this, "CancelButton", this, u"&Cancel");
  CancelButton->SetModalResult(mrCancel);

  OpenDialog = new TTntOpenDialog(this);
  OpenDialog->SetName("OpenDialog");
  OpenDialog->Filter = u"Wave files|*.wav";
  OpenDialog->Options = ofHideReadOnly | ofFileMustExist | ofEnableSizing;
  ImageList = new TImageList(this);
  ImageList->SetName("ImageList");
  for (const char* name : OptionsImageNames) ImageList->Add(name);
  ShowPicture(*GeneralImage, OptionsDecorationNames[0]);
  ShowPicture(*StatusImage, OptionsDecorationNames[1]);
  ShowPicture(*SoundImage, OptionsDecorationNames[2]);

  for (TTntCheckBox* box : {AutoSynchronize, SynchronizeStartExit, ProgressShow, ProgressClose})
    box->OnClick = [this](TObject* Sender) { AutoSynchronizeClick(Sender); };
  for (TTntButton* button : {PSPButton, PSTTntButton})
    button->OnClick = [this](TObject* Sender) { PSTTntButtonClick(Sender); };
  OpenLog->OnClick = [this](TObject* Sender) { OpenLogClick(Sender); };
  OKButton->OnClick = [this](TObject* Sender) { OKButtonClick(Sender); };
  CancelButton->OnClick = [this](TObject* Sender) { CancelButtonClick(Sender); };
  OnShow = [this](TObject* Sender) { FormShow(Sender); };
  OnKeyPress = [this](TObject* Sender, char& Key) { FormKeyPress(Sender, Key); };
  NotifyLoaded(*this);
  CalendarOptionsForm = this;
}

TCalendarOptionsForm::~TCalendarOptionsForm() {
  if (CalendarOptionsForm == this) CalendarOptionsForm = nullptr;
}

void TCalendarOptionsForm::FormShow(TObject*) {
  PageControl->SetActivePageIndex(0);
  const TGlobalSettings& g = GlobalSettings;
  AutoSynchronize->SetChecked(g.AutoSynchronize);
  SynchroInt->SetText(AnsiToWide(std::to_string(g.SynchronizeMinutes)));
  SynchronizeStartExit->SetChecked(g.SynchronizeStartExit);
  ProgressShow->SetChecked(g.ProgressShow);
  ProgressClose->SetChecked(g.ProgressClose);
  PlayStart->SetText(AnsiToWide(g.PlayStartFile));
  PlayEdit->SetText(AnsiToWide(g.PlayFile));
  MultithreadBox->SetChecked(g.Multithread);
  Log->SetChecked(g.Logging);
  SilentMode->SetChecked(g.Silent);
  AutoSynchronizeClick(AutoSynchronize);
  SynchronizeStartExit->SetFocus();
}

void TCalendarOptionsForm::FormKeyPress(TObject*, char& Key) {
  if (Key == 27) {
    Key = 0;
    Close();
  }
}

void TCalendarOptionsForm::OKButtonClick(TObject*) {
  TGlobalSettings& g = GlobalSettings;
  g.AutoSynchronize = AutoSynchronize->GetChecked();
  g.SynchronizeStartExit = SynchronizeStartExit->GetChecked();
  g.ProgressShow = ProgressShow->GetChecked();
  g.ProgressClose = ProgressClose->GetChecked();
  g.Multithread = MultithreadBox->GetChecked();
  g.Silent = SilentMode->GetChecked();
  g.Logging = Log->GetChecked();
  g.SynchronizeMinutes = TextToNum(WideToAnsi(SynchroInt->GetText()));
  g.PlayFile = SoundFileName(PlayEdit->GetText());
  g.PlayStartFile = SoundFileName(PlayStart->GetText());
  SaveSettings(false);
  SetModalResult(mrOk);
}

void TCalendarOptionsForm::CancelButtonClick(TObject*) { SetModalResult(mrCancel); }

void TCalendarOptionsForm::AutoSynchronizeClick(TObject*) { SynchroInt->SetEnabled(AutoSynchronize->GetChecked()); }

void TCalendarOptionsForm::PSTTntButtonClick(TObject* Sender) {
  auto* button = dynamic_cast<TComponent*>(Sender);
  if (!button) return;
  TTntEdit* edit = button->GetTag() == 0 ? PlayStart : button->GetTag() == 1 ? PlayEdit : nullptr;
  if (!edit) return;
  const std::string path = WideToAnsi(edit->GetText());
  const size_t slash = path.rfind('/');
  OpenDialog->InitialDir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  OpenDialog->FileName = slash == std::string::npos ? path : path.substr(slash + 1);
  if (OpenDialog->Execute()) edit->SetText(AnsiToWide(OpenDialog->FileName));
}

void TCalendarOptionsForm::OpenLogClick(TObject*) {
  ShellExecute(nullptr, "open", AddinLogFileName(), "", "", SW_SHOWNORMAL);
}

void RegisterCalendarOptionsForm() {
  for (const char* name : OptionsDecorationNames) {
    RegisterBitmapResource(name, 32, 32);
    RegisterModuleBitmap("QZOutlook", name, 32, 32);
  }
  for (const char* name : OptionsImageNames) {
    RegisterBitmapResource(name, 16, 16);
    RegisterModuleBitmap("QZOutlook", name, 16, 16);
  }
  RegisterFormClass("TCalendarOptionsForm",
                    [](TComponent* Owner) -> TForm* { return new TCalendarOptionsForm(Owner); });
}

}  // namespace qz
