#include "server/services/ListThreadUnit.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "base/DBLibrary.h"
#include "base/FileUnit.h"
#include "base/GlobalLockUnit.h"
#include "base/MimeUnit.h"
#include "base/NumberUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/win/Clock.h"
#include "server/core/AddressListUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/DeliveryStatusUnit.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/DomainUnit.h"
#include "server/core/HandOffUnit.h"
#include "server/core/MemberLineUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/rules/SystemVariableUnit.h"
#include "server/services/MailingListUnit.h"
#include "server/services/MailQueueUnit.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
namespace LF = AccountField::List;

constexpr int32_t kBatchSize = 100;

void Log(const std::string& Text) { WriteLog(0, 0, "SYSTEM", Text, 1); }

std::string Lower(std::string S) {
  for (char& C : S) C = LowerCaseChar(C);
  return S;
}

void Checkpoint(const char* Point) {
  if (ListThreadHooks().Checkpoint) ListThreadHooks().Checkpoint(Point);
}

bool WriteFileAtomic(const std::string& FileName, const std::string& Bytes) {
  const std::string Temp = FileName + "$";
  {
    std::ofstream Out(Temp, std::ios::binary | std::ios::trunc);
    Out << Bytes;
    Out.flush();
    if (!Out) {
      Out.close();
      std::remove(Temp.c_str());
      return false;
    }
  }
  std::error_code Error;
  fs::rename(Temp, FileName, Error);
  if (Error) std::remove(Temp.c_str());
  return !Error;
}

bool AppendLine(const std::string& FileName, const std::string& Line) {
  std::ofstream Out(FileName, std::ios::binary | std::ios::app);
  Out << Line << "\n";
  Out.flush();
  return static_cast<bool>(Out);
}

// Lines of a file without their CR LF ends.
std::vector<std::string> ReadLines(const std::string& FileName) {
  std::vector<std::string> Lines;
  std::ifstream In(FileName, std::ios::binary);
  std::string Line;
  while (std::getline(In, Line)) {
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    Lines.push_back(Line);
  }
  return Lines;
}

// The clock of the waits of failed stores (the queue's: the test clock in
// tests, moved on by queuehost --later).
int64_t NowSeconds() { return StoreWaitClock(); }

int64_t ToInt64(const std::string& S) { return std::strtoll(S.c_str(), nullptr, 10); }

// The errno of a store that just failed; EIO when it does not tell.
int StoreErrno() { return IsStoreError(errno) ? errno : EIO; }

std::string FaultText(const TStoreFault& Fault) {
  return Fault.What + ": " + std::strerror(Fault.Error == 0 ? EIO : Fault.Error);
}

// ---- the job's state ----
// A member whose copy waits: when its store first failed, and why it
// failed last.
struct TWaitingMember {
  int64_t First = 0;
  std::string Error;
};

// A job's progress, kept in B.pos: the next member line of its pass through
// the members, the member lines whose copies wait (by their index in B.lst)
// and when they are tried again. A ".pos" of one line (as older versions
// wrote) has no member waiting.
struct TJobState {
  size_t Next = 0;
  std::map<size_t, TWaitingMember> Waiting;
  int64_t Due = 0;    // when the waiting members are tried again
  int64_t Delay = 0;  // the delay that set Due
};

std::string StateText(const TJobState& S) {
  std::string T = std::to_string(S.Next) + "\n";
  if (S.Waiting.empty()) return T;
  T += "T\t" + std::to_string(S.Due) + "\t" + std::to_string(S.Delay) + "\n";
  for (const auto& [Line, W] : S.Waiting)
    T += "M\t" + std::to_string(Line) + "\t" + std::to_string(W.First) + "\t" + URLEncodeText(W.Error) + "\n";
  return T;
}

TJobState ParseState(const std::string& Text) {
  TJobState S;
  std::istringstream In(Text);
  std::string Line;
  bool First = true;
  while (std::getline(In, Line)) {
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    std::vector<std::string> F;
    std::stringstream Parts(Line);
    std::string Part;
    while (std::getline(Parts, Part, '\t')) F.push_back(Part);
    if (First) {
      S.Next = static_cast<size_t>(std::max<int64_t>(0, ToInt64(Trim(Line))));
      First = false;
    } else if (F.size() == 3 && F[0] == "T") {
      S.Due = ToInt64(F[1]);
      S.Delay = ToInt64(F[2]);
    } else if (F.size() >= 3 && F[0] == "M") {
      TWaitingMember& W = S.Waiting[static_cast<size_t>(std::max<int64_t>(0, ToInt64(F[1])))];
      W.First = ToInt64(F[2]);
      W.Error = F.size() > 3 ? URLDecodeText(F[3], true) : std::string();
    }
  }
  return S;
}

// Logs Head followed by Members, in as many lines as it takes (a log line
// is cut at 255 characters): every member is named.
void LogMembers(const std::string& Head, const std::vector<std::string>& Members) {
  std::string Line;
  for (const std::string& M : Members) {
    if (!Line.empty() && Head.size() + Line.size() + M.size() > 190) {
      Log(Head + Line);
      Line.clear();
    }
    Line += (Line.empty() ? "" : ", ") + M;
  }
  if (!Line.empty()) Log(Head + Line);
}

// ---- the job file ----
std::string Hex(const uint8_t* Bytes, size_t Count) {
  static const char* Digits = "0123456789abcdef";
  std::string S;
  for (size_t i = 0; i < Count; ++i) {
    S += Digits[Bytes[i] >> 4];
    S += Digits[Bytes[i] & 15];
  }
  return S;
}

bool Unhex(const std::string& S, uint8_t* Bytes, size_t Count) {
  if (S.size() != Count * 2) return false;
  auto Val = [](char C) -> int {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < Count; ++i) {
    const int H = Val(S[2 * i]), L = Val(S[2 * i + 1]);
    if (H < 0 || L < 0) return false;
    Bytes[i] = static_cast<uint8_t>(H * 16 + L);
  }
  return true;
}

