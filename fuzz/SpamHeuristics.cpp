// Message files of any bytes through the antispam body tests and the
// duplicate counter: the first byte picks the part counts and the hash
// mode, the rest is the message. The tests set only their own detail bits,
// add exactly the scores of the bits they set and report whether any fired;
// the text normalisation leaves no line breaks, tabs, doubled or outer
// blanks, keeps only letters in letter mode and is stable when repeated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/support/FuzzFolder.h"
#include "server/antispam/AntiSpamChecksUnit.h"
#include "server/core/AntiSpamSettingsUnit.h"
#include "server/core/SMTPUnit.h"

namespace {

void CheckNormalized(const std::string& Source, bool LettersOnly) {
  std::string Text = Source;
  qz::NormalizeSpamText(Text, LettersOnly);
  for (size_t I = 0; I < Text.size(); ++I) {
    const unsigned char C = static_cast<unsigned char>(Text[I]);
    if (C == '\r' || C == '\n' || C == '\t') std::abort();
    if (C == ' ' && (I == 0 || I + 1 == Text.size() || Text[I - 1] == ' ')) std::abort();
    if (LettersOnly && !(C == ' ' || (C >= 'a' && C <= 'z') || C >= 0x80)) std::abort();
  }
  if (LettersOnly) {
    const std::string Padded = " " + Text + " ";
    for (size_t I = 0; I + 2 < Padded.size(); ++I)
      if (Padded[I] == ' ' && Padded[I + 1] != ' ' && Padded[I + 2] == ' ') std::abort();
  }
  std::string Again = Text;
  qz::NormalizeSpamText(Again, LettersOnly);
  if (Again != Text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string& Dir = qz::fuzz::FuzzFolder("qz-fuzz-spamheuristics", {"antispam"});
  const std::string Message(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string Path = Dir + "message.eml";
  qz::fuzz::WriteFuzzFile(Path, Message);

  qz::ResetAntiSpamSettings();
  qz::TAntiSpamSettings& S = qz::AntiSpamSettings();
  S.HTMLWords = "casino;;<iframe";
  S.BlacklistCheck = true;
  S.BlacklistWords = "viagra; offer";
  S.AntiSpamFolder = Dir + "antispam/";
  S.HashMode = data[0] % 3;

  const int32_t HtmlParts = data[0] >> 6;
  const int32_t PlainParts = (data[0] >> 4) & 3;
  qz::TSMTPConnection Conn;
  Conn.FileName = Path;
  Conn.RecipientCount = 1;
  const bool Fired = qz::HeuristicChecks(Conn, HtmlParts, PlainParts, (data[0] & 8) != 0);
  if (Conn.SpamDetails & ~uint32_t(0x1FF)) std::abort();
  if (Fired != (Conn.SpamDetails != 0)) std::abort();
  struct {
    uint32_t Bit;
    double Score;
  } const Scores[] = {{qz::sdTextMismatch, S.TextMismatchScore}, {qz::sdRemoteImage, S.RemoteImageScore},
                      {qz::sdNoText, S.NoTextScore},             {qz::sdImage, S.ImageScore},
                      {qz::sdBlankSubject, S.BlankSubjectScore}, {qz::sdReceived, S.ReceivedScore},
                      {qz::sdScript, S.ScriptScore},             {qz::sdHTMLWords, S.HTMLWordsScore},
                      {qz::sdBlacklistWord, S.ChallengeBlacklistScore}};
  int32_t Expected = 0;
  for (const auto& R : Scores)
    if (Conn.SpamDetails & R.Bit) Expected += qz::SpamPoints(R.Score);
  if (Conn.SpamScore != Expected) std::abort();

  Conn.SpamScore = 0;
  qz::CheckMessageHash(Conn);
  if (Conn.SpamScore < 0) std::abort();

  CheckNormalized(Message, false);
  CheckNormalized(Message, true);
  qz::ResetAntiSpamSettings();
  return 0;
}
