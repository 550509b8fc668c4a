/*
 * Runs file and find dialogs without a screen and measures text with a fixed character width.
 * TOpenDialog::Execute packs its fields into a call record and hands it to the installed driver,
 * which stands in for the user. The scripted driver takes its answers from a queue, checks them
 * against the dialog's options and the file system, and logs the call. The find dialog is a
 * visible flag with stored text and options, and UserFindNext plays the user's part and runs
 * OnFind.
 */
#include "platform/forms/Dialogs.h"

#include <atomic>
#include <sys/stat.h>

namespace qz::platform {

namespace {

// Only the pointer is atomic and nothing here frees the driver, so it has to outlive the Execute
// calls that use it.
std::atomic<TFileDialogDriver*> gFileDriver{nullptr};

// stat follows symbolic links, so a link to a regular file counts; a path that cannot be read
// counts as no file.
bool IsFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "a.txt" gives ".", "/a.txt" gives "/" and "/x/a.txt" gives "/x".
std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The longest start of text that fits into width with "..." after it.
std::string EndEllipsis(const std::string& text, int width) {
  // Three characters are kept for the dots: a width of 10 characters leaves 7 for the text.
  const int room = width / kTextCharWidth - 3;
  if (room <= 0) return "...";
  return text.substr(0, static_cast<size_t>(room)) + "...";
}

}  // namespace

// Returns the driver that was installed before, so a caller can put it back.
TFileDialogDriver* SetFileDialogDriver(TFileDialogDriver* driver) { return gFileDriver.exchange(driver); }

bool TOpenDialog::Execute() {
  TFileDialogCall call;
  call.DialogClass = ClassName();
  call.Name = GetName();
  call.Title = Title;
  call.Filter = Filter;
  call.FilterIndex = FilterIndex;
  call.InitialDir = InitialDir;
  call.FileName = FileName;
  call.DefaultExt = DefaultExt;
  call.Options = Options;
  TFileDialogDriver* driver = gFileDriver.load();
  std::string chosen;
  // The driver writes into a local, because the scripted one hands back the path even when it
  // refuses it. FileName thus changes only on a confirmed answer.
  if (!driver || !driver->Answer(call, chosen)) return false;
  FileName = chosen;
  return true;
}

bool TScriptedFileDialogDriver::Answer(const TFileDialogCall& call, std::string& FileName) {
  std::lock_guard<std::mutex> guard(FLock);
  TFileDialogCall kept = call;
  // With nothing queued the call counts as cancelled.
  TAnswer answer{false, {}};
  if (!FAnswers.empty()) {
    answer = FAnswers.front();
    FAnswers.pop_front();
  }
  if (answer.Confirm) {
    // Save dialogs are told apart by class name and may name a file that does not exist yet; the
    // folder test below applies to both kinds.
    const bool save = call.DialogClass.find("Save") != std::string::npos;
    bool refused = false;
    if ((call.Options & ofFileMustExist) && !save && !IsFile(answer.Path)) refused = true;
    if ((call.Options & ofPathMustExist) && !IsFolder(FolderOf(answer.Path))) refused = true;
    if (refused) {
      ++FScriptErrors;
      // A refused path becomes a cancel for the program and shows up in ScriptErrors.
      answer.Confirm = false;
    }
  }
  kept.Confirmed = answer.Confirm;
  if (answer.Confirm) kept.Chosen = answer.Path;
  FCalls.push_back(kept);
  FileName = answer.Path;
  return answer.Confirm;
}

void TScriptedFileDialogDriver::QueueFile(const std::string& path) {
  std::lock_guard<std::mutex> guard(FLock);
  FAnswers.push_back(TAnswer{true, path});
}

void TScriptedFileDialogDriver::QueueCancel() {
  std::lock_guard<std::mutex> guard(FLock);
  FAnswers.push_back(TAnswer{false, {}});
}

std::vector<TFileDialogCall> TScriptedFileDialogDriver::Calls() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FCalls;
}

int TScriptedFileDialogDriver::ScriptErrors() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FScriptErrors;
}

size_t TScriptedFileDialogDriver::Pending() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FAnswers.size();
}

void TScriptedFileDialogDriver::Clear() {
  std::lock_guard<std::mutex> guard(FLock);
  FAnswers.clear();
  FCalls.clear();
  FScriptErrors = 0;
}

// ---- dialog units and text measure -----------------------------------------------------------
long GetDialogBaseUnits() { return (16L << 16) | 8L; }

// The low word is 8, so 10 units are 10 * 8 / 4 = 20 pixels.
int DialogUnitsToPixelsX(int units) { return units * (GetDialogBaseUnits() & 0xFFFF) / 4; }

// The high word is 16, so 10 units are 10 * 16 / 8 = 20 pixels.
int DialogUnitsToPixelsY(int units) { return units * ((GetDialogBaseUnits() >> 16) & 0xFFFF) / 8; }

int TextWidth(const std::u16string& text) { return static_cast<int>(text.size()) * kTextCharWidth; }

// Counts bytes, so a UTF-8 character of several bytes is as wide as that many letters.
int TextWidth(const std::string& text) { return static_cast<int>(text.size()) * kTextCharWidth; }

std::string FitText(const std::string& text, int Width, TEllipsis mode) {
  if (TextWidth(text) <= Width) return text;
  if (mode == TEllipsis::End) return EndEllipsis(text, Width);
  const size_t sep = text.find_last_of("/\\");
  if (sep == std::string::npos) return EndEllipsis(text, Width);
  const std::string tail = text.substr(sep);
  // The tail keeps its separator. At 20 characters "/home/user/docs/report.txt" has a tail of 11,
  // leaving 20 - 3 - 11 = 6, and becomes "/home/.../report.txt".
  const int room = Width / kTextCharWidth - 3 - static_cast<int>(tail.size());
  // Dots and tail alone are too wide, so the file name is cut at its end as well.
  if (room < 0) return EndEllipsis("..." + tail, Width);
  return text.substr(0, static_cast<size_t>(room)) + "..." + tail;
}

// ---- the find dialog --------------------------------------------------------------------------
TFindDialog::TFindDialog(TComponent* owner) : TComponent(owner), FHandle(AllocateHWnd([](TMessage&) {})) {}

// Gives back the window handle that the constructor allocated.
TFindDialog::~TFindDialog() { DeallocateHWnd(FHandle); }

std::u16string TFindDialog::GetFindText() const { return FFindText; }

void TFindDialog::SetFindText(const std::u16string& text) { FFindText = text; }

TFindOptions TFindDialog::GetOptions() const { return FOptions; }

void TFindDialog::SetOptions(TFindOptions options) { FOptions = options; }

// Returns at once without waiting for the user; searches arrive later through OnFind.
bool TFindDialog::Execute() {
  FVisible = true;
  return true;
}

void TFindDialog::CloseDialog() { FVisible = false; }

bool TFindDialog::GetVisible() const { return FVisible; }

bool TFindDialog::UserFindNext(const std::u16string& Text, TFindOptions Options) {
  if (!FVisible) return false;
  constexpr TFindOptions user = frDown | frMatchCase | frWholeWord;
  FFindText = Text;
  // Takes just the three user flags from Options and keeps the program's other flags. Text and
  // options are stored before OnFind, whose handler reads them from the dialog.
  FOptions = (FOptions & ~user) | (Options & user) | frFindNext;
  if (OnFind) OnFind(this);
  return true;
}

}  // namespace qz::platform