std::string JobText(const TListJob& Job, const std::string& DeliveryPath) {
  std::ostringstream S;
  S << "QZListJob 1\n";
  S << "List=" << Hex(Job.List.Bytes.data(), Job.List.Bytes.size()) << "\n";
  S << "Domain=" << URLEncodeText(Job.Domain) << "\n";
  S << "MemberFile=" << URLEncodeText(Job.MemberFile) << "\n";
  S << "Sender=" << URLEncodeText(Job.Sender) << "\n";
  S << "SessionID=" << URLEncodeText(Job.SessionID) << "\n";
  S << "DeadAddressFile=" << URLEncodeText(Job.DeadAddressFile) << "\n";
  S << "DeliveryPath=" << URLEncodeText(DeliveryPath) << "\n";
  S << "Depth=" << Job.Depth << "\n";
  S << "IsSpam=" << int(Job.IsSpam) << "\n";
  S << "Flags=" << int(Job.Personalize) << int(Job.DomainUsers) << int(Job.Flag4Members) << int(Job.AllMembers)
    << "\n";
  S << "DefaultFlags=" << Job.DefaultFlags << "\n";
  // Only when set: a job file without the line is one without the mark.
  if (Job.AntivirusCopy) S << "AntivirusCopy=1\n";
  return S.str();
}

bool ReadJob(const std::string& FileName, TListJob& Job, std::string& DeliveryPath) {
  const std::vector<std::string> Lines = ReadLines(FileName);
  if (Lines.empty() || Lines[0] != "QZListJob 1") return false;
  std::map<std::string, std::string> V;
  for (size_t i = 1; i < Lines.size(); ++i) {
    const size_t Eq = Lines[i].find('=');
    if (Eq != std::string::npos) V[Lines[i].substr(0, Eq)] = Lines[i].substr(Eq + 1);
  }
  if (!Unhex(V["List"], Job.List.Bytes.data(), Job.List.Bytes.size())) return false;
  const std::string Flags = V["Flags"];
  if (Flags.size() != 4) return false;
  Job.Domain = URLDecodeText(V["Domain"], true);
  Job.MemberFile = URLDecodeText(V["MemberFile"], true);
  Job.Sender = URLDecodeText(V["Sender"], true);
  Job.SessionID = URLDecodeText(V["SessionID"], true);
  Job.DeadAddressFile = URLDecodeText(V["DeadAddressFile"], true);
  DeliveryPath = URLDecodeText(V["DeliveryPath"], true);
  Job.Depth = TextToNum(V["Depth"]);
  Job.IsSpam = static_cast<uint8_t>(TextToNum(V["IsSpam"]));
  Job.Personalize = Flags[0] == '1';
  Job.DomainUsers = Flags[1] == '1';
  Job.Flag4Members = Flags[2] == '1';
  Job.AllMembers = Flags[3] == '1';
  Job.DefaultFlags = TextToNum(V["DefaultFlags"]);
  Job.AntivirusCopy = V["AntivirusCopy"] == "1";
  return true;
}

// The extensions of a job's files; every other file of the job's stem is a
// leftover of a batch or a write.
const std::vector<std::string>& JobExtensions() {
  static const std::vector<std::string> E = {".job", ".msg", ".mem", ".lst", ".pos", ".jnl"};
  return E;
}

// Removes a file of a batch that was undone; a message the batch was
// putting into the incoming queue ("<name>.in" there) leaves its envelope
// too.
void DiscardBatchFile(const std::string& Name) {
  std::remove(Name.c_str());
  const std::string Queue = IncomingQueueDir;
  const size_t Slash = Name.rfind('/');
  if (!Queue.empty() && Slash + 1 == Queue.size() && Name.compare(0, Queue.size(), Queue) == 0 &&
      Name.size() > Queue.size() + 3 && Name.compare(Name.size() - 3, 3, ".in") == 0)
    std::remove((Name.substr(0, Name.size() - 3) + ".dat").c_str());
}

void RemoveJobFiles(const std::string& Base) {
  std::remove((Base + ".job").c_str());
  std::error_code Error;
  const fs::path Dir = fs::path(Base).parent_path();
  const std::string Stem = fs::path(Base).filename().string() + ".";
  for (const auto& Entry : fs::directory_iterator(Dir, Error)) {
    const std::string Name = Entry.path().filename().string();
    if (Name.compare(0, Stem.size(), Stem) == 0) fs::remove(Entry.path(), Error);
  }
}

// Settles the batch journal B.jnl of the job Base that a batch left (killed,
// or its job's state not written after its commit): a committed batch's
// renames not yet done are done and its folders' totals measured anew, and
// the job's state after the batch is written (the "S" line; the position
// of the "C" line alone in journals of older versions); an uncommitted
// batch's files go. (Lines of the mailbox totals that older versions wrote
// are passed over.) False, the journal kept, when the state could not be
// written.
bool SettleJournal(const std::string& Base) {
  std::optional<std::string> Next, State;
  std::vector<TPendingRename> Renames;
  std::vector<std::string> Work;
  for (const std::string& Line : ReadLines(Base + ".jnl")) {
    std::vector<std::string> Parts;
    std::stringstream S(Line);
    std::string Part;
    while (std::getline(S, Part, '\t')) Parts.push_back(Part);
    if (Parts.size() == 2 && Parts[0] == "C") Next = Parts[1];
    if (Parts.size() == 2 && Parts[0] == "S") State = URLDecodeText(Parts[1], true);
    if (Parts.size() == 2 && Parts[0] == "W") Work.push_back(URLDecodeText(Parts[1], true));
    if (Parts.size() == 4 && Parts[0] == "R")
      Renames.push_back({URLDecodeText(Parts[2], true), URLDecodeText(Parts[3], true),
                         static_cast<TPublishKind>(TextToNum(Parts[1]))});
  }
  std::error_code Error;
  if (Next)
    FinishCommittedDelivery(Renames);
  else
    for (const TPendingRename& R : Renames)
      if (fs::exists(R.TempName, Error)) DiscardBatchFile(R.TempName);
  // A work file that no committed rename names was never published.
  for (const std::string& W : Work) {
    const bool Published = Next && std::any_of(Renames.begin(), Renames.end(),
                                               [&](const TPendingRename& R) { return R.TempName == W; });
    if (!Published) DiscardBatchFile(W);
  }
  if (Next && !WriteFileAtomic(Base + ".pos", State ? *State : *Next)) return false;
  std::remove((Base + ".jnl").c_str());
  return true;
}

