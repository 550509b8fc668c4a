/*
 * Builds the options dialog in code and carries the add-in-wide options between its controls and
 * GlobalSettings. The constructor makes the controls, wires their events to the handler methods
 * and records the form in CalendarOptionsForm. Each showing starts with FormShow, which copies
 * GlobalSettings into the controls; what the user changes then lives in the controls alone until
 * OKButtonClick copies it back and saves. RegisterCalendarOptionsForm supplies the pictures and
 * the creation function, so it has to run before the form factory is asked for this dialog.
 */
#include "addin/CalendarOptionsFormUnit.h"

#include "addin/DialogControls.h"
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

// Shows a picture of the add-in when it is registered.
void ShowPicture(TImage& Image, const char* Name) {
  // The constructor calls this three times; catching the exception here keeps a missing decoration
  // from stopping the building of the whole dialog.
  try {
    Image.LoadFromResourceName(Name);
  } catch (const Exception&) {
    // not registered: the image stays empty
  }
}

std::string SoundFileName(const std::u16string& Text) {
  // The cut comes after the conversion, so the limit counts bytes of the converted name: one of
  // 300 bytes keeps its first 255.
  std::string name = WideToAnsi(Text);
  if (name.size() > MaxSoundFileName) name.resize(MaxSoundFileName);
  return name;
}

}  // namespace

std::string AddinLogFileName() {
  if (!AddinDebug.FileName.empty()) return AddinDebug.FileName;
  std::string folder;
  GetDataFolder(folder);
  // Nothing is put between folder and name, so GetDataFolder has to deliver the folder with its
  // trailing separator.
  return folder + "debug.log";
}

TCalendarOptionsForm::TCalendarOptionsForm(TComponent* owner) : TTntForm(owner) {
  SetName("CalendarOptionsForm");
  SetCaption(u"Options");
  SetBorderStyle(bsToolWindow);
  SetPosition(poScreenCenter);
  SetKeyPreview(true);
  PageControl = MakeControl<TTntPageControl>(this, "PageControl", this);
  GeneralSheet = MakeControl<TTntTabSheet>(this, "GeneralSheet", PageControl, u"General");
  // The sheets join in page order: General comes first and gets index 0, the page FormShow opens;
  // Advanced gets 1.
  GeneralSheet->SetPageControl(PageControl);
  GeneralBox = MakeControl<TTntGroupBox>(this, "GeneralBox", GeneralSheet, u"General");
  GeneralImage = MakeControl<TImage>(this, "GeneralImage", GeneralBox);
  AutoSynchronize = MakeControl<TTntCheckBox>(this, "AutoSynchronize", GeneralBox, u"Enable automatic synchronization");
  SynchroIntL = MakeControl<TTntLabel>(this, "SynchroIntL", GeneralBox, u"Start synchronization every (Minutes):");
  SynchroInt = MakeControl<TAdvancedEdit>(this, "SynchroInt", GeneralBox, u"5");
  SynchronizeStartExit =
      MakeControl<TTntCheckBox>(this, "SynchronizeStartExit", GeneralBox, u"Synchronize when Outlook starts ");
  ProgressBox = MakeControl<TTntGroupBox>(this, "ProgressBox", GeneralSheet, u"Status Window");
  StatusImage = MakeControl<TImage>(this, "StatusImage", ProgressBox);
  ProgressShow = MakeControl<TTntCheckBox>(this, "ProgressShow", ProgressBox, u"Show status window during synchronization");
  ProgressClose =
      MakeControl<TTntCheckBox>(this, "ProgressClose", ProgressBox, u"Close status window when synchronization finishes");
  SoundBox = MakeControl<TTntGroupBox>(this, "SoundBox", GeneralSheet, u"Sounds");
  SoundImage = MakeControl<TImage>(this, "SoundImage", SoundBox);
  PlayStartL = MakeControl<TTntLabel>(this, "PlayStartL", SoundBox, u"Play sound when synchronization starts:");
  PlayStart = MakeControl<TTntEdit>(this, "PlayStart", SoundBox);
  PSPButton = MakeControl<TTntButton>(this, "PSPButton", SoundBox, u"...");
  PSPButton->SetTag(0);
  PlayLabel = MakeControl<TTntLabel>(this, "PlayLabel", SoundBox, u"Play sound when synchronization finishes:");
  PlayEdit = MakeControl<TTntEdit>(this, "PlayEdit", SoundBox);
  PSTTntButton = MakeControl<TTntButton>(this, "PSTTntButton", SoundBox, u"...");
  PSTTntButton->SetTag(1);
  AdvancedSheet = MakeControl<TTntTabSheet>(this, "AdvancedSheet", PageControl, u"Advanced");
  AdvancedSheet->SetPageControl(PageControl);
  AdvancedBox = MakeControl<TTntGroupBox>(this, "AdvancedBox", AdvancedSheet, u"Advanced");
  MultithreadBox = MakeControl<TTntCheckBox>(this, "MultithreadBox", AdvancedBox,
                                      u"Synchronize objects in the background (multithread)");
  Log = MakeControl<TTntCheckBox>(this, "Log", AdvancedBox, u"Enable logging");
  OpenLog = MakeControl<TTntButton>(this, "OpenLog", AdvancedBox, u"Open log file...");
  SilentMode = MakeControl<TTntCheckBox>(this, "SilentMode", AdvancedBox, u"Silent mode (Suppress error messages)");
  OKButton = MakeControl<TTntButton>(this, "OKButton", this, u"&OK");
  OKButton->SetModalResult(mrOk);
  OKButton->SetDefault(true);
  CancelButton = MakeControl<TTntButton>(this, "CancelButton", this, u"&Cancel");
  CancelButton->SetModalResult(mrCancel);

  OpenDialog = new TTntOpenDialog(this);
  OpenDialog->SetName("OpenDialog");
  OpenDialog->Filter = u"Wave files|*.wav";
  OpenDialog->Options = ofHideReadOnly | ofFileMustExist | ofEnableSizing;
  ImageList = new TImageList(this);
  ImageList->SetName("ImageList");
  // A picture's index is its position in OptionsImageNames, so OPTIMG14 gets index 14. Inserting
  // or reordering names would shift the pictures that users of the list pick by number.
  for (const char* name : OptionsImageNames) ImageList->Add(name);
  ShowPicture(*GeneralImage, OptionsDecorationNames[0]);
  ShowPicture(*StatusImage, OptionsDecorationNames[1]);
  ShowPicture(*SoundImage, OptionsDecorationNames[2]);

  // One handler serves these four boxes because it reads AutoSynchronize itself and not Sender; a
  // click on one of the other three just sets the same enabled state again.
  for (TTntCheckBox* box : {AutoSynchronize, SynchronizeStartExit, ProgressShow, ProgressClose})
    box->OnClick = [this](TObject* Sender) { AutoSynchronizeClick(Sender); };
  // Both buttons share a handler that tells them apart by the tags set above; with equal tags they
  // would fill the same edit.
  for (TTntButton* button : {PSPButton, PSTTntButton})
    button->OnClick = [this](TObject* Sender) { PSTTntButtonClick(Sender); };
  OpenLog->OnClick = [this](TObject* Sender) { OpenLogClick(Sender); };
  OKButton->OnClick = [this](TObject* Sender) { OKButtonClick(Sender); };
  CancelButton->OnClick = [this](TObject* Sender) { CancelButtonClick(Sender); };
  OnShow = [this](TObject* Sender) { FormShow(Sender); };
  OnKeyPress = [this](TObject* Sender, char& Key) { FormKeyPress(Sender, Key); };
  // Comes after the controls and handlers are in place, so that whatever reacts to the notice
  // finds a complete form.
  NotifyLoaded(*this);
  CalendarOptionsForm = this;
}

