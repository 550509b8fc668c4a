// Message boxes of the headless forms layer. Nothing is drawn: every box is
// handed to the installed driver, which answers it with a button id; tests
// install a TScriptedBoxDriver that records each box (owner, text, caption,
// style) and answers from a script. Without a driver a box is answered with
// its default button (MB_DEFBUTTON1..3 of the buttons its style shows), as
// pressing Enter would, and nothing is recorded.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace qz::platform {

using HWND = void*;

// Button sets and flags of the style argument.
constexpr uint32_t MB_OK = 0x0;
constexpr uint32_t MB_OKCANCEL = 0x1;
constexpr uint32_t MB_ABORTRETRYIGNORE = 0x2;
constexpr uint32_t MB_YESNOCANCEL = 0x3;
constexpr uint32_t MB_YESNO = 0x4;
constexpr uint32_t MB_RETRYCANCEL = 0x5;
constexpr uint32_t MB_ICONERROR = 0x10;
constexpr uint32_t MB_ICONQUESTION = 0x20;
constexpr uint32_t MB_ICONWARNING = 0x30;
constexpr uint32_t MB_ICONINFORMATION = 0x40;
constexpr uint32_t MB_DEFBUTTON1 = 0x0;
constexpr uint32_t MB_DEFBUTTON2 = 0x100;
constexpr uint32_t MB_DEFBUTTON3 = 0x200;
constexpr uint32_t MB_APPLMODAL = 0x0;
constexpr uint32_t MB_SYSTEMMODAL = 0x1000;
constexpr uint32_t MB_TASKMODAL = 0x2000;

// Answers.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// One box as it was asked.
struct TMessageBoxCall {
  HWND Owner = nullptr;
  std::u16string Text;
  std::u16string Caption;
  uint32_t Style = 0;
  int Answer = 0;
};

class TMessageBoxDriver {
 public:
  virtual ~TMessageBoxDriver() = default;
  // The button id the box is answered with.
  virtual int Answer(const TMessageBoxCall& call) = 0;
};

// Installs the driver every box goes to (null: default buttons). The caller
// keeps ownership; the previous driver is returned.
TMessageBoxDriver* SetMessageBoxDriver(TMessageBoxDriver* driver);

// The button ids a style shows, in order; its default button.
std::vector<int> MessageBoxButtons(uint32_t style);
int MessageBoxDefault(uint32_t style);

// Shows a box; the result is the id of the button that answered it.
int MessageBoxW(HWND owner, const std::u16string& text, const std::u16string& caption, uint32_t style);
// Texts in UTF-8.
int MessageBoxUtf8(HWND owner, const std::string& text, const std::string& caption, uint32_t style);

// The test driver: answers from a queue of button ids (then the default
// button) and keeps every call. Safe to use from several threads. An answer
// that the box does not show is a script error: the box then gets its
// default button and ScriptErrors counts it.
class TScriptedBoxDriver : public TMessageBoxDriver {
 public:
  int Answer(const TMessageBoxCall& call) override;
  void Queue(int answer);
  std::vector<TMessageBoxCall> Calls() const;
  // The text of every box, in UTF-8, in order.
  std::vector<std::string> Texts() const;
  int ScriptErrors() const;
  void Clear();

 private:
  mutable std::mutex FLock;
  std::deque<int> FAnswers;
  std::vector<TMessageBoxCall> FCalls;
  int FScriptErrors = 0;
};

// Installs a driver for the life of a scope and puts the previous one back.
class TMessageBoxDriverScope {
 public:
  explicit TMessageBoxDriverScope(TMessageBoxDriver* driver) : FPrevious(SetMessageBoxDriver(driver)) {}
  ~TMessageBoxDriverScope() { SetMessageBoxDriver(FPrevious); }
  TMessageBoxDriverScope(const TMessageBoxDriverScope&) = delete;
  TMessageBoxDriverScope& operator=(const TMessageBoxDriverScope&) = delete;

 private:
  TMessageBoxDriver* FPrevious;
};

}  // namespace qz::platform