// ---- the scheduler ----
std::mutex gLock;
std::condition_variable gIdle;
int32_t gRunning = 0;
std::set<std::string> gClaimed;
// Jobs a thread could not read: passed over until the next StartListJobs.
std::set<std::string> gLeft;
// Jobs whose members wait, by when they are tried again: passed over until
// then. (A job not here, as every job is at start-up, is taken at once.)
std::map<std::string, int64_t> gWaiting;

// Under gLock: Base := the oldest job (one with its job file under its
// final name) that no thread holds and none left, now held.
bool ClaimNextJob(std::string& Base) {
  const std::string Dir = ListJobsDir();
  if (Dir.empty()) return false;
  std::vector<std::string> Jobs;
  std::error_code Error;
  for (const auto& Entry : fs::directory_iterator(Dir, Error))
    if (Entry.path().extension() == ".job")
      Jobs.push_back((Entry.path().parent_path() / Entry.path().stem()).string());
  std::sort(Jobs.begin(), Jobs.end());
  const int64_t Now = NowSeconds();
  for (const std::string& Job : Jobs) {
    const auto Waiting = gWaiting.find(Job);
    if (Waiting != gWaiting.end() && Waiting->second > Now) continue;
    if (gLeft.count(Job) == 0 && gClaimed.insert(Job).second) {
      Base = Job;
      return true;
    }
  }
  return false;
}

// ---- one run of a job ----
// A member's own copy (a personal one) that could not be written: What and
// the error. The member waits.
class EMemberStore : public std::runtime_error {
 public:
  EMemberStore(const std::string& What, int Error) : std::runtime_error(FaultText({What, Error})) {}
};

class TJobRun {
 public:
  TJobRun(const std::string& Base, TListJob& Job, const std::string& DeliveryPath)
      : FBase(Base), FJob(Job), FDeliveryPath(DeliveryPath) {}
  ~TJobRun() { DropWorkFiles(); }

  // The job's pass through its members from its position, then one try of
  // the members that waited as the run began. False when the job cannot be
  // read; raises when its state cannot be written (its files stay for a
  // later pass either way). Due := when the members that still wait are
  // tried again, 0 when none waits.
  bool Run(int64_t& Due) {
    FMessage = FBase + ".msg";
    FJob.MessageFile = FMessage;
    std::string Text;
    if (!ReadWholeFile(FMessage, Text)) return false;
    FNames = CollectPlaceholderNames(Text);
    const bool Database = FJob.List.Get(LF::MemberSource) == 5;
    if (FJob.Personalize && !Database && FNames.empty()) FJob.Personalize = false;
    if (!LoadMembers(Database, FMembers)) return false;
    const size_t Count = FMembers.size();
    FState = ParseState(ReadText(FBase + ".pos"));
    std::vector<size_t> Waited;
    for (const auto& [Line, W] : FState.Waiting) Waited.push_back(Line);
    FWindowEnd = platform::GetTickCount64() + 60000;
    Prepare();
    FSenderBare = Lower(ExtractLongAddress(FJob.Sender, true, false, false));
    for (size_t i = 0;; ++i) {
      std::string Alias = Trim(FieldAt(FJob.List.Get(AccountField::Aliases), ';', i));
      if (Alias.empty()) break;
      FOwnAddresses.insert(Lower(Alias + "@" + std::string(FJob.Domain)));
    }
    for (size_t i = FState.Next; i < Count; ++i) {
      std::string Flags;
      const std::string Address = LineAddress(i, Flags);
      if (!FJob.AllMembers) {
        if (!MemberHasFlag(Flags, 1, FJob.DefaultFlags)) continue;
        if (MemberHasFlag(Flags, 4, FJob.DefaultFlags) != FJob.Flag4Members) continue;
      }
      TryAddMember(Address, i);
      if (FConn.RecipientCount >= kBatchSize || FDue || i + 1 == Count) Flush(i + 1);
    }
    Flush(Count);
    if (!Waited.empty()) RetryWaiting(Waited, Count);
    Due = FState.Waiting.empty() ? 0 : FState.Due;
    return true;
  }

 private:
  static std::string FieldAt(const std::string& Text, char Sep, size_t Index) {
    size_t Start = 0;
    for (size_t i = 0; i < Index; ++i) {
      const size_t Next = Text.find(Sep, Start);
      if (Next == std::string::npos) return {};
      Start = Next + 1;
    }
    const size_t End = Text.find(Sep, Start);
    return Text.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
  }
  static std::string ReadText(const std::string& FileName) {
    std::string S;
    ReadWholeFile(FileName, S);
    return S;
  }

