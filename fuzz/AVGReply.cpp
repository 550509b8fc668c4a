// Feeds arbitrary bytes as an AVG daemon's reply to the piece reader: whole,
// split in two at every point (at 64 points spread over longer inputs) and
// in pieces of the daemon reader's size, with and without a transcript.
// Each result is checked against the framing: the reply is the first line
// (up to its LF) whose fourth character is not "-", when that LF lies
// within the first 64 KiB; its code is its first three characters when
// they are digits, else 0. The transcript is every byte taken. The greeting
// information parser gets the input as a transcript.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/antispam/AV_AVG.h"

namespace {

struct TModel {
  int32_t State = 0;
  std::string Text;
  int32_t Code = 0;
};

TModel Expected(const std::string& All) {
  TModel M;
  size_t Start = 0;
  while (true) {
    const size_t Eol = All.find('\n', Start);
    if (Eol == std::string::npos || Eol >= qz::AVGMaxReply) break;
    if (Eol - Start >= 3 && All[Start + 3] == '-') {
      Start = Eol + 1;
      continue;
    }
    M.State = 1;
    M.Text = All.substr(Start, Eol + 1 - Start);
    bool Digits = M.Text.size() >= 3;
    for (size_t i = 0; i < 3 && Digits; ++i) Digits = M.Text[i] >= '0' && M.Text[i] <= '9';
    M.Code = Digits ? (M.Text[0] - '0') * 100 + (M.Text[1] - '0') * 10 + (M.Text[2] - '0') : 0;
    return M;
  }
  M.State = All.size() >= qz::AVGMaxReply ? -1 : 0;
  return M;
}

void Check(const std::vector<std::string>& Pieces, const TModel& Want, bool Transcript) {
  qz::TAVGReply Reply;
  Reply.KeepTranscript = Transcript;
  int32_t State = 0;
  std::string Taken;
  for (const std::string& P : Pieces) {
    if (State != 0) break;
    State = qz::AVGTakePiece(Reply, P);
    Taken += P;
  }
  if (State != Want.State) std::abort();
  if (State == 1 && (Reply.Text != Want.Text || Reply.Code != Want.Code || !Reply.Complete)) std::abort();
  if (Reply.Received > qz::AVGMaxReply) std::abort();
  if (Transcript && Reply.Transcript != Taken.substr(0, Reply.Received)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string Input(reinterpret_cast<const char*>(data), size);
  const TModel Want = Expected(Input);
  Check({Input}, Want, false);
  const size_t Step = size > 64 ? size / 64 : 1;
  for (size_t Split = 0; Split <= size; Split += Step)
    Check({Input.substr(0, Split), Input.substr(Split)}, Want, (Split & 1) != 0);
  std::vector<std::string> Pieces;
  for (size_t At = 0; At < size; At += qz::AVGPieceSize) Pieces.push_back(Input.substr(At, qz::AVGPieceSize));
  Check(Pieces, Want, true);
  qz::TAVEngineInfo Info;
  qz::AVGParseGreetingInfo(Input, Info);
  if (Info.Version.size() > 63 || Info.Date.size() > 31) std::abort();
  return 0;
}
