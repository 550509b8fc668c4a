/*
 * Takes a post to a mailing list through header edits, the daily archive and the header and footer
 * texts, then either stores it in the list's own folder or makes a list job for the members.
 * Beside that path it keeps dead addresses: AppendToRemoveFile collects them in a ".rem" file and
 * ApplyRemoveFile later takes them out of the member file or the database, both under
 * lkMailingLists. The placeholder routines find "{{name}}" marks in a text and fill them from one
 * member's fields. InitListDistribution puts two of the functions into the core's slots, and
 * DoneListDistribution empties them once the list threads are finished.
 */
#include "server/services/MailingListUnit.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/DBLibrary.h"
#include "base/FileUnit.h"
#include "base/GlobalLockUnit.h"
#include "base/MailboxSizeUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/MimeUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/DateUtils.h"
#include "server/core/BodyTagUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/DomainUnit.h"
#include "server/core/HandOffUnit.h"
#include "server/core/LocalDeliveryUnit.h"
#include "server/core/MemberLineUnit.h"
#include "server/core/TemplateMessageUnit.h"
#include "server/rules/SystemVariableUnit.h"
#include "server/services/ListThreadUnit.h"

namespace qz {
namespace {

namespace LF = AccountField::List;

// Texts of the list notices and the archive (defaults of localisable texts).
constexpr const char* kMemberLimitText = "Mailing list %s exceeds the max number of members (%d)";
constexpr const char* kArchiveDashes = "----------------------------";
constexpr const char* kArchiveMessage = "Message %d";

void Log(const std::string& Text) { WriteLog(0, 0, "SYSTEM", Text, 1); }

std::string Lower(std::string S) {
  for (char& C : S) C = LowerCaseChar(C);
  return S;
}

// S without CR, LF and NUL.
std::string SingleLineValue(const std::string& S) {
  std::string Out;
  // The characters are dropped, not replaced by a blank, so a folded header value "a CR LF b" with
  // a blank before the b comes out as "a b".
  for (char C : S)
    if (C != '\r' && C != '\n' && C != '\0') Out += C;
  return Out;
}

// Field Index of Text split at Sep, untrimmed; '' past the end.
std::string FieldAt(const std::string& Text, char Sep, size_t Index) {
  size_t Start = 0;
  // Each round moves Start behind one more separator. For "a;b;c" and Index 1, Start goes from 0
  // to 2 and the field is "b"; Index 3 finds no third separator and gives ''.
  for (size_t i = 0; i < Index; ++i) {
    const size_t Next = Text.find(Sep, Start);
    if (Next == std::string::npos) return {};
    Start = Next + 1;
  }
  const size_t End = Text.find(Sep, Start);
  return Text.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
}

// The first alias stands for the list in its address, its folder name and the log lines, so the
// archive and the dead-address path must both take it the same way.
std::string FirstAlias(const TAccountRecord& List) { return Trim(FieldAt(List.Get(AccountField::Aliases), ';', 0)); }

// Value encoded as RFC 2047 Q words when it holds 8-bit bytes.
std::string EncodeIfNeeded(const std::string& Value) {
  return HasSpecialChars(Value, 0) ? EncodeHeaderWord(Value, "utf-8", 3) : Value;
}

// Writes Header := Value into the message of Conn: replaced when present,
// else appended at the end of the header block; the older copy goes.
THeaderEdit WriteListHeader(TSMTPConnection& Conn, const std::string& Header, const std::string& Value) {
  bool Found = false;
  // Only Found is wanted here, not the value: a header that is present but empty is still replaced
  // instead of being added a second time.
  GetHeaderValueEx(Conn.FileName, Header, Found, 0, "", "");
  if (Found) return SetMessageHeader(Conn.FileName, Header, Value, true);
  return AppendMessageHeader(Conn.FileName, Header, Value, true);
}

// The header edits of the list, in order; False when an edit met a header
// block too large to edit (the message must not go out unedited).
bool EditListHeaders(TSMTPConnection& Conn, TAccountRecord& List) {
  // Once set it stays set. The edits that follow still run on the file, but the result is False
  // and DistributeListMessage gives the post up.
  bool TooLarge = false;
  auto Write = [&](const std::string& Header, const std::string& Value) {
    if (WriteListHeader(Conn, Header, Value) == THeaderEdit::HeaderTooLarge) TooLarge = true;
  };
  // Swap exchanges the target only where a single header is written: the sender then goes into
  // From instead of Reply-To, and the fixed value into Reply-To instead of From. The modes with
  // value 2 write both headers and ignore it.
  const bool Swap = List.Get(LF::ListSwapFromReplyTo);
  // The sender into a reply header.
  const uint8_t ReplyMode = List.Get(LF::ListSenderReplyMode);
  if (ReplyMode != 0) {
    // Read before the first Write, so that both headers of mode 2 get the sender the post came
    // with. The value is not decoded, so its encoded words go back as they are.
    const std::string From = SingleLineValue(GetHeaderValue(Conn.FileName, "From: ", 0, "", ""));
    if (ReplyMode == 2) {
      Write("From: ", From);
      Write("Reply-To: ", From);
    } else {
      Write(Swap ? "From: " : "Reply-To: ", From);
    }
  }
  // Fixed values.
  const uint8_t FromAction = List.Get(LF::FromAction);
  // Runs after the reply mode, so a fixed value wins where both write the same header. With action
  // 2, "a@x|b@x" gives From a@x and Reply-To b@x.
  if (FromAction != 0) {
    const std::string Values = List.Get(LF::FromValue);
    const std::string First = EncodeIfNeeded(SingleLineValue(FieldAt(Values, '|', 0)));
    if (FromAction == 2) {
      Write("From: ", First);
      Write("Reply-To: ", EncodeIfNeeded(SingleLineValue(FieldAt(Values, '|', 1))));
    } else {
      Write(Swap ? "Reply-To: " : "From: ", First);
    }
  }
  // Subject prefix and extra header lines.
  const std::string Settings = List.Get(LF::ListSubjectHeaders);
  // One 0xFF anywhere makes it the separator, and a "|" is then plain text in the prefix or the
  // lines. Valid UTF-8 text holds no 0xFF byte, so the two cannot be confused.
  const char Sep = Settings.find('\xFF') != std::string::npos ? '\xFF' : '|';
  const std::string Prefix = SingleLineValue(FieldAt(Settings, Sep, 0));
  if (!Prefix.empty()) {
    bool Found = false;
    const std::string Subject = GetHeaderValueEx(Conn.FileName, "Subject: ", Found, 0, "", "");
    if (Found) {
      // The comparison needs the decoded subject, since an encoded word would hide the prefix. It
      // ignores case and position: with prefix "[News]", "Re: [news] hi" stays untouched, while
      // "hi" becomes "[News] hi" and is encoded again as a whole.
      const std::string Decoded = SingleLineValue(DecodeHeaderWords(Subject, 0, true));
      if (Lower(Decoded).find(Lower(Prefix)) == std::string::npos)
        Write("Subject: ", EncodeIfNeeded(Prefix + " " + Decoded));
    } else {
      Write("Subject: ", EncodeIfNeeded(Prefix));
    }
  }
  const std::string Extra = FieldAt(Settings, Sep, 1);
  if (!Extra.empty()) {
    // Lines first, each expanded on its own: a value cannot add a line.
    const std::string Text = TrimBlanks(Extra);
    size_t Pos = 0;
    // The "<=" lets the last line run with End at the text's size; Pos is then one past it and the
    // loop ends.
    while (Pos <= Text.size()) {
      size_t End = Text.find('\n', Pos);
      if (End == std::string::npos) End = Text.size();
      std::string Line = TrimBlanks(Text.substr(Pos, End - Pos));
      Pos = End + 1;
      // A blank line ends the whole list of extra lines, whereas a line that merely expands to
      // nothing is skipped below and the next one is still read.
      if (Line.empty()) break;
      if (Line.find('%') != std::string::npos) {
        std::string Expanded;
        ExpandVariablesText(Conn, Line, true, false, Expanded);
        Line = Trim(SingleLineValue(Expanded));
        if (Line.empty()) continue;
      }
      // "X-List: news" splits into the name "X-List:" and the value "news"; a line without a blank
      // is all name with an empty value. These headers are added without looking for an existing
      // one, so a name may occur more than once.
      const size_t Blank = Line.find_first_of(" \t");
      const std::string Name = Line.substr(0, Blank);
      const std::string Value = Blank == std::string::npos ? std::string() : TrimBlanks(Line.substr(Blank));
      if (AppendMessageHeader(Conn.FileName, Name + " ", EncodeIfNeeded(Value), true) ==
          THeaderEdit::HeaderTooLarge)
        TooLarge = true;
    }
  }
  return !TooLarge;
}

bool AppendText(const std::string& FileName, const std::string& Text) {
  // Append mode creates a missing file but not a missing folder, which is why AppendToRemoveFile
  // has a second try.
  std::ofstream Out(FileName, std::ios::binary | std::ios::app);
  if (!Out) return false;
  Out << Text;
  // Flushed before the stream is tested: a full disk may show only when the buffered text is
  // written out.
  Out.flush();
  return static_cast<bool>(Out);
}

}  // namespace

// ---- placeholders --------------------------------------------------------------------

std::vector<std::string> CollectPlaceholderNames(const std::string& Text) {
  std::vector<std::string> Names;
  // Seen holds the lower-case forms for the comparison, Names the first spelling in order of
  // appearance: "{{Name}} {{name}}" gives just "Name".
  std::vector<std::string> Seen;
  size_t Pos = 0;
  while (Pos < Text.size()) {
    size_t End = Text.find('\n', Pos);
    if (End == std::string::npos) End = Text.size();
    const std::string Line = Text.substr(Pos, End - Pos);
    Pos = End + 1;
    size_t Open = Line.find("{{");
    while (Open != std::string::npos) {
      // The search stays inside one line, so a mark must open and close on the same line. Without
      // a "}}" the rest of this line is passed over and the next line is read.
      const size_t Close = Line.find("}}", Open + 2);
      if (Close == std::string::npos) break;
      const std::string Name = Trim(Line.substr(Open + 2, Close - Open - 2));
      if (!Name.empty()) {
        const std::string Key = Lower(Name);
        bool Known = false;
        for (const std::string& S : Seen) Known = Known || S == Key;
        if (!Known) {
          Seen.push_back(Key);
          Names.push_back(Name);
        }
      }
      Open = Line.find("{{", Close + 2);
    }
  }
  return Names;
}

std::string DatabaseFieldNames(const std::vector<std::string>& Names) {
  std::string Result;
  for (const std::string& Name : Names) {
    // A name with another character is left out, which keeps the ";" of the result unambiguous and
    // drops the "%%" names that FillPlaceholders expands itself: "Name", "a b", "City" give
    // "Name;City".
    bool Plain = !Name.empty();
    for (char C : Name)
      Plain = Plain && ((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '_' ||
                        C == '-');
    if (!Plain) continue;
    if (!Result.empty()) Result += ';';
    Result += Name;
  }
  return Result;
}

std::string MemberFieldValue(const std::string& Fields, const std::string& Name) {
  // The "&" and "=" around the name make the match exact: in "&surname=X&name=Ann" the name "name"
  // finds Ann, not X. The first field therefore needs its leading "&" too.
  const std::string Key = "&" + Lower(Name) + "=";
  // Lower-casing goes character by character and keeps the length, so a position found here is
  // valid in Fields, from which the value is cut in its own case.
  const std::string LowerFields = Lower(Fields);
  const size_t At = LowerFields.find(Key);
  if (At == std::string::npos || Name.empty()) return {};
  const size_t Start = At + Key.size();
  const size_t End = Fields.find('&', Start);
  // Decoded only after the cut, so an encoded "&" inside a value does not end it; line breaks are
  // removed after decoding, so an encoded one cannot split the line being filled.
  return SingleLineValue(
      URLDecodeText(Fields.substr(Start, End == std::string::npos ? std::string::npos : End - Start), false));
}

std::string FillPlaceholders(const std::string& Line, const std::vector<std::string>& Names, const std::string& Fields,
                             const std::function<std::string(const std::string&)>& Expand) {
  std::string Out;
  size_t Pos = 0;
  while (Pos < Line.size()) {
    const size_t Open = Line.find("{{", Pos);
    if (Open == std::string::npos) break;
    const size_t Close = Line.find("}}", Open + 2);
    if (Close == std::string::npos) break;
    const std::string Name = Trim(Line.substr(Open + 2, Close - Open - 2));
    bool Known = false;
    for (const std::string& N : Names) Known = Known || Lower(N) == Lower(Name);
    Out += Line.substr(Pos, Open - Pos);
    // An unknown mark stays as text, and only its "{{" is passed, so a known mark inside it is
    // still found: with "Name" known as Ann, "{{x {{Name}}" becomes "{{x Ann".
    if (!Known || Name.empty()) {
      Out += "{{";
      Pos = Open + 2;
      continue;
    }
    // Names with "%%" are variables for the caller's Expand and give '' when there is none; the
    // others are looked up in the member's fields.
    if (Name.find("%%") != std::string::npos)
      Out += SingleLineValue(Expand ? Expand(Name) : std::string());
    else
      Out += MemberFieldValue(Fields, Name);
    // The search goes on in Line, not in Out, so an inserted value that itself contains "{{" is
    // not filled again.
    Pos = Close + 2;
  }
  Out += Line.substr(std::min(Pos, Line.size()));
  return Out;
}

// ---- dead addresses ---------------------------------------------------------------------

std::string RemoveFileText(const std::string& Bytes) {
  std::string Text;
  for (size_t i = 0; i < Bytes.size(); ++i) {
    // The CR of a CR LF pair is skipped so that the pair yields one ";"; a lone CR or LF yields
    // one as well.
    if (Bytes[i] == '\r' && i + 1 < Bytes.size() && Bytes[i + 1] == '\n') continue;
    Text += Bytes[i] == '\n' || Bytes[i] == '\r' ? ';' : LowerCaseChar(Bytes[i]);
  }
  bool Any = false;
  for (char C : Text) Any = Any || (C != ';' && C != ' ' && C != '\t');
  // The outer ";" let the first and last address be matched like the others: "A@x CR LF b@y"
  // becomes ";a@x;b@y;". A file of only separators and blanks gives '', which ApplyRemoveFile
  // takes as nothing to remove.
  return Any ? ";" + Text + ";" : std::string();
}

bool MemberLineRemoved(const std::string& Line, const std::string& Text) {
  std::string Address = Line;
  std::string Flags;
  SplitMemberLine(Address, Flags, true);
  Address = Lower(Address);
  // An empty address must stop here: it would search for ";;", which the text holds whenever the
  // file ends with a line break, and blank member lines would be removed.
  if (Address.empty() || Text.empty()) return false;
  // Searching with both separators compares whole addresses, so "b@y" does not match ";ab@y;".
  return Text.find(";" + Address + ";") != std::string::npos;
}

bool AppendToRemoveFile(TSMTPConnection& Conn, const TShortString& Addresses) {
  if (Conn.DeadAddressFile.empty()) return false;
  // Without explicit addresses, the recipients of the connection are the dead ones.
  const std::string List = Addresses.empty() ? Conn.Recipients : Addresses;
  std::string Lines;
  size_t Pos = 0;
  while (Pos <= List.size()) {
    size_t End = List.find(';', Pos);
    if (End == std::string::npos) End = List.size();
    const std::string Address =
        Trim(SingleLineValue(ExtractLongAddress(List.substr(Pos, End - Pos), true, false, false)));
    if (!Address.empty()) Lines += Address + "\r\n";
    Pos = End + 1;
  }
  if (Lines.empty()) return false;
  const std::string FileName = Conn.DeadAddressFile + ".rem";
  // The same lock covers the read, rewrite and delete in ApplyRemoveFile; without it, an address
  // appended in between would be deleted unapplied.
  TGlobalLockGuard Guard(lkMailingLists);
  if (AppendText(FileName, Lines)) return true;
  std::error_code Ignored;
  // The first append fails when the list's folder does not exist yet. An error here is ignored
  // because the second append reports whether it helped.
  std::filesystem::create_directories(std::filesystem::path(FileName).parent_path(), Ignored);
  return AppendText(FileName, Lines);
}

TShortString DeadAddressesPath(const TShortString& Domain, const TShortString& Aliases) {
  // This is the base name without ".rem". For domain "x.org" and aliases "news;n2" it ends in
  // "x.org/news/deadaddresses", in the same folder the archive uses.
  return NormalizePath(ServerConfig.MailPath, true, false) + Domain + "/" + Trim(FieldAt(Aliases, ';', 0)) +
         "/deadaddresses";
}

bool ApplyRemoveFile(const TShortString& Base, bool Database, const std::string& Source) {
  const std::string RemName = Base + ".rem";
  TGlobalLockGuard Guard(lkMailingLists);
  try {
    std::string Bytes;
    // True means that nothing is left to do, here because no remove file can be read. False,
    // further down, leaves the ".rem" in place for another call.
    if (!ReadWholeFile(RemName, Bytes)) return true;
    const std::string Text = RemoveFileText(Bytes);
    if (Text.empty()) {
      std::remove(RemName.c_str());
      return true;
    }
    if (Database) {
      if (!LoadDBLibrary() || !InitDBConnection(false)) return false;
      std::string Connection, Query;
      SplitListSQLSource(Source, Connection, Query);
      bool All = true;
      // Starts at 1 to pass the leading ";"; the empty item at a doubled ";" is skipped below.
      size_t Pos = 1;
      while (Pos < Text.size()) {
        size_t End = Text.find(';', Pos);
        if (End == std::string::npos) End = Text.size();
        const std::string Address = ExtractLongAddress(Text.substr(Pos, End - Pos), true, false, false);
        Pos = End + 1;
        if (Address.empty()) continue;
        std::optional<bool> Done;
        // The pool is locked for one address at a time. The catch lets control reach the unlock
        // after an exception, and Done, still unset then, counts as a failure.
        LockDBPool(true);
        try {
          Done = CallDBExport<TDBRemoveEmailList>(TDBExport::DBRemoveEmailList, Connection.c_str(), Query.c_str(),
                                                  Address.c_str());
        } catch (...) {
        }
        LockDBPool(false);
        if (!Done.value_or(false)) All = false;
      }
      // One failed address keeps the whole file, so the next call also repeats the removals that
      // had succeeded.
      if (All) std::remove(RemName.c_str());
      return All;
    }
    // File mode: the member file is rewritten beside itself and renamed over.
    std::ifstream In(Base, std::ios::binary);
    if (!In) {
      std::remove(RemName.c_str());
      return true;
    }
    const std::string TempName = Base + ".rm$";
    {
      std::ofstream Out(TempName, std::ios::binary | std::ios::trunc);
      std::string Line;
      while (Out && std::getline(In, Line)) {
        // The CR is taken off because the address is compared without it and CR LF is written back
        // to each kept line, whatever ending it had.
        if (!Line.empty() && Line.back() == '\r') Line.pop_back();
        if (MemberLineRemoved(Line, Text)) continue;
        Out << Line << "\r\n";
      }
      Out.flush();
      // A failed open or write shows in Out, a read error in In.bad(), which the normal end of
      // file does not set. Either way the member file itself is still untouched, and renaming a
      // shortened copy over it would lose members.
      if (!Out || In.bad()) {
        Out.close();
        std::remove(TempName.c_str());
        Log("Mailing list member file could not be rewritten: " + Base);
        return false;
      }
    }
    // Closed before the rename, since some platforms refuse to replace a file that is open.
    In.close();
    std::error_code Error;
    std::filesystem::rename(TempName, Base, Error);
    if (Error) {
      std::remove(TempName.c_str());
      Log("Mailing list member file could not be rewritten: " + Base);
      return false;
    }
    // Deleted only after the rename: if the process ends between the two, the next call applies
    // the same removals again and finds those lines already gone.
    std::remove(RemName.c_str());
    return true;
  } catch (...) {
    return false;
  }
}

// ---- archive and notices --------------------------------------------------------------------

void ArchiveListMessage(TSMTPConnection& Conn, TAccountRecord& List, const TShortString& Domain) {
  // An exception ends only the archiving; the distribution that called it goes on.
  try {
    const std::string Folder = NormalizePath(ServerConfig.MailPath, true, false) + Domain + "/" + FirstAlias(List) + "/";
    std::error_code Ignored;
    std::filesystem::create_directories(Folder, Ignored);
    auto Value = [&](const char* Header, bool& Found) {
      const std::string Raw = GetHeaderValueEx(Conn.FileName, Header, Found, 0, "", "");
      return SingleLineValue(DecodeHeaderWords(Raw, 0, true));
    };
    bool Found = false;
    const std::string Subject = Value("Subject: ", Found);
    const std::string From = Value("From: ", Found);
    const std::string To = Value("To: ", Found);
    bool HasReplyTo = false;
    const std::string ReplyTo = Value("Reply-To: ", HasReplyTo);
    std::string Body;
    int32_t Lines = 0;
    ExtractMessageText(Conn.FileName, Body, 0, Lines, "", nullptr, 0, false);
    // The files are named after the day of distribution by the server's clock, not after the Date
    // header of the post.
    const std::string Day = platform::FormatDateTime("yyyymmdd", platform::Now());
    // Held from the index line to the text block, so that another post cannot come between and
    // take the same number or change the order.
    TGlobalLockGuard Guard(lkMailingLists);
    AppendText(Folder + Day + ".lst", Subject + " [" + From + "]\r\n");
    std::string Index;
    ReadWholeFile(Folder + Day + ".lst", Index);
    int32_t Count = 0;
    // Each post adds exactly one line to the index, as its values hold no line breaks, so the line
    // count is this post's number: after two earlier posts the file has three lines and the block
    // says "Message 3".
    for (char C : Index) Count += C == '\n';
    char Number[64];
    std::snprintf(Number, sizeof(Number), kArchiveMessage, Count);
    std::string Block = std::string(kArchiveDashes) + "\r\n" + Number + "\r\n" + kArchiveDashes + "\r\n\r\n";
    Block += "From: " + From + "\r\n" + "To: " + To + "\r\n";
    if (HasReplyTo) Block += "Reply-To: " + ReplyTo + "\r\n";
    Block += "Subject: " + Subject + "\r\n\r\n" + Body + "\r\n";
    // The day's text is a counted file of the list's folder: its growth
    // goes to the mailbox totals.
    if (!AppendFileAccounted(Folder + Day + ".tmp", Block, false))
      Log("Mailing list archive cannot be written: " + Folder + Day + ".tmp");
  } catch (...) {
  }
}

void NotifyListMemberLimit(TAccountRecord& List, const TShortString& Domain, uint16_t Depth) {
  char Text[512];
  const std::string Address = FirstAlias(List) + "@" + Domain;
  std::snprintf(Text, sizeof(Text), kMemberLimitText, Address.c_str(), List.Get(LF::MaxMembers));
  // The list's own addresses are left out, as they are of its members: the
  // notice would come back to the list as a post and find the limit again.
  const std::string Owner = List.Get(LF::Owner), Aliases = List.Get(AccountField::Aliases);
  std::string Owners;
  // Items are separators plus one, so an empty Owner still counts as one item, which is skipped as
  // blank below.
  const size_t OwnerItems = std::count(Owner.begin(), Owner.end(), ';') + 1;
  const size_t AliasItems = std::count(Aliases.begin(), Aliases.end(), ';') + 1;
  for (size_t I = 0; I < OwnerItems; ++I) {
    const std::string Item = Trim(FieldAt(Owner, ';', I));
    if (Item.empty()) continue;
    // Only the bare address is compared with the aliases; the notice is sent to the item as
    // written, with its display name.
    const std::string Bare = Lower(ExtractLongAddress(Item, true, false, false));
    bool Own = false;
    for (size_t A = 0; A < AliasItems && !Own; ++A) {
      const std::string Alias = Trim(FieldAt(Aliases, ';', A));
      Own = !Alias.empty() && Bare == Lower(Alias + "@" + std::string(Domain));
    }
    if (!Own) Owners += (Owners.empty() ? "" : ";") + Item;
  }
  if (Owners.empty()) {
    Log(std::string(Text) + "; the list has no owner besides itself to tell");
    return;
  }
  const std::string From =
      ServerConfig.PostmasterTitle + " <" + ServerConfig.PostmasterName + "@" + std::string(Domain) + ">";
  SendTemplateMessage(nullptr, From, Owners, Text, Text, false, tmMail, false, std::string(), false, Depth);
}

// ---- distribution -------------------------------------------------------------------------

void DistributeListMessage(TSMTPConnection& Conn, TAccountRecord& List, const TShortString& Domain) {
  // A store that fails on the way (an edited copy, the job) is a store fault
  // of the delivery to the list: the post waits and no job is made of it.
  const size_t Faults = StoreFaultCount();
  // A local copy, because an empty Domain is replaced by the domain with index 0 for the paths,
  // the job and the log lines.
  TShortString ListDomain = Domain;
  try {
    if (ListDomain.empty()) GetDomainByIndex(0, ListDomain);
    if (!EditListHeaders(Conn, List)) {
      Log("Mailing list message not distributed, its header block is too large: " + FirstAlias(List) + "@" +
          ListDomain);
      return;
    }
    // Header edits report a failed store only through the fault count, so a changed count is the
    // sign to stop before anything is archived or sent.
    if (StoreFaultCount() != Faults) return;
    // Placed between the two edits: the archive shows the edited headers but not the list's header
    // and footer texts.
    if (List.Get(LF::ListArchive) != 0) ArchiveListMessage(Conn, List, ListDomain);
    const std::string Header = List.Get(LF::ListHeader), Footer = List.Get(LF::ListFooter);
    if (!Header.empty() || !Footer.empty()) {
      TShortString HeaderPath, FooterPath, NewFile;
      ResolveConfigPath(Header, "", false, HeaderPath);
      ResolveConfigPath(Footer, "", false, FooterPath);
      AddBodyTags(Conn.FileName, HeaderPath, FooterPath, &Conn, true, NewFile);
      // The job or the folder delivery below must use the tagged copy; an empty NewFile means that
      // there is none and the current file stays.
      if (!NewFile.empty()) Conn.FileName = NewFile;
    }
    if (StoreFaultCount() != Faults) return;
    const uint8_t Distribution = List.Get(LF::DistributionFlags);
    // Both bits are needed: 5 stores the post in the list's folder for the current recipient and
    // makes no job, while 1 or 4 alone goes on to the members.
    if ((Distribution & 1) != 0 && (Distribution & 4) != 0) {
      const std::string Recipient = FieldAt(Conn.Recipients, ';', Conn.CurrentRecipient);
      DeliverToFolder(Conn, ExtractLongAddress(Recipient, true, false, false), List, false, "", 0, false);
      return;
    }
    const std::string Members = List.Get(LF::MembersFile);
    TShortString Source;
    // Source 5 keeps the first and third items as they are, "a;b;c" giving "a;c". For the other
    // sources the first item is a file path and is resolved.
    if (List.Get(LF::MemberSource) == 5)
      Source = FieldAt(Members, ';', 0) + ";" + FieldAt(Members, ';', 2);
    else
      ResolveConfigPath(FieldAt(Members, ';', 0), "", false, Source);
    if (!CreateListJob(Conn.FileName, Conn.MailFrom, Source, ListDomain, Conn.Depth, List, Conn.IsSpam ? 1 : 0,
                       false, false, Conn.SessionID, Conn.DeliveryPath, Conn.AntivirusCopy)) {
      // Saved first, since the logging below may change errno. A value that is no store error is
      // reported as EIO, so the post waits in either case.
      const int Error = errno;
      Log("Mailing list job could not be made: " + FirstAlias(List) + "@" + ListDomain);
      NoteStoreFault("the list job of " + FirstAlias(List) + "@" + ListDomain, IsStoreError(Error) ? Error : EIO);
    }
    StartListJobs();
  } catch (const std::exception& E) {
    // An exception is turned into a store fault too, so the post is kept waiting instead of being
    // taken as distributed.
    NoteStoreFault("the distribution of " + FirstAlias(List) + "@" + ListDomain + " (" + E.what() + ")", EIO);
  } catch (...) {
    NoteStoreFault("the distribution of " + FirstAlias(List) + "@" + ListDomain, EIO);
  }
}

void InitListDistribution() {
  TCoreServiceHooks& Hooks = CoreServiceHooks();
  Hooks.AppendToRemoveFile = AppendToRemoveFile;
  Hooks.DistributeListMessage = DistributeListMessage;
  // Recovery of the jobs comes before the start, so that the threads started here do not take up
  // jobs still being recovered.
  RecoverListJobs();
  StartListJobs();
}

void DoneListDistribution() {
  // The wait comes first: list threads still running may need the slots that are emptied next.
  WaitForListThreads();
  TCoreServiceHooks& Hooks = CoreServiceHooks();
  Hooks.AppendToRemoveFile = nullptr;
  Hooks.DistributeListMessage = nullptr;
}

}  // namespace qz