  // The members of the job: loaded once and kept in B.lst.
  bool LoadMembers(bool Database, std::vector<std::string>& Members) {
    const std::string ListFile = FBase + ".lst";
    std::error_code Error;
    if (fs::exists(ListFile, Error)) {
      Members = ReadLines(ListFile);
      return true;
    }
    platform::TStringList List;
    List.Sorted = true;
    List.Duplicates = platform::TStringList::dupIgnore;
    const int32_t Options = FJob.List.Get(AccountField::AccountType) == 7 ? 3 : 1;
    if (Database) {
      if (LoadDBLibrary() && InitDBConnection(false)) {
        // Beside the job, so a kill leaves nothing that recovery does not remove.
        const std::string Output = FBase + ".dbo";
        std::string Connection, Query;
        SplitListSQLSource(FJob.MemberFile, Connection, Query);
        const std::string Fields = DatabaseFieldNames(NamesWithoutVariables());
        LockDBPool(true);
        try {
          CallDBExport<TDBEmailFile>(TDBExport::DBEmailFile, Connection.c_str(), Query.c_str(), Output.c_str(),
                                     FJob.Personalize ? Fields.c_str() : nullptr);
        } catch (...) {
        }
        LockDBPool(false);
        MatchMemberList(Output, &List, "", true, true, nullptr, Options, "");
        std::remove(Output.c_str());
      }
    } else if (FJob.DomainUsers) {
      AddDomainUsersToList(FJob.Domain, &List, static_cast<uint8_t>(FJob.List.Get(LF::MemberSource) - 1), "");
    } else {
      MatchMemberList(FJob.MemberFile, &List, "", true, true, nullptr, Options, "");
    }
    for (int32_t i = 0; i < List.Count(); ++i) Members.push_back(List[i]);
    const int32_t Max = FJob.List.Get(LF::MaxMembers);
    if (Max > 0 && static_cast<size_t>(Max) < Members.size()) {
      Members.resize(static_cast<size_t>(Max));
      NotifyListMemberLimit(FJob.List, FJob.Domain, static_cast<uint16_t>(FJob.Depth));
    }
    std::string Bytes;
    for (const std::string& M : Members) Bytes += M + "\r\n";
    if (!WriteFileAtomic(ListFile, Bytes)) return false;
    if (!Database && !FJob.DomainUsers) std::remove(FJob.MemberFile.c_str());
    Checkpoint("loaded");
    return true;
  }

  std::vector<std::string> NamesWithoutVariables() const {
    std::vector<std::string> Names;
    for (const std::string& N : FNames)
      if (N.find("%%") == std::string::npos) Names.push_back(N);
    return Names;
  }

  // A fresh connection for the next batch.
  void Prepare() {
    // The batch is a new message made from the job's: the job keeps what
    // a derived record inherits of it.
    TSMTPConnection Origin;
    Origin.Depth = static_cast<uint16_t>(FJob.Depth);
    Origin.DeliveryPath = FDeliveryPath;
    Origin.AntivirusCopy = FJob.AntivirusCopy;
    DeriveConnection(Origin, FConn, TDerivedKind::Onward);
    const uint8_t Originator = FJob.List.Get(LF::ReplyOriginator);
    if (Originator == 0)
      FConn.MailFrom = "<>";
    else if (Originator == 1)
      FConn.MailFrom = ExtractLongAddress(FJob.Sender, false, false, false);
    else
      FConn.MailFrom = ExtractLongAddress(FieldAt(FJob.List.Get(LF::Owner), ';', 0), false, false, false);
    FConn.FileName = FMessage;
    FConn.State = csReady;
    FConn.DeadAddressFile = FJob.DeadAddressFile;
    FConn.TrackDeadAddresses = !FJob.DeadAddressFile.empty();
    FConn.IsSpam = FJob.IsSpam != 0;
    FConn.SourceSessionID = FJob.SessionID.substr(0, 31);
    FConn.HasSenderAccount = true;
    FConn.SenderDomainLocal = true;
    FConn.SenderAccount = FJob.List;
    std::error_code Error;
    const auto Size = fs::file_size(FMessage, Error);
    FConn.Size = Error ? 0 : static_cast<int32_t>(std::min<uintmax_t>(Size, INT32_MAX));
    FDue = false;
  }

  // A new work file of the batch in the job's folder.
  std::string NewWorkFile() {
    const std::string Name = FBase + ".w" + std::to_string(++FWorkCounter);
    FWork.push_back(Name);
    return Name;
  }
  // Takes a copy made elsewhere into the job's folder as a work file.
  std::string AdoptWorkFile(const std::string& FileName) {
    const std::string Name = NewWorkFile();
    std::error_code Error;
    fs::rename(FileName, Name, Error);
    if (Error) {
      std::remove(FileName.c_str());
      throw EMemberStore("its work file " + Name, Error.value());
    }
    return Name;
  }
  void DropWorkFiles() {
    for (const std::string& Name : FWork) std::remove(Name.c_str());
    FWork.clear();
  }

  // The address text of member line Line (its flags in Flags); the
  // member's fields for a personalised list are set aside for it.
  std::string LineAddress(size_t Line, std::string& Flags) {
    std::string Address = FMembers[Line];
    FFields = FJob.Personalize ? "&" + FieldAt(FMembers[Line], ';', 2) + "&" : std::string();
    SplitMemberLine(Address, Flags, false);
    return Address;
  }
  // The bare address of member line Line, as the log names it.
  std::string MemberAddress(size_t Line) const {
    if (Line >= FMembers.size()) return "member line " + std::to_string(Line + 1);
    std::string Address = FMembers[Line], Flags;
    SplitMemberLine(Address, Flags, false);
    return Lower(ExtractLongAddress(Address, true, false, false));
  }

  // Adds member line Line to the batch. A member whose own copy could not
  // be written waits (a store fault); one whose addition fails for another
  // reason is logged and left out. The batch goes on with the others.
  void TryAddMember(const std::string& AddressText, size_t Line) {
    const std::string Recipients = FConn.Recipients, FileName = FConn.FileName;
    const uint16_t Count = FConn.RecipientCount;
    FBatchTried.push_back(Line);
    try {
      AddMember(AddressText);
      if (FConn.RecipientCount > Count) FBatchLines.push_back(Line);
      return;
    } catch (const EMemberStore& E) {
      Log("List job " + FName + ": member " + AddressText + " waits: " + E.what());
      FBatchDeferred[Line] = E.what();
    } catch (const std::exception& E) {
      Log("List job " + FBase + ": member " + AddressText + " left out: " + E.what());
    } catch (...) {
      Log("List job " + FBase + ": member " + AddressText + " left out");
    }
    FConn.Recipients = Recipients;
    FConn.RecipientCount = Count;
    FConn.FileName = FileName;
  }

