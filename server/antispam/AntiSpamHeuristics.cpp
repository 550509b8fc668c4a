// The body heuristics, the text normalisation they compare on, and the
// duplicate-message counter.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/DigestUnit.h"
#include "base/FileUnit.h"
#include "base/GlobalLockUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/MimeUnit.h"
#include "base/ServerLogUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "server/antispam/AntiSpamChecksUnit.h"
#include "server/antispam/LDUnit.h"
#include "server/core/AntiSpamSettingsUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {

namespace {

// The most bytes of decoded text a test reads of one kind of part.
constexpr int32_t kMaxTestText = 65536;
// The length of the prefixes compared by edit distance.
constexpr size_t kComparePrefix = 256;

// An empty result means that no part of the wanted type was found or that none of them gave text;
// the image test uses just that and asks for a single byte.
std::string PartsText(const std::string& FileName, const std::string& Pattern, int32_t MaxBytes) {
  std::string Text;
  int32_t Lines = 0;
  ExtractMessageText(FileName, Text, MaxBytes, Lines, ShortStr(Pattern), nullptr, 0, false);
  return Text;
}

// Whether the plain text and the HTML text, both normalised to letters,
// tell different stories.
bool TextsDiffer(const std::string& Plain, const std::string& Html) {
  // Equal texts leave here, two empty ones included, so Longer is above zero in the division
  // below.
  if (Plain == Html) return false;
  const double Longer = static_cast<double>(std::max(Plain.size(), Html.size()));
  const double Gap = static_cast<double>(Plain.size() > Html.size() ? Plain.size() - Html.size()
                                                                    : Html.size() - Plain.size());
  // Texts of 1000 and 840 bytes have a gap of 0.16 and differ at once; with 860 the gap is 0.14
  // and the prefixes decide.
  if (Gap / Longer > 0.15) return true;
  const std::string A = Plain.substr(0, kComparePrefix);
  const std::string B = Html.substr(0, kComparePrefix);
  if (A == B) return false;
  // One edit per ten bytes is tolerated: a full prefix of 256 bytes allows 25 edits and differs at
  // 26, while one shorter than ten bytes allows none.
  return LevenshteinDistance(A, B) > static_cast<int32_t>(A.size() / 10);
}

// Fired is set here and not cleared, so one flag shared by all the tests tells HeuristicChecks
// whether at least one of them hit.
void Fire(TSMTPConnection& Conn, uint32_t Bit, double Score, bool& Fired) {
  AddSpamScore(Conn, SpamPoints(Score));
  Conn.SpamDetails |= Bit;
  Fired = true;
}

// The items of a ";"-list of words, blanks around them dropped.
TStringArray WordList(const std::string& Text) {
  TStringArray Items;
  SplitToArray(Text, ';', Items, true);
  return Items;
}

}  // namespace

// Works in place. With LettersOnly the text is first cut down to words for comparing; without it
// markup and punctuation stay, so that tags can still be searched for.
void NormalizeSpamText(std::string& Text, bool LettersOnly) {
  Text = Trim(platform::LowerCase(Text));
  if (LettersOnly) {
    // The blank in front, and the one appended after the loop, give the first and the last word a
    // blank on both sides, so the removal below treats them like the others.
    std::string Kept = " ";
    for (char C : Text) {
      const unsigned char B = static_cast<unsigned char>(C);
      // Bytes from 0x80 up are kept so that UTF-8 letters survive. Digits and punctuation vanish
      // without leaving a blank: "v.i.a" becomes "via".
      if ((B >= 'a' && B <= 'z') || B >= 0x80)
        Kept += C;
      else if (C == '\t' || C == '\n' || C == ' ')
        Kept += ' ';
    }
    Kept += ' ';
    // A blank, one character and a blank become one blank, also where such
    // words follow one another.
    size_t I = 0;
    while (I + 2 < Kept.size()) {
      if (Kept[I] == ' ' && Kept[I + 1] != ' ' && Kept[I + 2] == ' ')
        Kept.erase(I + 1, 2);
      else
        ++I;
    }
    Text = Trim(Kept);
  }
  std::string Out;
  Out.reserve(Text.size());
  for (char C : Text) {
    if (C == '\r') continue;
    // This has to come before the test for a repeated blank, so that mixed runs shrink too:
    // "<img\r\n\tsrc=" becomes "<img src=", which is the form the searches look for.
    if (C == '\n' || C == '\t') C = ' ';
    if (C == ' ' && !Out.empty() && Out.back() == ' ') continue;
    Out += C;
  }
  Text = std::move(Out);
}

