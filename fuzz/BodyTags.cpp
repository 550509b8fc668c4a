// Body tags on any message file. The tag files hold one marker line each, so
// the copy must be the message itself (its lines ended by CR LF) plus marker
// lines (and the HTML wrapping around them) and nothing else, whenever no part
// is base64 (those are decoded and encoded again). Named parts and every
// other part thus stay as they were.
//
// An input starting with the line "#nest N" stands for N multiparts nested
// in each other (N up to 100000) around the rest of the input, so deep
// nestings fit in a small seed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "fuzz/support/FuzzFolder.h"
#include "platform/rtl/Classes.h"
#include "server/core/BodyTagUnit.h"

namespace {

const char* const kMarkers[] = {"QZTAGHEAD", "QZTAGFOOT", "QZHTMLHEAD", "QZHTMLFOOT"};

bool IsMarker(std::string_view Line) {
  for (const char* M : kMarkers)
    if (Line == M) return true;
  return false;
}

// The lines of a text one by one: LF ends a line, a CR before it goes.
class TLineReader {
 public:
  explicit TLineReader(std::string_view Text) : FText(Text) {}
  bool Next(std::string_view& Line) {
    if (FPos >= FText.size()) return false;
    size_t End = FText.find('\n', FPos);
    const bool HasLF = End != std::string_view::npos;
    if (!HasLF) End = FText.size();
    Line = FText.substr(FPos, End - FPos);
    if (HasLF && !Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
    FPos = End + 1;
    return true;
  }

 private:
  std::string_view FText;
  size_t FPos = 0;
};

std::string Expand(const std::string& Input) {
  if (Input.rfind("#nest ", 0) != 0) return Input;
  const size_t Lf = Input.find('\n');
  const std::string Rest = Lf == std::string::npos ? std::string() : Input.substr(Lf + 1);
  long Count = std::strtol(Input.c_str() + 6, nullptr, 10);
  if (Count < 0) Count = 0;
  if (Count > 100000) Count = 100000;
  std::string Message = "Content-Type: multipart/mixed; boundary=\"n\"\r\n\r\n";
  for (long I = 1; I < Count; ++I) Message += "--n\r\nContent-Type: multipart/mixed; boundary=\"n\"\r\n\r\n";
  Message += "--n\r\n" + Rest;
  for (long I = 0; I < Count; ++I) Message += "\r\n--n--\r\n";
  return Message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string& Dir = qz::fuzz::FuzzFolder("qz-fuzz-bodytags", {"config", "temp"});
  static const bool Ready = [&] {
    qz::ConfigPath = Dir + "config/";
    qz::ServerConfig.TempPath = Dir + "temp/";
    qz::fuzz::WriteFuzzFile(Dir + "config/h.txt", "QZTAGHEAD\r\n");
    qz::fuzz::WriteFuzzFile(Dir + "config/f.txt", "QZTAGFOOT\r\n");
    qz::fuzz::WriteFuzzFile(Dir + "config/h.htm", "QZHTMLHEAD\r\n");
    qz::fuzz::WriteFuzzFile(Dir + "config/f.htm", "QZHTMLFOOT\r\n");
    return true;
  }();
  (void)Ready;
  const std::string Input = Expand(std::string(reinterpret_cast<const char*>(Data), Size));
  const std::string In = Dir + "in.eml";
  qz::fuzz::WriteFuzzFile(In, Input);
  // The first byte picks the tag lists: text only, HTML only, both.
  const char* const Specs[][2] = {{"h.txt", "f.txt"}, {"h.htm", "f.htm"}, {"h.txt;h.htm", "f.htm;f.txt"}};
  const auto& Spec = Specs[Size > 0 ? Data[0] % 3 : 0];
  qz::TShortString NewFile;
  qz::AddBodyTags(In, Spec[0], Spec[1], nullptr, false, NewFile);
  if (NewFile == In) abort();  // the copy is always made here
  const std::string Out = qz::fuzz::ReadFuzzFile(NewFile);
  std::remove(NewFile.c_str());
  if (qz::platform::LowerCase(Input).find("base64") != std::string::npos) return 0;

  // The copy without the marker lines and their wrapping is the message.
  TLineReader Copy(Out), Original(Input);
  std::string_view Previous, Line, Next, Expected;
  bool HaveNext = Copy.Next(Next);
  while (HaveNext) {
    Line = Next;
    HaveNext = Copy.Next(Next);
    const bool Skip = IsMarker(Line) || (Line == "<HTML><BODY><PRE>" && HaveNext && IsMarker(Next)) ||
                      (Line == "</PRE></BODY></HTML>" && IsMarker(Previous));
    Previous = Line;
    if (Skip) continue;
    if (!Original.Next(Expected) || Expected != Line) abort();
  }
  if (Original.Next(Expected)) abort();
  return 0;
}