  void AddMember(const std::string& AddressText) {
    if (AddressText.empty()) return;
    std::string Member = Lower(ExtractLongAddress(AddressText, true, false, false));
    if (Member.empty()) return;
    if (!FJob.List.Get(LF::ListSendToSender) && Member == FSenderBare) return;
    // The list's own address would send the message back to the list.
    if (FOwnAddresses.count(Member) != 0) {
      Log("List job " + FBase + ": the list's own address " + Member + " left out of its members");
      return;
    }
    const bool Local = IsLocalDomain(Member);
    if (FJob.List.Get(LF::ListRouteLocal) && Local) {
      TShortString Host;
      GetPrimaryHostName(Host);
      Member = "@" + Host + ":" + Member;
    }
    FConn.Recipients += "<" + Member + ">;";
    ++FConn.RecipientCount;
    if (FJob.List.Get(LF::ListPersonalTo)) {
      FDue = true;
      TShortString Copy = NewWorkFile();
      if (!CopyFileU(FMessage, Copy, false, false)) throw EMemberStore("its copy " + Copy, StoreErrno());
      const std::string To = HasSpecialChars(AddressText, 0) ? EncodeAddressList(AddressText) : AddressText;
      TShortString Edited = Copy;
      THeaderEdit Edit;
      // The edit writes its copy outside the job's folder: the batch's
      // journal names it first, so recovery removes it after a kill.
      TDeliveryTransaction Notes;
      {
        Notes.OnWorkFile = [this](const std::string& Work) {
          Checkpoint("batch-naming");
          AppendLine(FBase + ".jnl", "W\t" + URLEncodeText(Work));
        };
        Notes.WorkFolder = IncomingQueueWorkDir();
        TDeliveryTransactionScope Scope(Notes);
        Edit = SetMessageHeader(Edited, "To: ", To, true);
      }
      // A copy that could not be written waits; a header too large to
      // edit leaves the member out.
      if (Edit == THeaderEdit::Failed || !Notes.Faults().empty())
        throw EMemberStore("its copy with its To: header", Notes.Faults().empty() ? EIO : Notes.Faults().back().Error);
      if (Edit != THeaderEdit::Done) throw std::runtime_error("to");
      Checkpoint("member-edited");
      FConn.FileName = AdoptWorkFile(Edited);
    }
    if (FJob.Personalize) {
      FDue = true;
      std::string Text;
      if (!ReadWholeFile(FConn.FileName, Text)) throw EMemberStore("its copy " + FConn.FileName, EIO);
      std::string Out;
      auto Expand = [this](const std::string& Name) {
        std::string Result;
        ExpandVariablesText(FConn, Name, true, false, Result);
        return Result;
      };
      size_t Pos = 0;
      while (Pos < Text.size()) {
        size_t End = Text.find('\n', Pos);
        End = End == std::string::npos ? Text.size() : End + 1;
        Out += FillPlaceholders(Text.substr(Pos, End - Pos), FNames, FFields, Expand);
        Pos = End;
      }
      const std::string Personal = NewWorkFile();
      if (!WriteFileAtomic(Personal, Out)) throw EMemberStore("its personal copy " + Personal, StoreErrno());
      FConn.FileName = Personal;
    }
    const int32_t Limit = FJob.List.Get(LF::ListMaxRemotePerMinute);
    if (Limit > 0 && !Local && ++FCounter >= Limit) FDue = true;
  }

  // The job's state once the batch made so far is settled: Next the
  // position after it; the members it tried no longer wait, but those of
  // Deferred (member line => why) do, each from its first failure. The
  // first members to wait are tried again after kStoreRetryFirstDelay.
  TJobState After(size_t Next, const std::map<size_t, std::string>& Deferred) const {
    TJobState S = FState;
    S.Next = std::max(S.Next, Next);
    for (size_t Line : FBatchTried) S.Waiting.erase(Line);
    const int64_t Now = NowSeconds();
    for (const auto& [Line, Why] : Deferred) {
      const auto Before = FState.Waiting.find(Line);
      S.Waiting[Line] = {Before != FState.Waiting.end() ? Before->second.First : Now, Why};
    }
    if (S.Waiting.empty()) {
      S.Due = S.Delay = 0;
    } else if (FState.Waiting.empty()) {
      S.Delay = kStoreRetryFirstDelay;
      S.Due = Now + S.Delay;
    }
    return S;
  }

  // Writes the job's state S; raises when it cannot be written, which ends
  // the run (the job is tried again from its last written state, a
  // committed batch's journal first settled).
  void WriteState(const TJobState& S) {
    if (!WriteFileAtomic(FBase + ".pos", StateText(S))) throw std::runtime_error("its state cannot be written");
    FState = S;
  }

  // Sends the batch when it has recipients and starts the next one. The
  // members whose copies could not be stored wait: those the delivery
  // deferred, or every member of a batch that could not be sent at all
  // (undone). The log names each member that waits.
  void Flush(size_t Next) {
    const bool Touches = std::any_of(FBatchTried.begin(), FBatchTried.end(),
                                     [this](size_t Line) { return FState.Waiting.count(Line) != 0; });
    if (FConn.RecipientCount > 0 || !FBatchDeferred.empty() || Touches) {
      std::map<size_t, std::string> Deferred = FBatchDeferred;
      std::string Why;
      TJobState State;
      bool Sent = false;
      if (FConn.RecipientCount > 0) {
        try {
          SendBatch(Next, Deferred, State);
          Sent = true;
        } catch (const std::exception& E) {
          Why = E.what();
        } catch (...) {
          Why = "error";
        }
      }
      if (!Sent) {
        // Undone: none of its members got the post.
        for (size_t Line : FBatchLines) Deferred[Line] = "the batch was not sent: " + Why;
        State = After(Next, Deferred);
      }
      // A committed batch's journal settles its state if this write fails.
      WriteState(State);
      std::remove((FBase + ".jnl").c_str());
      if (!Deferred.empty()) {
        std::vector<std::string> Names;
        for (const auto& [Line, Reason] : Deferred) Names.push_back(MemberAddress(Line));
        Log("List batch of " + FName + ": " + std::to_string(Names.size()) + " member(s) wait, tried again later (" +
            (Why.empty() ? Deferred.begin()->second : Why) + ")");
        LogMembers("List batch of " + FName + " waits for: ", Names);
      }
      DropWorkFiles();
      const int32_t Limit = FJob.List.Get(LF::ListMaxRemotePerMinute);
      if (Limit > 0 && FCounter >= Limit) {
        while (platform::GetTickCount64() < FWindowEnd) platform::Sleep(1000);
        FCounter = 0;
        FWindowEnd = platform::GetTickCount64() + 60000;
      }
    }
    FBatchLines.clear();
    FBatchTried.clear();
    FBatchDeferred.clear();
    Prepare();
  }