// Looks for substrings, not whole words, and case counts, so callers pass lowered text. Empty
// items are skipped because an empty string is found in every text.
bool AnyItemFound(const TStringArray& List, const std::string& Text) {
  for (const std::string& Item : List)
    if (!Item.empty() && Text.find(Item) != std::string::npos) return true;
  return false;
}

bool HeuristicChecks(TSMTPConnection& Conn, int32_t HTMLParts, int32_t PlainParts, bool WordsChanged) {
  const TAntiSpamSettings& S = AntiSpamSettings();
  // With nothing to test, the message file is not opened at all.
  if (!S.RemoteImageCheck && !S.NoTextCheck && !S.ScriptCheck && !S.TextMismatchCheck && !S.ImageCheck &&
      !S.BlankSubjectCheck && !S.ReceivedCheck && S.HTMLWords.empty() && !S.BlacklistCheck)
    return false;
  const std::string& File = Conn.FileName;
  // The header values come from one reading of the header block.
  TFileHeaders Headers(File);
  bool Fired = false;

  bool MismatchFired = false;
  // HTML with no plain text beside it counts as a mismatch without a comparison.
  if (S.TextMismatchCheck && HTMLParts > 0 && PlainParts == 0) {
    Fire(Conn, sdTextMismatch, S.TextMismatchScore, Fired);
    MismatchFired = true;
  }

  std::string Html;
  std::string Plain;
  bool PlainRead = false;
  // Reads the plain text on first use and keeps it. The separate flag lets an empty result count
  // as read too, so the file is not walked again for it.
  auto PlainText = [&]() -> const std::string& {
    if (!PlainRead) {
      Plain = PartsText(File, "text/plain", kMaxTestText);
      PlainRead = true;
    }
    return Plain;
  };

  if (HTMLParts > 0) {
    Html = PartsText(File, "text/html", kMaxTestText);
    NormalizeSpamText(Html, false);
    if (S.RemoteImageCheck &&
        (Html.find(" src=\"http://") != std::string::npos || Html.find(" src=http://") != std::string::npos ||
         Html.find(" src=\"https://") != std::string::npos || Html.find(" src=https://") != std::string::npos))
      Fire(Conn, sdRemoteImage, S.RemoteImageScore, Fired);
    if (S.NoTextCheck && Trim(HTMLToText(Html, "")).empty()) Fire(Conn, sdNoText, S.NoTextScore, Fired);
    if (S.ScriptCheck && (Html.find("<javascript") != std::string::npos || Html.find("<script") != std::string::npos))
      Fire(Conn, sdScript, S.ScriptScore, Fired);
    // With unequal counts, such as two HTML parts and one plain part, the collected texts would
    // not cover the same content, so they are not compared. P is a copy because the blacklist test
    // further down needs the text unreduced.
    if (S.TextMismatchCheck && !MismatchFired && HTMLParts == PlainParts) {
      std::string P = PlainText();
      NormalizeSpamText(P, true);
      // Starting at the body keeps a title or other head text, which the plain part would not
      // repeat, out of the comparison. Without a body tag the whole HTML is used.
      const size_t Body = Html.find("<body");
      std::string H = HTMLToText(Body == std::string::npos ? Html : Html.substr(Body), "");
      NormalizeSpamText(H, true);
      if (TextsDiffer(P, H)) Fire(Conn, sdTextMismatch, S.TextMismatchScore, Fired);
    }
    if (!S.HTMLWords.empty() && AnyItemFound(WordList(S.HTMLWords), Html))
      Fire(Conn, sdHTMLWords, S.HTMLWordsScore, Fired);
  }

  if (S.BlankSubjectCheck && !WordsChanged && Trim(Headers.Value("Subject: ")).empty())
    Fire(Conn, sdBlankSubject, S.BlankSubjectScore, Fired);

  // atoi turns an empty or non-numeric answer into 0, which also fires.
  if (S.ReceivedCheck && std::atoi(Headers.Value("Received: ", 3).c_str()) <= 1)
    Fire(Conn, sdReceived, S.ReceivedScore, Fired);

  if (S.ImageCheck && !PartsText(File, "image/*", 1).empty()) Fire(Conn, sdImage, S.ImageScore, Fired);

  if (S.BlacklistCheck && !S.BlacklistWords.empty()) {
    const TStringArray Words = WordList(S.BlacklistWords);
    // Html is empty when there are no HTML parts and then matches nothing. The plain text is read
    // just when the HTML gave no hit, and the subject is decoded first because encoded words would
    // hide the text.
    if (AnyItemFound(Words, platform::LowerCase(Html)) || AnyItemFound(Words, platform::LowerCase(PlainText())) ||
        AnyItemFound(Words, platform::LowerCase(DecodeHeaderWords(Headers.Value("Subject: "), 0, false))))
      Fire(Conn, sdBlacklistWord, S.ChallengeBlacklistScore, Fired);
  }
  return Fired;
}

