// The file open and save dialogs of the headless forms layer. Nothing is
// shown: Execute hands the dialog's settings to the installed file dialog
// driver, which answers with a chosen file or a cancel. Tests install a
// TScriptedFileDialogDriver that records every call and answers from a
// script; without a driver every dialog is cancelled.
//
// A confirmed dialog sets FileName to the chosen path. With ofFileMustExist
// (open) or ofPathMustExist a scripted answer naming a file or folder that
// does not exist is refused, as the dialog refuses it: it counts as a
// script error and the dialog is cancelled.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/forms/Forms.h"

namespace qz::platform {

using TOpenOptions = uint32_t;
constexpr TOpenOptions ofReadOnly = 0x1;
constexpr TOpenOptions ofOverwritePrompt = 0x2;
constexpr TOpenOptions ofHideReadOnly = 0x4;
constexpr TOpenOptions ofNoChangeDir = 0x8;
constexpr TOpenOptions ofPathMustExist = 0x800;
constexpr TOpenOptions ofFileMustExist = 0x1000;
constexpr TOpenOptions ofEnableSizing = 0x800000;

// One Execute as the driver sees it.
struct TFileDialogCall {
  std::string DialogClass;  // TOpenDialog, TSaveDialog or a subclass's name
  std::string Name;
  std::u16string Title;
  std::u16string Filter;  // "Wave files|*.wav"
  int FilterIndex = 1;
  std::string InitialDir;
  std::string FileName;
  std::string DefaultExt;
  TOpenOptions Options = 0;
  bool Confirmed = false;
  std::string Chosen;  // the file chosen when Confirmed
};

class TFileDialogDriver {
 public:
  virtual ~TFileDialogDriver() = default;
  // True with the chosen file in FileName to confirm; False to cancel.
  virtual bool Answer(const TFileDialogCall& call, std::string& FileName) = 0;
};

// Installs the driver of every file dialog (null: none, every dialog is
// cancelled). The caller keeps ownership; the previous driver is returned.
TFileDialogDriver* SetFileDialogDriver(TFileDialogDriver* driver);

class TOpenDialog : public TComponent {
 public:
  using TComponent::TComponent;
  // Asks the driver; True when a file was chosen (FileName then holds it).
  bool Execute();

  std::u16string Title;
  std::u16string Filter;
  int FilterIndex = 1;
  std::string InitialDir;
  std::string FileName;
  std::string DefaultExt;
  TOpenOptions Options = ofHideReadOnly | ofEnableSizing;
};

class TSaveDialog : public TOpenDialog {
 public:
  using TOpenDialog::TOpenDialog;
};

class TTntOpenDialog : public TOpenDialog {
 public:
  using TOpenDialog::TOpenDialog;
};

class TTntSaveDialog : public TSaveDialog {
 public:
  using TSaveDialog::TSaveDialog;
};

// The test driver: answers from a queue (a file to choose or a cancel; an
// empty queue cancels) and keeps every call with what it answered. Safe to
// use from several threads.
class TScriptedFileDialogDriver : public TFileDialogDriver {
 public:
  bool Answer(const TFileDialogCall& call, std::string& FileName) override;
  void QueueFile(const std::string& path);
  void QueueCancel();
  std::vector<TFileDialogCall> Calls() const;
  // Answers the dialog refused (a missing file or folder where it must exist).
  int ScriptErrors() const;
  size_t Pending() const;
  void Clear();

 private:
  struct TAnswer {
    bool Confirm;
    std::string Path;
  };
  mutable std::mutex FLock;
  std::deque<TAnswer> FAnswers;
  std::vector<TFileDialogCall> FCalls;
  int FScriptErrors = 0;
};

class TFileDialogDriverScope {
 public:
  explicit TFileDialogDriverScope(TFileDialogDriver* driver) : FPrevious(SetFileDialogDriver(driver)) {}
  ~TFileDialogDriverScope() { SetFileDialogDriver(FPrevious); }
  TFileDialogDriverScope(const TFileDialogDriverScope&) = delete;
  TFileDialogDriverScope& operator=(const TFileDialogDriverScope&) = delete;

 private:
  TFileDialogDriver* FPrevious;
};

// ---- the find dialog --------------------------------------------------------------------------
// A modeless dialog: Execute shows it and returns at once; while it is
// shown the user's search (UserFindNext) sets the text to find and the
// options the user can change (direction, match case, whole word), adds
// frFindNext and runs OnFind. The dialog has a window of its own, so that
// message boxes can be owned by it.
using TFindOptions = uint32_t;
constexpr TFindOptions frDown = 0x1;
constexpr TFindOptions frWholeWord = 0x2;
constexpr TFindOptions frMatchCase = 0x4;
constexpr TFindOptions frFindNext = 0x8;

class TFindDialog : public TComponent {
 public:
  explicit TFindDialog(TComponent* owner);
  ~TFindDialog() override;
  std::u16string GetFindText() const;
  void SetFindText(const std::u16string& text);
  // frDown at first.
  TFindOptions GetOptions() const;
  void SetOptions(TFindOptions options);
  // Shows the dialog (again); True.
  bool Execute();
  // Hides it.
  void CloseDialog();
  bool GetVisible() const;
  HWND Handle() const { return FHandle; }
  // The user asks for the next hit of Text with Options (of frDown,
  // frMatchCase and frWholeWord; the others are ignored), holding no key;
  // False while the dialog is not shown.
  bool UserFindNext(const std::u16string& Text, TFindOptions Options);

  TNotifyEvent OnFind;

 private:
  HWND FHandle;
  std::u16string FFindText;
  TFindOptions FOptions = frDown;
  bool FVisible = false;
};

class TTntFindDialog : public TFindDialog {
 public:
  using TFindDialog::TFindDialog;
};

// ---- dialog units and text measure -----------------------------------------------------------
// The system's dialog base units: low word the average character width (8),
// high word the character height (16), in pixels, as GetDialogBaseUnits.
// A horizontal dialog unit is base width / 4 pixels, a vertical one base
// height / 8.
long GetDialogBaseUnits();
int DialogUnitsToPixelsX(int units);
int DialogUnitsToPixelsY(int units);

// The fixed text measure of the dialogs' font: every character is 6
// pixels wide and a line 13 pixels high, whatever the character.
constexpr int kTextCharWidth = 6;
constexpr int kTextLineHeight = 13;
int TextWidth(const std::u16string& text);
int TextWidth(const std::string& text);  // one character a byte

// A text fitted into Width pixels with an ellipsis "...", as drawing text
// with an ellipsis does: an end ellipsis keeps the longest start that fits
// with "..." after it; a path ellipsis keeps the last component (from the
// last "/" or "\") and puts "..." in place of as much of the middle as
// needed, falling back to an end ellipsis of "..." and the last component
// when even that does not fit. A text that fits is returned as it is.
enum class TEllipsis { End, Path };
std::string FitText(const std::string& text, int Width, TEllipsis mode);

}  // namespace qz::platform