  // One try of the members of Lines that still wait, in batches as in the
  // pass. Those that wait after it are tried again after twice the last
  // delay (at most kStoreRetryMaxDelay); those whose first failure is
  // kStoreFaultLifetime ago are given up.
  void RetryWaiting(const std::vector<size_t>& Lines, size_t Count) {
    std::vector<size_t> Left;
    for (size_t Line : Lines)
      if (FState.Waiting.count(Line) != 0) Left.push_back(Line);
    for (size_t k = 0; k < Left.size(); ++k) {
      std::string Flags;
      const std::string Address = Left[k] < FMembers.size() ? LineAddress(Left[k], Flags) : std::string();
      TryAddMember(Address, Left[k]);
      if (FConn.RecipientCount >= kBatchSize || FDue || k + 1 == Left.size()) Flush(Count);
    }
    Flush(Count);
    if (FState.Waiting.empty()) return;
    const int64_t Now = NowSeconds();
    TJobState S = FState;
    std::vector<size_t> Expired;
    for (const auto& [Line, W] : FState.Waiting)
      if (Now - W.First >= kStoreFaultLifetime) Expired.push_back(Line);
    for (size_t Line : Expired) S.Waiting.erase(Line);
    S.Delay = std::clamp<int64_t>(FState.Delay * 2, kStoreRetryFirstDelay, kStoreRetryMaxDelay);
    S.Due = S.Waiting.empty() ? 0 : Now + S.Delay;
    if (S.Waiting.empty()) S.Delay = 0;
    const TJobState Before = FState;
    WriteState(S);
    if (!Expired.empty()) GiveUp(Before, Expired);
  }

  // The members of Expired (lines of Before.Waiting) are given up: the log
  // names them, and the batch's envelope sender (as the list sets it; none
  // for the null sender) gets one failure notice for them.
  void GiveUp(const TJobState& Before, const std::vector<size_t>& Expired) {
    std::vector<std::string> Names;
    std::string Recipients;
    for (size_t Line : Expired) {
      Names.push_back(MemberAddress(Line));
      Recipients += "<" + Names.back() + ">;";
    }
    const std::string Last = Before.Waiting.at(Expired.back()).Error;
    const std::string Days = std::to_string(kStoreFaultLifetime / 86400);
    Log("List job " + FName + ": " + std::to_string(Names.size()) + " member(s) not reached in " + Days +
        " days, given up (" + Last + ")");
    LogMembers("List job " + FName + " never reached: ", Names);
    Prepare();
    SendFailureNotification(FConn, Recipients, "4.4.7",
                            "The message could not be stored for these members of the list for " + Days +
                                " days: " + Last);
    Prepare();
  }

  // One batch as one delivery transaction, journalled in B.jnl: the work
  // files its stores announce ("W"; a member's header-edited copy is named
  // there while the batch is made), the renames held for the commit ("R"),
  // the job's state after the batch ("S") and the commit with the position
  // after the batch ("C"). The members the delivery deferred join Deferred
  // (member line => why) and wait in State, the state after the batch,
  // which the caller writes once the batch is committed. Raises, with everything of the batch removed, when
  // it cannot be sent: its journal cannot be written, a copy of it cannot
  // be made, its delivery raised or could not queue it.
  void SendBatch(size_t Next, std::map<size_t, std::string>& Deferred, TJobState& State) {
    const std::string Journal = FBase + ".jnl";
    // Held open for the batch's lines.
    std::ofstream Out;
    auto Append = [&](const std::string& Line) {
      if (!Out.is_open()) Out.open(Journal, std::ios::binary | std::ios::app);
      Out << Line << "\n";
      Out.flush();
      return static_cast<bool>(Out);
    };
    std::vector<std::string> Announced;
    std::vector<TPendingRename> Recorded;
    bool Decided = false;
    TDeliveryTransaction Transaction;
    Transaction.OnWorkFile = [&](const std::string& Work) {
      Checkpoint("batch-naming");
      Announced.push_back(Work);
      Append("W\t" + URLEncodeText(Work));
      Checkpoint("batch-work");
    };
    Transaction.OnRecord = [&](const TPendingRename& R) {
      Checkpoint("batch-store");
      if (!Append("R\t" + std::to_string(static_cast<int>(R.Kind)) + "\t" + URLEncodeText(R.TempName) + "\t" +
                  URLEncodeText(R.FinalName)))
        return false;
      Recorded.push_back(R);
      return true;
    };
    Transaction.OnCommit = [&]() {
      return Decided = Append("S\t" + URLEncodeText(StateText(State))) && Append("C\t" + std::to_string(Next));
    };
    Transaction.OnPublished = [] { Checkpoint("batch-published"); };
    // Working copies go to the queue folder's work folder, which the
    // runner's start-up empties.
    Transaction.WorkFolder = IncomingQueueWorkDir();
    // "batch-totals", then "batch-totalled", come after each folder's
    // size.dat holds its share.
    Transaction.OnShareAdded = [] {
      Checkpoint("batch-totals");
      Checkpoint("batch-totalled");
    };
    try {
      {
        TDeliveryTransactionScope Scope(Transaction);
        if (FJob.List.Get(LF::ListExpandVariables)) {
          const std::string Copy = NewWorkFile();
          if (!CopyFileU(FConn.FileName, Copy, false, false))
            throw std::runtime_error(FaultText({"its copy " + Copy, StoreErrno()}));
          FConn.FileName = Copy;
          ExpandVariablesInFile(FConn, "");
        }
        const std::string Sender = Trim(FieldAt(FJob.List.Get(AccountField::Aliases), ';', 0)) + "@" + FJob.Domain;
        // The queue refuses a message nested this deep; that is no store fault.
        const bool TooDeep = FConn.Depth + 1 >= 32;
        const bool Delivered = CoreServicesUnit::DeliverMessage(FConn, false, true, Sender, false);
        for (const TDeferredRecipient& D : Transaction.DeferredRecipients())
          if (D.Index < FBatchLines.size()) Deferred[FBatchLines[D.Index]] = FaultText(D.Fault);
        // A store fault that no member was deferred for, or a batch the
        // incoming queue did not take, leaves the whole batch undone.
        if (Transaction.DeferredRecipients().empty()) {
          if (!Transaction.Faults().empty()) throw std::runtime_error(FaultText(Transaction.Faults().back()));
          if (ServerConfig.UseIncomingQueue && !Delivered && !TooDeep)
            throw std::runtime_error("it could not be queued");
        }
      }
      State = After(Next, Deferred);
      Checkpoint("batch-recorded");
      bool Whole = false;
      try {
        Whole = Transaction.Commit();
      } catch (...) {
        // Once its commit line is written the batch is sent (what it queued
        // keeps its envelope), whatever raised after that line.
        if (!Decided) throw;
        Log("List batch of " + FBase + ": its commit raised after its commit line");
      }
      if (!Decided) throw std::runtime_error("its journal cannot be written");
      if (!Whole) {
        // A rename the commit could not do is tried once more, the batch
        // finished from its journal as a queue pass finishes its message; a
        // list job named only now was not started by the commit.
        bool ListJob = false;
        FinishCommittedDelivery(Recorded, [&](const TPendingRename& R) {
          ListJob = ListJob || R.Kind == TPublishKind::ListJob;
        });
        if (ListJob) StartListJobs();
        const bool Left = std::any_of(Recorded.begin(), Recorded.end(), [](const TPendingRename& R) {
          std::error_code Error;
          return fs::exists(R.TempName, Error);
        });
        if (Left) Log("List batch of " + FBase + " was not committed in full");
      }
    } catch (...) {
      for (const TPendingRename& R : Transaction.Pending()) DiscardBatchFile(R.TempName);
      for (const std::string& Work : Announced) DiscardBatchFile(Work);
      Transaction.Abort();
      std::remove(Journal.c_str());
      throw;
    }
    Checkpoint("batch-committed");
  }

