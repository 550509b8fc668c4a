#include "platform/forms/MessageBoxes.h"

#include <atomic>
#include <algorithm>

namespace qz::platform {

namespace {

std::atomic<TMessageBoxDriver*> gDriver{nullptr};

std::u16string FromUtf8(const std::string& s) {
  std::u16string r;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      len = 2;
    } else if ((c >> 4) == 14 && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      len = 3;
    } else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      len = 4;
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      r += static_cast<char16_t>(0xD800 + (cp >> 10));
      r += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      r += static_cast<char16_t>(cp);
    }
  }
  return r;
}

std::string ToUtf8(const std::u16string& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      r += static_cast<char>(cp);
    } else if (cp < 0x800) {
      r += static_cast<char>(0xC0 | (cp >> 6));
      r += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      r += static_cast<char>(0xE0 | (cp >> 12));
      r += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      r += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      r += static_cast<char>(0xF0 | (cp >> 18));
      r += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      r += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      r += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return r;
}

}  // namespace

TMessageBoxDriver* SetMessageBoxDriver(TMessageBoxDriver* driver) { return gDriver.exchange(driver); }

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
  size_t which = (style >> 8) & 0xF;
  return which < buttons.size() ? buttons[which] : buttons[0];
}

int MessageBoxW(HWND owner, const std::u16string& text, const std::u16string& caption, uint32_t style) {
  TMessageBoxCall call{owner, text, caption, style, 0};
  TMessageBoxDriver* driver = gDriver.load();
  return driver ? driver->Answer(call) : MessageBoxDefault(style);
}

int MessageBoxUtf8(HWND owner, const std::string& text, const std::string& caption, uint32_t style) {
  return MessageBoxW(owner, FromUtf8(text), FromUtf8(caption), style);
}

int TScriptedBoxDriver::Answer(const TMessageBoxCall& call) {
  std::lock_guard<std::mutex> guard(FLock);
  int answer = MessageBoxDefault(call.Style);
  if (!FAnswers.empty()) {
    int scripted = FAnswers.front();
    FAnswers.pop_front();
    std::vector<int> buttons = MessageBoxButtons(call.Style);
    if (std::find(buttons.begin(), buttons.end(), scripted) != buttons.end())
      answer = scripted;
    else
      ++FScriptErrors;
  }
  FCalls.push_back(call);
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
  for (const auto& c : FCalls) texts.push_back(ToUtf8(c.Text));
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
