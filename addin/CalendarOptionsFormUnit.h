// The options dialog (TCalendarOptionsForm) of the toolbar's "&Options...":
// the add-in-wide options of gwo.cfg's [Global] section held in
// GlobalSettings (automatic synchronisation and its interval,
// synchronisation at Outlook's start, the status window, the start and
// finish sounds, background synchronisation, logging, silent mode), and a
// button that opens the debug log. Every show loads the controls from
// GlobalSettings; OK writes them back and saves gwo.cfg at once (without
// the index and queue files); Cancel and Escape write nothing.
//
// The dialog's image list (ImageList) holds the add-in's own small
// pictures, OptionsImageNames in order; the rules editor's lists show it
// too (they use indexes 14 and 27 to 30).
#pragma once

#include <cstddef>

#include "addin/AdvancedEdit.h"
#include "platform/forms/Dialogs.h"
#include "platform/forms/StdCtrls2.h"

namespace qz {

// The pictures of the image list, in index order (16 x 16).
inline constexpr const char* OptionsImageNames[] = {
    "OPTIMG00", "OPTIMG01", "OPTIMG02", "OPTIMG03", "OPTIMG04", "OPTIMG05", "OPTIMG06", "OPTIMG07",
    "OPTIMG08", "OPTIMG09", "OPTIMG10", "OPTIMG11", "OPTIMG12", "OPTIMG13", "OPTIMG14", "OPTIMG15",
    "OPTIMG16", "OPTIMG17", "OPTIMG18", "OPTIMG19", "OPTIMG20", "OPTIMG21", "OPTIMG22", "OPTIMG23",
    "OPTIMG24", "OPTIMG25", "OPTIMG26", "OPTIMG27", "OPTIMG28", "OPTIMG29", "OPTIMG30", "OPTIMG31",
};
inline constexpr size_t OptionsImageCount = sizeof(OptionsImageNames) / sizeof(OptionsImageNames[0]);
// The pictures of GeneralImage, StatusImage and SoundImage (32 x 32).
inline constexpr const char* OptionsDecorationNames[] = {"OPTGENERAL", "OPTSTATUS", "OPTSOUND"};

// The longest sound file name kept (PlayFile, PlayStartFile).
inline constexpr size_t MaxSoundFileName = 255;

class TCalendarOptionsForm : public platform::TTntForm {
 public:
  // Becomes CalendarOptionsForm.
  explicit TCalendarOptionsForm(platform::TComponent* owner);
  ~TCalendarOptionsForm() override;

  platform::TTntPageControl* PageControl;
  platform::TTntTabSheet* GeneralSheet;
  platform::TTntGroupBox* GeneralBox;
  platform::TImage* GeneralImage;
  platform::TTntCheckBox* AutoSynchronize;
  platform::TTntLabel* SynchroIntL;
  TAdvancedEdit* SynchroInt;
  platform::TTntCheckBox* SynchronizeStartExit;
  platform::TTntGroupBox* ProgressBox;
  platform::TImage* StatusImage;
  platform::TTntCheckBox* ProgressShow;
  platform::TTntCheckBox* ProgressClose;
  platform::TTntGroupBox* SoundBox;
  platform::TImage* SoundImage;
  platform::TTntLabel* PlayStartL;
  platform::TTntEdit* PlayStart;
  platform::TTntButton* PSPButton;
  platform::TTntLabel* PlayLabel;
  platform::TTntEdit* PlayEdit;
  platform::TTntButton* PSTTntButton;
  platform::TTntTabSheet* AdvancedSheet;
  platform::TTntGroupBox* AdvancedBox;
  platform::TTntCheckBox* MultithreadBox;
  platform::TTntCheckBox* Log;
  platform::TTntButton* OpenLog;
  platform::TTntCheckBox* SilentMode;
  platform::TTntButton* OKButton;
  platform::TTntButton* CancelButton;
  platform::TTntOpenDialog* OpenDialog;
  platform::TImageList* ImageList;

  // Handlers.
  // First page; the controls from GlobalSettings; AutoSynchronizeClick;
  // SynchronizeStartExit takes the focus.
  void FormShow(platform::TObject* Sender);
  // Escape is swallowed and closes the dialog without saving.
  void FormKeyPress(platform::TObject* Sender, char& Key);
  // The controls into GlobalSettings (the interval read with TextToNum, the
  // sound files cut to MaxSoundFileName), then gwo.cfg is saved.
  void OKButtonClick(platform::TObject* Sender);
  // Closes the dialog; nothing is written.
  void CancelButtonClick(platform::TObject* Sender);
  // The interval edit is enabled exactly while AutoSynchronize is checked.
  void AutoSynchronizeClick(platform::TObject* Sender);
  // Both "..." buttons: tag 0 picks the start sound (PlayStart), tag 1 the
  // finish sound (PlayEdit) through the open dialog, starting at the edit's
  // folder and file.
  void PSTTntButtonClick(platform::TObject* Sender);
  // The shell opens the add-in's debug log (verb "open", no owner window),
  // whether or not logging is on.
  void OpenLogClick(platform::TObject* Sender);
};

// The add-in's options dialog (null while there is none).
extern TCalendarOptionsForm* CalendarOptionsForm;

// The file the add-in's debug log writes: AddinDebug's, or debug.log in the
// data folder before the start-up named it.
std::string AddinLogFileName();

// Registers the dialog's pictures among the add-in's bitmaps and
// TCalendarOptionsForm with the form factory (in place of its placeholder).
void RegisterCalendarOptionsForm();

}  // namespace qz