  std::string FBase;
  TListJob& FJob;
  std::string FDeliveryPath;
  std::string FMessage;
  std::vector<std::string> FNames;
  std::string FFields;
  std::string FSenderBare;
  std::set<std::string> FOwnAddresses;  // every alias of the list at its domain
  std::string FName = fs::path(FBase).filename().string();  // the job's name, for the log
  std::vector<std::string> FMembers;  // the member lines (B.lst)
  TJobState FState;                   // as last written
  // The batch being made: its recipients' member lines (in the order of
  // its recipients), every member line it took up, and the members that
  // wait already because their own copies could not be written.
  std::vector<size_t> FBatchLines;
  std::vector<size_t> FBatchTried;
  std::map<size_t, std::string> FBatchDeferred;
  TSMTPConnection FConn;
  bool FDue = false;
  int32_t FCounter = 0;
  uint64_t FWindowEnd = 0;
  int32_t FWorkCounter = 0;
  std::vector<std::string> FWork;
};

}  // namespace

TListThreadHooks& ListThreadHooks() {
  static TListThreadHooks Hooks;
  return Hooks;
}

std::string ListJobsDir() {
  if (IncomingQueueDir.empty()) return {};
  return NormalizePath(IncomingQueueDir, true, false) + "lists/";
}

bool CreateListJob(const TShortString& MessageFile, const TShortString& Sender, const TShortString& MemberFile,
                   const TShortString& Domain, uint16_t Depth, const TAccountRecord& List, uint8_t IsSpam,
                   bool Flag4Members, bool AllMembers, const TShortString& SessionID,
                   const std::string& DeliveryPath, bool AntivirusCopy) {
  const std::string Dir = ListJobsDir();
  if (Dir.empty()) {
    errno = ENOENT;
    return false;
  }
  TListJob Job;
  Job.List = List;
  Job.Domain = Domain;
  Job.Sender = Sender;
  Job.SessionID = SessionID;
  Job.Depth = Depth;
  Job.IsSpam = IsSpam;
  Job.Flag4Members = Flag4Members;
  Job.AllMembers = AllMembers;
  Job.Personalize = List.Get(LF::ListPersonalize) != 0;
  Job.DomainUsers = List.Get(LF::MemberSource) != 0;
  Job.DefaultFlags = List.Get(LF::DefaultRights);
  Job.AntivirusCopy = AntivirusCopy;
  const bool Database = List.Get(LF::MemberSource) == 5;
  // The remove file first, outside global lock 0 (it takes lock 2).
  if (Database)
    ApplyRemoveFile(DeadAddressesPath(Domain, List.Get(AccountField::Aliases)), true, MemberFile);
  else if (!Job.DomainUsers)
    ApplyRemoveFile(MemberFile, false);
  if (List.Get(LF::ListTrackDead) != 0)
    Job.DeadAddressFile = Database ? DeadAddressesPath(Domain, List.Get(AccountField::Aliases)) : MemberFile;
  TShortString Msg;
  // The claimed ".msg" holds the base name: the job's other files are named after it.
  if (!ClaimUniqueFileName(Dir, ".msg", Msg)) return false;
  const std::string Base = Msg.substr(0, Msg.size() - 4);
  bool Made = CopyFileU(MessageFile, Msg, false, false);
  if (Made && !Database && !Job.DomainUsers) {
    Job.MemberFile = Base + ".mem";
    TGlobalLockGuard Guard(lkMailingLists);
    std::error_code Error;
    if (fs::exists(MemberFile, Error)) {
      Made = CopyFileU(MemberFile, Job.MemberFile, false, false);
    } else {
      std::ofstream(Job.MemberFile, std::ios::binary);
    }
  } else {
    Job.MemberFile = MemberFile;
  }
  std::string Final = Base + ".job";
  Made = Made && WriteFileAtomic(Base + ".jbn", JobText(Job, DeliveryPath)) &&
         PublishDeliveredFile(Base + ".jbn", Final, TPublishKind::ListJob);
  if (!Made) {
    // The caller learns from errno why: the step's, not the clean-up's.
    const int Error = errno;
    RemoveJobFiles(Base);
    errno = Error;
    return false;
  }
  // Made inside a delivery transaction, the job becomes visible with the
  // commit's renames, and the threads are started after them (a kill in
  // between leaves the renames to recovery, after which the start-up starts
  // the job).
  if (TDeliveryTransaction* Transaction = CurrentDeliveryTransaction()) {
    // A delivery rolled back or undone drops the job file's rename: its
    // message and members go with it, not left until the next start-up.
    std::vector<std::string> Companions = {Msg};
    if (Job.MemberFile == Base + ".mem") Companions.push_back(Job.MemberFile);
    Transaction->AddCompanions(Final, Companions);
    std::function<void()> Previous = Transaction->OnCommitted;
    Transaction->OnCommitted = [Previous]() {
      if (Previous) Previous();
      StartListJobs();
    };
  }
  return true;
}

