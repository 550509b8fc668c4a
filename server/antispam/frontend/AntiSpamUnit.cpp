/*
 * Scores a queued message for spam, then acts on the result, with the connection object carrying
 * all findings from one stage to the next. CheckMessageSpam settles bypasses and list decisions
 * first, then runs the scoring steps, classifies the total and may teach the message to the token
 * store. ApplySpamResult has to come afterwards, since it reads the IsSpam, SpamAction, SpamScore
 * and BayesProbability left on the connection to choose between release, challenge, refusal and a
 * subject tag. Loading, scoring and learning take the global data-file lock before StoreLock, and
 * new code must keep that order to avoid a deadlock.
 */
#include "server/antispam/frontend/AntiSpamUnit.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "base/AddressCheckUnit.h"
#include "base/FileUnit.h"
#include "base/GlobalLockUnit.h"
#include "base/MailboxSizeUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/MimeUnit.h"
#include "base/NumberUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/DateUtils.h"
#include "server/antispam/AntiSpamChecksUnit.h"
#include "server/antispam/BayesianUnit.h"
#include "server/antispam/SpamAssassinProcessUnit.h"
#include "server/antispam/SpamAssassinUnit.h"
#include "server/antispam/frontend/SpamChallengeResponse.h"
#include "server/core/AntiSpamSettingsUnit.h"
#include "server/core/BypassListUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/DeliveryStatusUnit.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/DomainUnit.h"
#include "server/core/HandOffUnit.h"
#include "server/core/MessageHeaderUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/rules/ContentFilterMatchUnit.h"
#include "server/rules/ContentFilterUnit.h"
#include "server/rules/SystemVariableUnit.h"

