// The Bayesian spam filter: a tokeniser that turns a text or a stored
// message into tokens (TWordList), a store of per-token counts learned from
// spam and from legitimate messages (TDBWordList of TWordRecord, read from a
// token file and, optionally, a ".usr" delta file that takes all learning),
// learning into the store, and the probability that a token list is spam
// (Robinson's per-token estimate combined with Fisher's chi-square method).
//
// Token file: text, CRLF or LF lines, each read up to its first 255 bytes.
// Line 1: count of token lines TAB ham messages TAB spam messages TAB two
// free fields. Then per line: token (cut to 32 bytes) TAB last day TAB ham
// count TAB spam count. Numbers read as TextToNum reads them, except the
// message and token counts: their leading decimal digits, and 0 for a count
// that is negative, hexadecimal or starts with no digit (logged once per
// file); empty lines are skipped; a later line of the same token replaces
// the earlier one.
//
// Counts saturate at the largest Cardinal instead of wrapping. A store is
// shared by threads: Learn holds the store's lock for the whole message,
// SpamProbability takes it per lookup. LoadFromFile takes no lock: the owner
// loads a store before anybody uses it. A TWordList belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/StructureUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SyncObjs.h"

namespace qz {

// ";"-list of header names whose decoded values are tokenised before the body.
inline constexpr std::string_view BayesHeaderFields = "Subject: ;From: ";
// ";"-list of tokens never kept (compared with the lower-case token).
inline constexpr std::string_view BayesStopWords = "fw;re";
// ";"-list of charsets that switch a message to tokenising only its links.
inline constexpr std::string_view BayesUrlOnlyCharsets = "gb2312;big5";
// Tokenising a message stops once this many tokens were added ...
inline constexpr int32_t BayesMaxMessageTokens = 1024;
// ... or after this many body lines.
inline constexpr int32_t BayesMaxMessageLines = 1000;
// A probability at or above it means spam.
inline constexpr double BayesSpamThreshold = 0.9;

// True for the bytes that separate tokens: below 0x80 and none of A-Z, a-z,
// 0-9, backslash, "-", "$", "." and "@".
bool IsTokenDelimiter(uint8_t Byte);

// Tail receives the unfinished last word of Line (everything after its last
// delimiter) and Line loses that delimiter and the word. Tail is '' and
// Line unchanged when Line is empty, ends with a delimiter or holds none.
void CutTrailingWord(std::string& Line, std::string& Tail);

// The tokens of one message or text, in order of appearance, repeats kept.
class TWordList : public platform::TObject {
 public:
  TWordList();
  ~TWordList() override;
  TWordList(const TWordList&) = delete;
  TWordList& operator=(const TWordList&) = delete;

  // Tokenises Text into Words; the number of tokens added. Sets Has8Bit
  // when Text holds a byte of 0x80 or above. With UrlOnly only the scheme
  // and host of the first "http://" link count (0 without one).
  int32_t AddText(const std::string& Text);
  // Tokenises the header fields of HeaderNames and the text parts of the
  // message file (at most BayesMaxMessageLines body lines, stopping once
  // BayesMaxMessageTokens were added). False when the file cannot be opened.
  bool AddMessageFile(const std::string& FileName);

  std::vector<std::string> HeaderNames;
  bool UrlOnly = false;
  bool Raw8Bit = false;
  bool Has8Bit = false;
  platform::TStringList Words;
};

// Creates WordList (owned by the caller) when it is nullptr, then AddMessageFile.
bool TokenizeMessageFile(const std::string& FileName, TWordList*& WordList);

// One token of the store.
class TWordRecord : public platform::TObject {
 public:
  std::string Word;     // at most 32 bytes
  int32_t LastDay = 0;  // days since 1899-12-30 of the last learning
  uint32_t HamCount = 0;
  uint32_t SpamCount = 0;
};

class TDBWordList : public TWordList {
 public:
  TDBWordList();
  ~TDBWordList() override;

  // Frees every record and empties Tokens.
  void Clear();
  void Lock() { FLock.Enter(); }
  void Unlock() { FLock.Leave(); }
  // The record of Token (any letter case) or nullptr; the store keeps it.
  // The caller holds the lock while others may learn.
  TWordRecord* Find(const std::string& Token);

  // Clears the store and reads the token file; True when it could be opened
  // and read through (records read before a failure stay). Creates Delta;
  // with UseDelta loads FileName + ".usr" into it (its result is ignored).
  bool LoadFromFile(const std::string& FileName);
  // Counts every token occurrence of WordList and Messages messages into
  // the store (into Delta with UseDelta) under the lock. New tokens are
  // skipped once MaxTokens (> 0) records exist. Relearn takes 1 off the other
  // class's count where it is above 1, and Messages off the other class's
  // message count where it is above Messages. Always True.
  bool Learn(TWordList* WordList, uint32_t Messages, bool IsSpam, bool Relearn);
  // Tokenises the file and learns it as one message, also when it cannot be
  // opened; False then.
  bool LearnFile(const std::string& FileName, bool IsSpam, bool Relearn);

  std::string FileName;
  THashObjectCollection Tokens;  // TWordRecord by token; owned
  uint32_t SpamMessages = 0;
  uint32_t HamMessages = 0;
  uint32_t MaxTokens = 0;  // 0: no limit
  bool UseDelta = false;
  TDBWordList* Delta = nullptr;  // owned

 private:
  platform::TCriticalSection FLock;
};

// The probability that WordList is spam against Store (with its delta store
// when UseDelta): 0 when either is nullptr, 0.5 when no token is known.
void SpamProbability(TWordList* WordList, TDBWordList* Store, double& Probability);

}  // namespace qz