// The key picks a file named by its MD5, which holds a running count and the time of the last
// copy. The count is of recipients, so one message to 20 people weighs as much as 20 single ones.
bool CheckMessageHash(TSMTPConnection& Conn) {
  const TAntiSpamSettings& S = AntiSpamSettings();
  if (S.AntiSpamFolder.empty()) {
    WriteLog(0, 12, "SYSTEM", "Anti-Spam hash check skipped: no antispam folder", 1);
    return false;
  }
  const std::string& File = Conn.FileName;
  std::string Key;
  // Mode 2 keys on the body alone, mode 1 on headers and body, other values on the headers alone.
  // An empty key is dropped below, since unrelated messages would share its counter.
  if (S.HashMode != 2) {
    TFileHeaders Headers(File);
    Key = Headers.Value("Subject: ");
    Key += Headers.Value("From: ");
  }
  if (S.HashMode == 1 || S.HashMode == 2) Key += PartsText(File, "text/plain", kMaxTestText);
  if (Key.empty()) return false;

  const std::string Folder = S.AntiSpamFolder + "hash/";
  const std::string HashFile = Folder + MD5String(Key, true);
  const platform::TDateTime Now = platform::Now();

  // Read, count and rewrite under the lock, so that copies checked by
  // several threads at once are all counted.
  TGlobalLockGuard Lock(lkDataFiles);
  int64_t Count = 0;
  TStringArray Lines;
  if (ReadTextLines(HashFile, Lines) && Lines.size() >= 2) {
    Count = std::atoll(Trim(Lines[0]).c_str());
    try {
      const platform::TDateTime Stamp = platform::FileDateToDateTime(std::atoi(Trim(Lines[1]).c_str()));
      // HashMinutes becomes a fraction of a day: 60 / 1440 is about 0.042. The stamp is rewritten
      // with every copy, so the window runs from the last copy and not from the first.
      if (Stamp + S.HashMinutes / 1440.0 < Now) Count = 0;
    } catch (const std::exception&) {
      // A stamp that cannot be converted starts the count afresh.
      Count = 0;
    }
    if (Count < 0) Count = 0;
  }
  Count += Conn.RecipientCount;
  if (Count > INT32_MAX) Count = INT32_MAX;
  const bool Flagged = Count >= S.HashLimit;
  if (Flagged) {
    const double N = static_cast<double>(Count);
    // At the limit the score is just HashScore and then grows faster than the count: limit 10,
    // count 15 and HashScore 2 give (15 - 10) / 10 * 15 + 2 = 9.5.
    AddSpamScore(Conn, SpamPoints((N - S.HashLimit) / S.HashLimit * N + S.HashScore));
  }

  std::error_code Ec;
  std::filesystem::create_directories(Folder, Ec);
  // The new text goes to a second file that is renamed over the old one, so a write that fails
  // midway leaves the former count intact.
  const std::string Temp = HashFile + ".tmp";
  const std::string Text = std::to_string(Count) + "\r\n" +
                           std::to_string(platform::DateTimeToFileDate(Now)) + "\r\n";
  bool Written = false;
  if (FILE* F = std::fopen(Temp.c_str(), "wb")) {
    Written = std::fwrite(Text.data(), 1, Text.size(), F) == Text.size();
    // fclose stands first so that the file is closed even after a short write; it also reports
    // errors of data that was still buffered.
    Written = (std::fclose(F) == 0) && Written;
    Written = Written && std::rename(Temp.c_str(), HashFile.c_str()) == 0;
    if (!Written) std::remove(Temp.c_str());
  }
  // A failed write loses the count for later copies, but the verdict on this message stands.
  if (!Written) WriteLog(0, 12, "SYSTEM", ShortStr("Anti-Spam hash file not written: " + HashFile), 1);
  return Flagged;
}

}  // namespace qz