TCalendarOptionsForm::~TCalendarOptionsForm() {
  // A newer instance may have taken the global over; destroying an older one must then leave it
  // alone.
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
  // The enabled state of the interval edit is derived from the box and not stored, so it is worked
  // out once the box has its loaded value.
  AutoSynchronizeClick(AutoSynchronize);
  SynchronizeStartExit->SetFocus();
}

void TCalendarOptionsForm::FormKeyPress(TObject*, char& Key) {
  // KeyPreview, set in the constructor, lets the form see keys before the focused control; zeroing
  // Key keeps the Escape from reaching that control.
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
  // The interval is stored even while automatic synchronization is off: disabling the edit keeps
  // its text, so 15 minutes are still there when the box is checked again.
  g.SynchronizeMinutes = TextToNum(WideToAnsi(SynchroInt->GetText()));
  g.PlayFile = SoundFileName(PlayEdit->GetText());
  g.PlayStartFile = SoundFileName(PlayStart->GetText());
  // Saving comes after the fields are copied, so that the new values are the ones written.
  SaveSettings(false);
  SetModalResult(mrOk);
}

void TCalendarOptionsForm::CancelButtonClick(TObject*) { SetModalResult(mrCancel); }

void TCalendarOptionsForm::AutoSynchronizeClick(TObject*) { SynchroInt->SetEnabled(AutoSynchronize->GetChecked()); }

void TCalendarOptionsForm::PSTTntButtonClick(TObject* Sender) {
  auto* button = dynamic_cast<TComponent*>(Sender);
  if (!button) return;
  // A tag other than 0 or 1 selects no edit, and the click does nothing.
  TTntEdit* edit = button->GetTag() == 0 ? PlayStart : button->GetTag() == 1 ? PlayEdit : nullptr;
  if (!edit) return;
  const std::string path = WideToAnsi(edit->GetText());
  // Splits at the last slash: "sounds/work/start.wav" gives the folder "sounds/work/" and the file
  // "start.wav". Without a slash the whole text is the file name and the folder stays empty.
  const size_t slash = path.rfind('/');
  OpenDialog->InitialDir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  OpenDialog->FileName = slash == std::string::npos ? path : path.substr(slash + 1);
  // Cancelling leaves the edit as it was. A chosen path goes into the edit whole; the cut to
  // MaxSoundFileName waits until OK.
  if (OpenDialog->Execute()) edit->SetText(AnsiToWide(OpenDialog->FileName));
}

void TCalendarOptionsForm::OpenLogClick(TObject*) {
  // The name is worked out at each click, so it follows AddinDebug.FileName even if that is set
  // after the dialog was built.
  ShellExecute(nullptr, "open", AddinLogFileName(), "", "", SW_SHOWNORMAL);
}

void RegisterCalendarOptionsForm() {
  for (const char* name : OptionsDecorationNames) {
    // Until a decoration is registered, ShowPicture leaves its image empty.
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