namespace qz {
namespace {

constexpr uint8_t AntispamLog = 9;
constexpr int32_t MaxTextBytes = 65536;

// ---- unit state ----
std::mutex StoreLock;                 // with global lock 3: the store and its file age
TDBWordList* Store = nullptr;         // owned; nil until loaded
int32_t StoreAge = -1;                // FileAgeU of spam.db when loaded
// Set without any lock and consumed by LoadStore, so a request costs the asking thread nothing and
// takes effect at the next use of the store.
std::atomic<bool> ReloadRequested{false};
std::mutex RulesLock;
// Atomic because RunSpamAssassin reads it before taking a lock; LoadSpamRules tests it again under
// RulesLock, so two threads that both see false still load the rules once.
std::atomic<bool> RulesLoaded{false};
// Whole day number for which the two counters below hold; LearnMessage moves it forward and clears
// them.
std::atomic<int32_t> LearnDay{0};
std::atomic<int32_t> SpamLearned{0};
std::atomic<int32_t> HamLearned{0};
// Steps skipped for an empty AntiSpamFolder are logged once each.
std::atomic<uint32_t> SkipNotes{0};

void LogLine(const std::string& Text) { WriteLog(0, 0, "SYSTEM", "AntiSpam: " + Text, 1); }

// fetch_or returns the bits as they were before, so of several threads arriving together just one
// sees its bit clear and logs. Bit must be a single bit not used by another step; 1, 2, 4, 8 and
// 16 are taken.
void NoteSkipped(uint32_t Bit, const std::string& What) {
  if ((SkipNotes.fetch_or(Bit) & Bit) == 0) LogLine("no antispam folder set, " + What + " skipped");
}

// Callers append file names directly, as in folder + "spam.db", so a set folder has to end with a
// path separator. Empty means no folder is configured and must be tested before a path is built.
std::string DataFolder() { return AntiSpamSettings().AntiSpamFolder; }

// Control bytes of a text for one log line become "?".
std::string OneLogLine(std::string Text) {
  // The cast matters where char is signed: without it bytes from 0x80 up would be negative, count
  // as below 0x20 and turn UTF-8 text into question marks.
  for (char& C : Text)
    if (static_cast<unsigned char>(C) < 0x20) C = '?';
  return Text;
}

bool SessionBypassed(TSMTPConnection& Conn) {
  if (DataFolder().empty()) {
    NoteSkipped(1, "spambypass.dat");
    return false;
  }
  // NotBypassed answers the opposite question, hence the negation. Without a folder the function
  // returned false above, so the message is checked as usual.
  return !NotBypassed(Conn, DataFolder() + "spambypass.dat", "", "");
}

std::string BareSender(const TSMTPConnection& Conn) { return ExtractAddress(Conn.MailFrom, true, false, false); }

std::string PlainText(const TSMTPConnection& Conn) {
  std::string Text;
  int32_t Lines = 0;
  ExtractMessageText(Conn.FileName, Text, MaxTextBytes, Lines, "text/plain", nullptr, 0, true);
  return Text;
}

// A failure notice to the sender of a message whose header block the
// editor refused; the message goes no further.
void RefuseOversizedHeader(TSMTPConnection& Conn, const std::string& Step) {
  LogLine(OneLogLine("message " + Conn.SessionID + " from " + Conn.MailFrom + " refused: header block too large (" +
                     Step + ")"));
  // Set before any of the returns below, so the message is stopped even when no notice can be
  // written or sent.
  Conn.Deleted = true;
  // A message with an empty sender address gets no notice, as there is nobody to send it to.
  if (BareSender(Conn).empty() || !ShouldNotifySender(Conn)) return;
  TShortString ReportFile;
  // From here a claimed file exists on disk, so the failed open below has to remove it before
  // leaving.
  if (!ClaimDeliveryTempFile(ReportFile)) return;
  std::ofstream F(ReportFile, std::ios::binary | std::ios::trunc);
  if (!F) {
    std::remove(ReportFile.c_str());
    return;
  }
  const TShortString From = PostmasterAddress();
  std::string Boundary;
  MakeReportBoundary(Conn.FileName, Boundary);
  std::string Out;
  // The headers name the original sender as recipient of the report; the blank line after the
  // Content-Type ends the header block, and the readable text forms the first part of the
  // multipart body.
  WriteMessageHeaders(Out, From, Conn.MailFrom, TShortString(), nullptr, true, false, false);
  Out += "Subject: Delivery notification (failure)\r\n";
  Out += "MIME-Version: 1.0\r\n";
  Out += "Content-Type: multipart/report; report-type=delivery-status; boundary=\"" + Boundary + "\"\r\n\r\n";
  Out += "--" + Boundary + "\r\n\r\n";
  Out += "Your message could not be delivered: its header is too large.\r\n\r\n";
  F << Out;
  // Ret is the sender's choice of how much of the message a report returns. It is forced to
  // headers only while the status part is written, then put back because the caller still owns and
  // uses Conn.
  const TShortString SavedRet = Conn.Ret;
  Conn.Ret = "HDRS";
  WriteDeliveryStatus(Conn, F, "--" + Boundary, false, ReportFile, std::string(), "5.3.4");
  Conn.Ret = SavedRet;
  auto Notice = std::make_unique<TSMTPConnection>();
  DeriveConnection(Conn, *Notice, TDerivedKind::Notice);
  // A report goes out with the null sender, so a failure to deliver it cannot produce a further
  // report and start a loop.
  Notice->MailFrom = "<>";
  Notice->FileName = ReportFile;
  SendToRecipients(*Notice, Conn.MailFrom, true, false);
  ResetConnection(*Notice, true);
}

// Reserves one learning of a class; False when its counter is above Limit.
bool ReserveLearning(std::atomic<int32_t>& Counter, int32_t Limit) {
  // Test and increment form one atomic step: when another thread changed the counter, the failed
  // exchange reloads Seen and the limit is tested again. A Limit of 0 or less means no limit. A
  // caller that then does not learn has to give the place back by decrementing the counter.
  int32_t Seen = Counter.load();
  do {
    if (Limit > 0 && Seen > Limit) return false;
  } while (!Counter.compare_exchange_weak(Seen, Seen + 1));
  return true;
}

// The caller must hold StoreLock, since other threads use the pointer under it. Calling it with no
// store loaded does nothing.
void FreeStore() {
  delete Store;
  Store = nullptr;
}

}  // namespace

// ==== scoring =====================================================================

int32_t BayesPoints(uint32_t BayesProbability) {
  // Two straight lines that meet at the threshold. With a threshold of 0.9, 4500 gives 0.45 * 3 /
  // 0.9 = 1.5 points, and 9500 gives 3 + 0.05 * 7 / 0.1 = 6.5 points; SpamPoints turns these into
  // the stored score unit.
  const double P = BayesProbability / 10000.0;
  const double T = BayesSpamThreshold;
  return P >= T ? SpamPoints(3 + (P - T) * 7 / (1 - T)) : SpamPoints(P * 3 / T);
}

namespace {

// LoadSpamDatabase with StoreLock held.
bool LoadStore() {
  // The caller must also hold the global data-file lock, as the public entry points do. Returning
  // true means Store is set; a failed load leaves it null, so the next call tries again.
  if (DataFolder().empty()) {
    NoteSkipped(2, "spam.db");
    return false;
  }
  const std::string FileName = DataFolder() + "spam.db";
  try {
    // The exchange clears the request even when the file turns out unchanged. In that case the
    // store in memory is kept, together with what was learned into it since loading.
    if (ReloadRequested.exchange(false)) {
      const int32_t Age = FileAgeU(FileName, false);
      if (Age != StoreAge) {
        StoreAge = Age;
        // Dropping the old store makes the block below load a new one. If that load fails there is
        // no store at all, and Bayes steps are skipped until a later load succeeds.
        FreeStore();
      }
    }
    if (Store == nullptr) {
      // Built aside and published at the end, so a failed or throwing load frees the partial list
      // and never leaves it in Store.
      auto Fresh = std::make_unique<TDBWordList>();
      Fresh->UseDelta = AntiSpamSettings().BayesUseDelta;
      Fresh->MaxTokens = static_cast<uint32_t>(std::max<int32_t>(AntiSpamSettings().BayesMaxTokens, 0));
      // The age is taken before reading, so a file replaced during the load shows a different age
      // at the next reload request.
      StoreAge = FileAgeU(FileName, false);
      if (!Fresh->LoadFromFile(FileName)) return false;
      Store = Fresh.release();
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool LoadSpamDatabase() {
  TGlobalLockGuard Global(lkDataFiles);
  std::lock_guard<std::mutex> Guard(StoreLock);
  return LoadStore();
}

void RequestSpamDatabaseReload() { ReloadRequested = true; }

bool BayesCheck(TSMTPConnection& Conn, TContentFilterRecord& Rec, bool& Ran) {
  Ran = false;
  TGlobalLockGuard Global(lkDataFiles);
  std::lock_guard<std::mutex> Guard(StoreLock);
  // On this path Conn.BayesProbability keeps its earlier value, which is why callers look at Ran
  // before using it for points.
  if (!LoadStore() || Store == nullptr) return false;
  double P = 0;
  SpamProbability(Rec.WordList.get(), Store, P);
  Ran = true;
  // 0.95 stays 9500 however the product rounds.
  Conn.BayesProbability = static_cast<uint32_t>(std::floor(std::round(P * 10000 * 1e9) / 1e9));
  return P >= BayesSpamThreshold;
}

bool BayesCheck(TSMTPConnection& Conn, TContentFilterRecord& Rec) {
  bool Ran = false;
  return BayesCheck(Conn, Rec, Ran);
}

void LearnMessage(TSMTPConnection& Conn, TContentFilterRecord* Rec, bool FromWordList, bool Legitimate) {
  try {
    const TSASettings& SA = SpamAssassinSettings();
    bool IsSpam = false;
    if (!Legitimate) {
      // A message not known to be legitimate must have a clear score. With thresholds of, say, 12
      // for spam and 0.1 for nonspam, 12 or more is learned as spam, 0.1 or less as genuine, and
      // anything between is not learned.
      const double Score = Conn.SpamScore / 100.0;
      if (Score >= SA.bayes_auto_learn_threshold_spam)
        IsSpam = true;
      else if (Score > SA.bayes_auto_learn_threshold_nonspam)
        return;
    }
    const int32_t Today = static_cast<int32_t>(std::floor(platform::Now()));
    int32_t Day = LearnDay.load();
    // Several threads may notice the new day, but the exchange succeeds for one of them, and that
    // one clears the counters.
    if (Day != Today && LearnDay.compare_exchange_strong(Day, Today)) {
      SpamLearned = 0;
      HamLearned = 0;
    }
    {
      std::lock_guard<std::mutex> Guard(StoreLock);
      // An early exit so that no place is reserved and no header is stamped without a store. The
      // lock is dropped again here, so the pointer is tested once more before learning.
      if (Store == nullptr) return;
    }
    std::atomic<int32_t>& Counter = IsSpam ? SpamLearned : HamLearned;
    if (!ReserveLearning(Counter, AntiSpamSettings().DailyLearnLimit)) return;

    // The stamp is written before the learning and outside the store locks, so other threads are
    // not held up by the file rewrite. A refused edit gives the reserved place back, as nothing is
    // learned.
    const THeaderEdit Edit = SetMessageHeader(Conn.FileName, "X-Spam-IndexStatus: ", IsSpam ? "1" : "0", true, true);
    if (Edit == THeaderEdit::HeaderTooLarge) {
      --Counter;
      RefuseOversizedHeader(Conn, "learning");
      return;
    }
    {
      TGlobalLockGuard Global(lkDataFiles);
      std::lock_guard<std::mutex> Guard(StoreLock);
      // The store can be freed between the first test and this one, for instance by
      // DoneAntiSpamUnit.
      if (Store == nullptr) {
        --Counter;
        return;
      }
      if (FromWordList && Rec != nullptr && Rec->WordList)
        Store->Learn(Rec->WordList.get(), 1, IsSpam, false);
      else
        Store->LearnFile(Conn.FileName, IsSpam, false);
    }
    // Runs after the learning, so the archived copy carries the index stamp and sits in the folder
    // of the class it was learned as. It keeps the file name of the queued message.
    if (AntiSpamSettings().ArchiveLearned) {
      if (DataFolder().empty()) {
        NoteSkipped(4, "archive");
        return;
      }
      const std::string Folder = DataFolder() + "archive/" + (IsSpam ? "spam/" : "genuine/");
      ForceDirs(Folder, false);
      CopyFileAccounted(Conn.FileName, Folder + std::filesystem::path(Conn.FileName).filename().string(), false,
                        false);
    }
  } catch (...) {
  }
}

bool LoadSpamRules() {
  TGlobalLockGuard Global(lkDataFiles);
  std::lock_guard<std::mutex> Guard(RulesLock);
  // Repeated under the lock for a thread that waited while another one loaded the rules.
  if (RulesLoaded) return true;
  const TAntiSpamSettings& S = AntiSpamSettings();
  std::string Folder = S.RulesFolder;
  // An explicit RulesFolder wins; the subfolder of the antispam folder is the fallback. With
  // neither set, the load is skipped but the engine settings below are still filled in.
  if (Folder.empty() && !S.AntiSpamFolder.empty()) Folder = S.AntiSpamFolder + "rules/";
  try {
    if (Folder.empty())
      NoteSkipped(8, "rules");
    else
      LoadSpamAssassinRules(Folder, true, S.SpamAssassinSkipCustom != 0);
  } catch (...) {
  }
  TSASettings& SA = SpamAssassinSettings();
  SA.HostName = ServerConfig.HostName;
  SA.DataFolder = S.AntiSpamFolder;
  SA.MaxScore = S.MaxScore / 100.0;
  // Set even when loading threw or was skipped, so a broken rule folder is not read again for each
  // message.
  RulesLoaded = true;
  return true;
}

int32_t RunSpamAssassin(TSMTPConnection& Conn, TContentFilterRecord& Rec, const std::string& Charset) {
  const TAntiSpamSettings& S = AntiSpamSettings();
  if (!RulesLoaded) {
    if (S.SpamAssassinEnabled)
      LoadSpamRules();
    else
      RulesLoaded = true;
  }
  TSAProcessParams P;
  P.MaxTextBytes = S.SpamAssassinMaxText;
  // The engine takes fractions and whole points while Conn holds scaled integers: 9500 becomes
  // 0.95 here, and a SpamScore of 650 becomes 6.5 for ExtraScore below.
  P.BayesProbability = Conn.BayesProbability / 10000.0;
  P.HtmlParts = Rec.HtmlParts;
  P.TextParts = Rec.TextParts;
  TShortString IP;
  GetRemoteIP(Conn, IP);
  P.ClientIP = IP;
  P.Charset = Charset;
  P.MailFrom = Conn.MailFrom;
  P.Helo = Conn.HeloName;
  P.EnvelopeFrom = Conn.MailFrom;
  P.AttachmentNames = Rec.AttachmentNames;
  P.ExtraScore = Conn.SpamScore / 100.0;
  P.Flags = Conn.SpamReasons;
  const bool Apply = S.SpamAssassinApply != 0;
  // The engine rewrites the file in steps, each renaming a finished copy
  // over it; a step that fails (a full disk) raises and may leave the
  // earlier steps done. A second name for the file as it was puts it back.
  const std::string Original = Apply ? Conn.FileName + ".sa-orig" : std::string();
  // A leftover second name from an earlier run would make link fail, so it is removed first. The
  // link shares the file's data and preserves the old content just because the engine renames new
  // files over the name; writing in place would change both.
  const bool Kept = Apply && [&Original, &Conn] {
    ::unlink(Original.c_str());
    return ::link(Conn.FileName.c_str(), Original.c_str()) == 0;
  }();
  // The handlers only note the reason, so the restore and the log line below serve both kinds of
  // exception.
  std::string Failure;
  try {
    const double Score = CheckSpamAssassin(Conn.FileName, P, Apply);
    if (Kept) ::unlink(Original.c_str());
    return SpamPoints(Score);
  } catch (const std::exception& E) {
    Failure = std::string(": ") + E.what();
  } catch (...) {
  }
  if (Kept) {
    // Renaming a name over another of the same file does nothing: the
    // second name goes either way.
    ::rename(Original.c_str(), Conn.FileName.c_str());
    ::unlink(Original.c_str());
  }
  std::string Outcome = "; no score";
  if (Apply) Outcome += Kept ? ", message kept as it was" : ", message may be partly rewritten";
  LogLine(OneLogLine("rule engine failed on " + Conn.FileName + Failure + Outcome));
  return 0;
}

void CheckMessageSpam(TSMTPConnection& Conn, TContentFilterRecord*& Rec) {
  const TAntiSpamSettings& S = AntiSpamSettings();
  Rec = nullptr;
  Conn.SpamAssassinScore = 0;
  Conn.SpamScore = 0;
  Conn.SpamBypass = 0;
  bool Legitimate = false;
  uint16_t Local = 0;

  // Collects the reasons to skip scoring, one bit each, so that several can be recorded together.
  // Scoring runs when it is still 0 after the tests below.
  uint16_t Bits = 0;
  if (Conn.SpamBypassed) Bits |= 2;
  if (S.BypassTrusted && (Conn.Trusted || Conn.Authenticated)) Bits |= 4;
  if (S.BypassLocalSenders && Conn.HasSenderAccount) Bits |= 0x40;
  if (S.RemoteRecipientsMode == 1 && !CheckLocalAddresses(Conn.Recipients, Conn.RecipientCount, false)) Bits |= 8;
  if (SessionBypassed(Conn)) Bits |= 0x20;

  // The lists are consulted just for messages not yet bypassed. A message that the lists turn into
  // spam returns at once with Rec still null and no score; bit 2 in SpamBypass means the lists let
  // it pass, and it joins the bypass path.
  if (Bits == 0 && (S.BlacklistCheck || S.WhitelistCheck)) {
    const bool WasSpam = Conn.IsSpam;
    bool Decided = false;
    ChallengeCheck(Conn, Decided, true, nullptr, S.WhitelistCheck, S.BlacklistCheck);
    if (!WasSpam && Conn.IsSpam) return;
    if (Conn.SpamBypass & 2) Bits = Conn.SpamBypass;
  }

  // The limit itself already bypasses: with MaxSizeKB 100, a message of 102400 bytes is skipped
  // and one of 102399 bytes is scored.
  if (S.MaxSizeKB > 0 && Conn.Size / 1024 >= S.MaxSizeKB) Bits |= 0x10;
  if ((ServerConfig.AntiSpamOptInMode & 1) && !IsAntiSpamEnabledFor(Conn, nullptr, true, false)) Bits |= 0x80;

  // Marks mail from trusted or authenticated sessions to be learned as genuine whatever its score.
  // The charset check further down can withdraw this.
  Legitimate = SpamAssassinSettings().bayes_auto_learn && S.LearnTrustedAsLegitimate &&
               (Conn.Trusted || Conn.Authenticated);

  if (Bits != 0) {
    Conn.SpamBypass |= Bits;
    Conn.SpamReasons |= srBypass;
    if (Legitimate && !S.NoAutoLearn) {
      bool Loaded;
      {
        // Learning here never loads the store; it happens when an earlier message or
        // LoadSpamDatabase already did. The lock must be released before LearnMessage, which takes
        // StoreLock itself, and the mutex is not recursive.
        std::lock_guard<std::mutex> Guard(StoreLock);
        Loaded = Store != nullptr;
      }
      if (Loaded) LearnMessage(Conn, nullptr, false, true);
    }
    // A bypassed message keeps class 2 if the classification gives it; other results become 0, no
    // action.
    Conn.SpamAction = ClassifySpamScore(Conn) == 2 ? 2 : 0;
    return;
  }

  // Held through the scoring steps. The catch-all below makes an exception in a step end the
  // scoring but still reach the unlock, with the points added so far left in Conn.
  LockPool(PoolLocks[plAntispam], true);
  auto Record = std::make_unique<TContentFilterRecord>();
  try {
    Record->UseGlobalList = ServerConfig.ContentFiltersEnabled;
    Record->NeedWords = true;
    const std::string Charset = platform::LowerCase(Trim(GetMessageCharset(Conn.FileName)));
    if (!BayesUrlOnlyCharsets.empty()) {
      Record->WordList = std::make_unique<TWordList>();
      // The separators around both sides make the search match whole names: with a list of
      // "gb2312;big5", "big5" is found as ";big5;" while "big" is not.
      if (!Charset.empty() &&
          (";" + platform::LowerCase(std::string(BayesUrlOnlyCharsets)) + ";").find(";" + Charset + ";") !=
              std::string::npos)
        Record->WordList->UrlOnly = true;
    }
    // Called before and after the steps that read the message, since the word list may be created
    // or marked UrlOnly in between. The srCharset bit in Local keeps the points from being added
    // twice.
    const auto CharsetF = [&] {
      if (!S.UrlOnlyCharsetCheck || !Record->WordList || !Record->WordList->UrlOnly || (Local & srCharset)) return;
      Legitimate = false;
      Local |= srCharset;
      AddSpamScore(Conn, SpamPoints(S.CharsetScore));
      Conn.SpamDetails |= 0x200;
    };
    CharsetF();

    EvaluateCachedCondition(Conn, 21, 0, *Record, "", 0);

    // Remembered so that the rule engine's result can be offset by it below; stays 0 when Bayes
    // added no points.
    int32_t BayesAmount = 0;
    if (S.BayesEnabled) {
      bool Ran = false;
      BayesCheck(Conn, *Record, Ran);
      // With BayesNoScore the probability is still stored in Conn and passed on to the rule
      // engine, but adds no points of its own here.
      if (Ran && !S.BayesNoScore) {
        BayesAmount = BayesPoints(Conn.BayesProbability);
        if (BayesAmount > 0) {
          AddSpamScore(Conn, BayesAmount);
          Local |= srBayes;
        }
      }
    }

    CharsetF();
    if (S.Raw8BitCheck && Record->WordList && Record->WordList->Raw8Bit) {
      Local |= srCharset;
      AddSpamScore(Conn, SpamPoints(S.Raw8BitScore));
      Conn.SpamDetails |= 0x400;
    }

    if (Record->HtmlParts > 0 || S.BlankSubjectCheck || S.ReceivedCheck || S.BlacklistCheck)
      if (HeuristicChecks(Conn, Record->HtmlParts, Record->TextParts, Record->WordsChanged)) Local |= srBody;

    if (SenderChecks(Conn)) Local |= srSender;

    // Unless told to run always, the engine is spared for messages whose earlier steps already
    // reached the spam threshold.
    if (S.SpamAssassinEnabled && (S.SpamAssassinAlways || Conn.SpamScore < SpamPoints(S.SpamThreshold))) {
      int32_t Points = RunSpamAssassin(Conn, *Record, Charset);
      // The engine also receives the Bayes probability, so the points added for it above are taken
      // off. With 650 from Bayes and 800 from the engine, 150 is added and the two together count
      // 800; a lower engine score gives a negative correction.
      if (S.BayesEnabled) Points -= BayesAmount;
      Conn.SpamAssassinScore = Points;
      if (Points != 0) {
        Local |= srSpamAssassin;
        AddSpamScore(Conn, Points);
      }
    }

    if (S.LiveEnabled && S.SpamAssassinEnabled && (S.LiveAlways || Conn.SpamScore <= S.LiveMaxScore))
      LiveCheck(Conn);

    // Skipped once an earlier step has set an action.
    if (Conn.SpamAction == 0 && S.HashCheck) {
      if (DataFolder().empty())
        NoteSkipped(16, "hash");
      else if (CheckMessageHash(Conn))
        Local |= srHash;
    }
  } catch (...) {
  }
  LockPool(PoolLocks[plAntispam], false);
  // Classification needs the final score, so it follows all the steps; the mask drops the top bit
  // of the byte.
  Conn.SpamAction = ClassifySpamScore(Conn) & 0x7F;
  Conn.SpamReasons |= Local;

  bool Loaded;
  {
    std::lock_guard<std::mutex> Guard(StoreLock);
    Loaded = Store != nullptr;
  }
  // Done after the pool lock is released and before the word list is freed, because learning reads
  // the tokens from that list.
  if (Loaded && Record->WordList && (SpamAssassinSettings().bayes_auto_learn || Legitimate) && !S.NoAutoLearn)
    LearnMessage(Conn, Record.get(), true, Legitimate);

  // The bulky parts are dropped before ownership of the record passes to the caller through Rec.
  Record->WordList.reset();
  Record->AttachmentNames.clear();
  Rec = Record.release();
}

// ==== actions =====================================================================

bool AntiSpamAppliesToMessage(TSMTPConnection& Conn) {
  if (CheckLocalAddresses(Conn.Recipients, Conn.RecipientCount, false)) return true;
  // Reached when not all recipients are local.
  switch (AntiSpamSettings().RemoteRecipientsMode) {
    case 1:
      Conn.IsSpam = false;
      return true;
    case 2:
      return false;
    default:
      return true;
  }
}

bool CheckReleaseWords(TSMTPConnection& Conn) {
  TStringArray Words;
  SplitToArray(platform::LowerCase(AntiSpamSettings().ReleaseWords), ';', Words, true);
  // Words and text are both lowercased, so the match ignores case. The Subject is decoded first,
  // because a release word in an encoded header would otherwise not be seen; body text is read up
  // to MaxTextBytes.
  const std::string Text = PlainText(Conn) + DecodeHeaderWords(GetFileHeader(Conn.FileName, "Subject: "), 0, true);
  return AnyItemFound(Words, platform::LowerCase(Text));
}

bool RefuseRecipients(TSMTPConnection& Conn) {
  if (Conn.RecipientCount <= 1) {
    Conn.Deleted = true;
    return true;
  }
  for (int32_t I = 0; I < Conn.RecipientCount; ++I) {
    int32_t Action = 0;
    // Action starts at 0, and an action already set for a recipient is left alone, so a choice
    // made for one recipient survives the refusal of the message.
    GetRecipientAttribute(Conn, I, raAction, Action);
    if (Action == 0) SetRecipientAttribute(Conn, I, raAction, 1);
  }
  return false;
}

bool TagSpamSubject(TSMTPConnection& Conn) {
  const TAntiSpamSettings& S = AntiSpamSettings();
  if (!S.TagSubject) return true;
  // Returning true means nothing stands in the way of the message, not that a tag was written.
  if ((ServerConfig.AntiSpamOptInMode & 1) && !IsAntiSpamEnabledFor(Conn, nullptr, true, false)) return true;
  std::string Tag;
  ExpandVariablesText(Conn, S.SubjectTag, true, false, Tag);
  // A value may not break the header: line ends and other control bytes
  // become blanks.
  for (char& C : Tag)
    if (static_cast<unsigned char>(C) < 0x20) C = ' ';
  Tag = Trim(Tag);
  bool EightBit = false;
  for (unsigned char C : Tag) EightBit |= C >= 0x80;
  // Headers carry ASCII, so a tag with high bytes is sent as an encoded word. The old Subject is
  // not decoded or encoded again but joined as it stands: "[SPAM]" and "Hello" give "[SPAM]
  // Hello".
  if (EightBit) Tag = EncodeHeaderWord(Tag, "utf-8", 3);
  const std::string Old = GetFileHeader(Conn.FileName, "Subject: ");
  const THeaderEdit Edit = SetMessageHeader(Conn.FileName, "Subject: ", Tag + " " + Old, true, true);
  if (Edit == THeaderEdit::HeaderTooLarge) {
    RefuseOversizedHeader(Conn, "subject tag");
    return false;
  }
  return true;
}

bool ApplySpamActions(TSMTPConnection& Conn, uint8_t& ChallengeSent) {
  const TAntiSpamSettings& S = AntiSpamSettings();
  ChallengeSent = 0;
  bool Result = true;
  if (SessionBypassed(Conn)) return Result;
  // Undoes a spam verdict and records why. The score is left as it was, so the log still shows it.
  const auto Release = [&Conn](uint16_t Bypass) {
    Conn.IsSpam = false;
    Conn.SpamAction = 0;
    Conn.SpamReasons |= srBypass;
    Conn.SpamBypass |= Bypass;
  };
  if (Conn.SpamBypassed) Release(2);
  if (Conn.IsSpam && !S.ReleaseWords.empty() && CheckReleaseWords(Conn)) Release(0x200);

  // True means the message goes on without a challenge; the conditions below can turn it false,
  // and ChallengeCheck has the last word.
  bool NoChallenge = true;
  if ((S.ChallengeResponse || S.WhitelistCheck) && (!Conn.SenderDomainLocal || S.ChallengeMode > 0)) {
    if (Conn.SpamBypassed || (S.BypassTrusted && (Conn.Trusted || Conn.Authenticated))) return Result;
    if (S.ChallengeResponse) {
      // Each switched-on condition names messages that need a challenge;
      // a message quarantined by its score always does.
      if (S.ChallengeConditions) NoChallenge = !(S.ChallengeSpam && Conn.IsSpam);
      if (S.ChallengeNonSpam) NoChallenge = NoChallenge && Conn.IsSpam;
      if (S.ChallengeBayesBand) {
        const double Percent = Conn.BayesProbability / 100.0;
        // Both ends belong to the band: with 50 to 90, a stored probability of 7500 is 75 percent
        // and needs a challenge, while 49 or 91 percent leaves the choice as it was.
        if (Percent <= S.ChallengeBayesHigh) NoChallenge = NoChallenge && Percent < S.ChallengeBayesLow;
      }
      if (S.ChallengeScoreBand) {
        const double Score = Conn.SpamScore / 100.0;
        // Here the ends are excluded: with 2 to 5, a SpamScore of 350 needs a challenge and one of
        // 500 does not.
        if (Score > S.ChallengeScoreLow && Score < S.ChallengeScoreHigh) NoChallenge = false;
      }
      NoChallenge = NoChallenge && Conn.SpamAction != 2;
    }
    // Where recipients opt in to challenges, a message that would need one is exempt unless its
    // recipients use them.
    if (!NoChallenge && (ServerConfig.ChallengeOptInMode & 1))
      NoChallenge = !RecipientsUseChallenge(Conn, nullptr, S.ChallengePerRecipient > 0, TShortString());
    if (!NoChallenge) {
      // A decided message goes on as the store decided: a confirmed or
      // released sender is delivered, a refused one deleted or classed spam.
      bool Decided = false, Sent = false;
      NoChallenge = ChallengeCheck(Conn, Decided, false, &Sent, true, true);
      ChallengeSent = Sent ? 1 : 0;
    }
  }

  if (Conn.SpamBypassed) return Result;
  ApplyRecipientActions(Conn);
  // A message waiting on a challenge is not refused or tagged, and one that is not spam needs
  // nothing more.
  if (!NoChallenge || !Conn.IsSpam) return Result;
  // The last chance for release: a sender found in the address book clears the verdict before
  // refusal and tagging.
  if (S.ChallengeAddressBook && ServerConfig.AddressBookMode != 1 && S.ChallengePerRecipient == 0 &&
      AddressBookSenderQualifies(Conn, "") && IsAddressBookEmail("", BareSender(Conn), false)) {
    Release(0x100);
    return Result;
  }
  bool Tag = true;
  if (Conn.SpamAction == 3) {
    // With one recipient the message is now deleted and a tag would be pointless; with several it
    // may still go to those who have their own action, so it is tagged unless RefuseAction 1 stops
    // it altogether.
    const bool Deleted = RefuseRecipients(Conn);
    if (S.RefuseAction == 1) {
      Result = false;
      Tag = false;
    } else {
      Tag = !Deleted;
    }
    // Made before the tag is written, so the copy keeps the Subject the message arrived with.
    if (!S.CopySpamTo.empty()) CoreServicesUnit::CopyMessageTo(&Conn, Conn, S.CopySpamTo, 0);
  }
  // A tag refused as too large does not change Result; the message is then stopped by the Deleted
  // mark, so callers have to look at both.
  if (Tag) TagSpamSubject(Conn);
  return Result;
}

bool ApplySpamResult(TSMTPConnection& Conn, uint8_t& ChallengeSent) {
  ChallengeSent = 0;
  bool Result = true;
  // With challenge-response on, messages that are not spam take this path too, since they may need
  // a challenge. Deleted ones get just the recipient actions.
  if ((Conn.IsSpam || AntiSpamSettings().ChallengeResponse) && !Conn.Deleted)
    Result = ApplySpamActions(Conn, ChallengeSent);
  else
    ApplyRecipientActions(Conn);
  // Logged last, so the line shows the verdict and action after any release.
  LogSpamResult(&Conn, "");
  return Result;
}

void SpamActionWord(uint16_t Code, const TSMTPConnection& Conn, std::string& Word) {
  switch (Code) {
    case 0: Word = "NONE"; break;
    case 1: Word = "SPAM"; break;
    // Code 2 has no word of its own; the verdict on the message decides it.
    case 2: Word = Conn.IsSpam ? "SPAM" : "NONE"; break;
    case 3: Word = "REFUSE"; break;
    case 4: Word = "QUARANTINE"; break;
    default: Word.clear();
  }
}

void LogSpamResult(TSMTPConnection* Conn, const std::string& Text) {
  const uint8_t Mode = ServerConfig.AntiSpamLogMode;
  if (Mode == 0) return;
  // Bit 1 of the mode logs all messages; with other bits alone, only spam is logged and a call
  // without a connection writes nothing.
  if ((Mode & 1) == 0 && (Conn == nullptr || !Conn->IsSpam)) return;
  std::string Line = Text;
  TShortString Account = "SYSTEM";
  if (Conn != nullptr) {
    TShortString Sender, First, Reasons;
    AddressOrNull(Conn->MailFrom, Sender);
    std::string Item;
    GetListItem(Conn->Recipients, 0, Item);
    AddressOrNull(Item, First);
    SpamReasonText(Conn->SpamReasons, Conn, Reasons);
    std::string Word;
    SpamActionWord(Conn->SpamAction, *Conn, Word);
    // Names the first recipient and gives the total count, so a message to many people still takes
    // one line.
    Line = Conn->SessionID + " '" + Sender + "' '" + First + "' " + std::to_string(Conn->RecipientCount) +
           " score " + FloatToTextDigits(Conn->SpamScore / 100.0, 2) + " reason [" + Reasons + "] action " + Word;
    TShortString IP;
    GetRemoteIP(*Conn, IP);
    if (!IP.empty()) Account = IP;
  }
  // Sender and recipient come from the remote side and may hold line breaks, which OneLogLine
  // replaces so that they cannot start a log entry of their own.
  WriteLog(0, AntispamLog, OneLogLine(Account), OneLogLine(Line), Mode);
}

// ==== start-up ====================================================================

void InitAntiSpamUnit() {
  TCoreServiceHooks& Hooks = CoreServiceHooks();
  Hooks.SpamReasonText = [](uint16_t Reasons, TSMTPConnection* Conn, TShortString& Text) {
    SpamReasonText(Reasons, Conn, Text);
  };
  Hooks.ClassifySpamScore = [](TSMTPConnection& Conn) { return ClassifySpamScore(Conn); };
  Hooks.IsAntiSpamEnabledFor = [](TSMTPConnection& Conn, TAccountRecord* Account, bool AllRecipients,
                                  bool CurrentOnly) {
    return IsAntiSpamEnabledFor(Conn, Account, AllRecipients, CurrentOnly);
  };
  Hooks.IsRosterContact = [](TAccountRecord& Account, const TShortString& Address) {
    return IsRosterContact(Account, Address);
  };
}

void DoneAntiSpamUnit() {
  // The slots are emptied before the store is freed, so the hooks no longer lead into this unit
  // once it is shut down.
  TCoreServiceHooks& Hooks = CoreServiceHooks();
  Hooks.SpamReasonText = nullptr;
  Hooks.ClassifySpamScore = nullptr;
  Hooks.IsAntiSpamEnabledFor = nullptr;
  Hooks.IsRosterContact = nullptr;
  std::lock_guard<std::mutex> Guard(StoreLock);
  FreeStore();
}

namespace test {

void ResetAntiSpamState() {
  {
    std::lock_guard<std::mutex> Guard(StoreLock);
    FreeStore();
    // With no store and no pending request, the next use loads spam.db afresh and takes its age
    // then.
    StoreAge = -1;
  }
  ReloadRequested = false;
  RulesLoaded = false;
  LearnDay = 0;
  SpamLearned = 0;
  HamLearned = 0;
  SkipNotes = 0;
}

// The counters are cleared by the first LearnMessage of a new day that gets past its score test;
// until then this still gives the previous day's numbers.
int32_t LearnedToday(bool Spam) { return Spam ? SpamLearned.load() : HamLearned.load(); }

}  // namespace test

}  // namespace qz