bool RunListJob(const std::string& Base, int64_t* Due) {
  if (Due != nullptr) *Due = 0;
  // A job that cannot be read keeps its files: a later pass tries it again
  // and recovery judges what is left of it.
  std::string Why = "cannot be read";
  try {
    TListJob Job;
    std::string DeliveryPath;
    std::error_code Error;
    // A batch whose state was not written after its commit is settled first.
    if (fs::exists(Base + ".jnl", Error) && !SettleJournal(Base)) {
      Why = "stopped: its batch journal cannot be settled";
    } else if (ReadJob(Base + ".job", Job, DeliveryPath)) {
      TJobRun Run(Base, Job, DeliveryPath);
      int64_t Waits = 0;
      if (Run.Run(Waits)) {
        // Members wait: the job stays for them.
        if (Waits > 0) {
          if (Due != nullptr) *Due = Waits;
          return true;
        }
        RemoveJobFiles(Base);
        return true;
      }
    }
  } catch (const std::exception& E) {
    Why = std::string("stopped: ") + E.what();
  } catch (...) {
    Why = "stopped by an error";
  }
  Log("List job " + Why + ", left for a later pass: " + Base);
  return false;
}

void RecoverListJobs() {
  const std::string Dir = ListJobsDir();
  // The jobs belong to the process that runs the queue folder.
  if (Dir.empty() || IncomingQueueRefused()) return;
  std::map<std::string, std::set<std::string>> Stems;
  std::error_code Error;
  for (const auto& Entry : fs::directory_iterator(Dir, Error)) {
    const std::string Name = Entry.path().filename().string();
    const size_t Dot = Name.find('.');
    Stems[Dir + Name.substr(0, Dot)].insert(Dot == std::string::npos ? "" : Name.substr(Dot));
  }
  for (const auto& [Base, Extensions] : Stems) {
    // A journal whose state cannot be written stays for a later start.
    if (Extensions.count(".jnl")) SettleJournal(Base);
    const bool Whole = Extensions.count(".job") && Extensions.count(".msg");
    if (!Whole) {
      if (Extensions.count(".job")) Log("List job without its message removed: " + Base);
      RemoveJobFiles(Base);
      continue;
    }
    for (const std::string& Ext : Extensions)
      if (std::find(JobExtensions().begin(), JobExtensions().end(), Ext) == JobExtensions().end())
        std::remove((Base + Ext).c_str());
  }
}

namespace {
void StartJobs(bool Retry) {
  if (IncomingQueueRefused()) return;
  TGlobalLockGuard General(lkGeneral);
  std::lock_guard<std::mutex> Guard(gLock);
  if (Retry) gLeft.clear();
  const int32_t Max = std::max(1, ServerConfig.MaxQueueThreads);
  while (gRunning < Max) {
    std::string Base;
    if (!ClaimNextJob(Base)) break;
    try {
      auto* Thread = new TListThread(Base);
      Thread->FreeOnTerminate = true;
      ++gRunning;
      if (ListThreadHooks().ThreadStarted) ListThreadHooks().ThreadStarted(gRunning);
      Thread->Start();
    } catch (...) {
      gClaimed.erase(Base);
      Log("List thread could not be started");
      break;
    }
  }
}
}  // namespace

void StartListJobs() { StartJobs(true); }

void StartDueListJobs() { StartJobs(false); }

int32_t WaitingListJobs() {
  std::lock_guard<std::mutex> Guard(gLock);
  return static_cast<int32_t>(gWaiting.size());
}

void WaitForListThreads() {
  std::unique_lock<std::mutex> Guard(gLock);
  gIdle.wait(Guard, [] { return gRunning == 0; });
}

int32_t RunningListThreads() {
  std::lock_guard<std::mutex> Guard(gLock);
  return gRunning;
}

TListThread::TListThread(const std::string& Base) : FBase(Base) {}

void TListThread::Execute() {
  // Starts only after its creator left global lock 0.
  EnterGlobalLock(lkGeneral);
  LeaveGlobalLock(lkGeneral);
  std::string Base = FBase;
  for (;;) {
    int64_t Due = 0;
    const bool Done = RunListJob(Base, &Due);
    std::lock_guard<std::mutex> Guard(gLock);
    gClaimed.erase(Base);
    if (!Done) gLeft.insert(Base);
    if (Due > 0)
      gWaiting[Base] = Due;
    else
      gWaiting.erase(Base);
    if (!ClaimNextJob(Base)) {
      --gRunning;
      gIdle.notify_all();
      return;
    }
  }
}

}  // namespace qz
