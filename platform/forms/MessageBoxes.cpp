/*
 * Answers message boxes with a button id, without drawing anything. MessageBoxUtf8 converts its
 * texts and goes through MessageBoxW, which asks the installed driver or falls back to
 * MessageBoxDefault. The scripted driver uses the same button helpers, so both paths agree on
 * which buttons a style shows.
 */
#include "platform/forms/MessageBoxes.h"

#include <algorithm>
#include <atomic>

#include "platform/win/CodePage.h"

namespace qz::platform {

namespace {

std::atomic<TMessageBoxDriver*> gDriver{nullptr};

}  // namespace

// The swap is atomic and yields the old driver, which is what lets a scope put it back.
TMessageBoxDriver* SetMessageBoxDriver(TMessageBoxDriver* driver) { return gDriver.exchange(driver); }

// The low four bits choose the set; a value outside the listed ones shows OK alone.
std::vector<int> MessageBoxButtons(uint32_t style) {
  switch (style & 0xF) {
    case MB_OKCANCEL: return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE: return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL: return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO: return {IDYES, IDNO};
    case MB_RETRYCANCEL: return {IDRETRY, IDCANCEL};
    default: return {IDOK};
  }
}

int MessageBoxDefault(uint32_t style) {
  std::vector<int> buttons = MessageBoxButtons(style);
  // Bits 8 to 11 hold the default's index. For style 0x124 the set is 4 (Yes, No) and the index is
  // 1, so the answer is IDNO; an index past the last button gives the first.
  size_t which = (style >> 8) & 0xF;
  return which < buttons.size() ? buttons[which] : buttons[0];
}

int MessageBoxW(HWND owner, const std::u16string& text, const std::u16string& caption, uint32_t style) {
  TMessageBoxCall call{owner, text, caption, style, 0};
  TMessageBoxDriver* driver = gDriver.load();
  return driver ? driver->Answer(call) : MessageBoxDefault(style);
}

int MessageBoxUtf8(HWND owner, const std::string& text, const std::string& caption, uint32_t style) {
  return MessageBoxW(owner, Utf8ToWide(text), Utf8ToWide(caption), style);
}

int TScriptedBoxDriver::Answer(const TMessageBoxCall& call) {
  std::lock_guard<std::mutex> guard(FLock);
  int answer = MessageBoxDefault(call.Style);
  if (!FAnswers.empty()) {
    int scripted = FAnswers.front();
    // Used up even when the box lacks that button, so later answers stay in step with their boxes.
    FAnswers.pop_front();
    std::vector<int> buttons = MessageBoxButtons(call.Style);
    if (std::find(buttons.begin(), buttons.end(), scripted) != buttons.end())
      answer = scripted;
    else
      ++FScriptErrors;
  }
  FCalls.push_back(call);
  // The record keeps the answer really given, not the scripted one that was refused.
  FCalls.back().Answer = answer;
  return answer;
}

void TScriptedBoxDriver::Queue(int answer) {
  std::lock_guard<std::mutex> guard(FLock);
  FAnswers.push_back(answer);
}

std::vector<TMessageBoxCall> TScriptedBoxDriver::Calls() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FCalls;
}

std::vector<std::string> TScriptedBoxDriver::Texts() const {
  std::lock_guard<std::mutex> guard(FLock);
  std::vector<std::string> texts;
  for (const auto& c : FCalls) texts.push_back(WideToUtf8(c.Text));
  return texts;
}

int TScriptedBoxDriver::ScriptErrors() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FScriptErrors;
}

void TScriptedBoxDriver::Clear() {
  std::lock_guard<std::mutex> guard(FLock);
  FAnswers.clear();
  FCalls.clear();
  FScriptErrors = 0;
}

}  // namespace qz::platform
