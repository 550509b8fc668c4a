/*
 * Replaces "%%name%%" variables with values of one message and carries out "$$...$$" commands
 * found in templates and message bodies. TExpander does the replacing in a single pass from left
 * to right, and the public functions differ in what they let it do: read include files, run
 * programs, write to a stream, encode values or use an account. ApplyTemplateCommands sorts a
 * template into header changes, sender, recipient and body, which WriteTemplateMessage then turns
 * into a message's headers. ExpandVariablesInFile and ExpandDollarCommands work on a message that
 * already exists. Other units reach three of the functions through hooks set at start-up and
 * cleared at shut-down.
 */
#include "server/rules/SystemVariableUnit.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#include "base/Base64.h"
#include "base/DBTypes.h"
#include "base/DateUnit.h"
#include "base/FileUnit.h"
#include "base/DigestUnit.h"
#include "base/MailboxSizeUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/MimeUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/ServerServicesUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/Processes.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/FolderValueUnit.h"
#include "server/core/MessageHeaderUnit.h"

namespace qz {

namespace {

// Milliseconds a started program may take, one value for all threads and therefore atomic.
std::atomic<uint32_t> gProgramTimeLimit{60000};

// Include files nest at most this deep.
constexpr int kMaxIncludeDepth = 8;
// "%%body%%" and "%%body_html%%" insert at most this many characters.
constexpr int32_t kBodyLimit = 65536;
// Stands for a message value inside a program's command text.
constexpr char kValueMark = '\x01';

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 characters pass through
// untouched.
char Lower(char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C + 32) : C; }

std::string LowerText(std::string S) {
  for (char& C : S) C = Lower(C);
  return S;
}

// True when Text holds Prefix (lower case) at Pos, letter case aside.
bool MatchAt(const std::string& Text, size_t Pos, const char* Prefix) {
  // The length test comes first, so any Pos will do: a text that ends inside the prefix simply
  // does not match.
  for (size_t I = 0; Prefix[I]; ++I)
    if (Pos + I >= Text.size() || Lower(Text[Pos + I]) != Prefix[I]) return false;
  return true;
}

std::string TwoDecimals(double Value) {
  char Buffer[64];
  std::snprintf(Buffer, sizeof Buffer, "%.2f", Value);
  return Buffer;
}

// CR, LF and NUL become blanks: the value goes into one header line.
std::string SingleLine(std::string S) {
  for (char& C : S)
    if (C == '\r' || C == '\n' || C == '\0') C = ' ';
  return S;
}

// At most Count UTF-8 characters of Text.
std::string CutCharacters(const std::string& Text, int64_t Count) {
  if (Count <= 0) return "";
  size_t Pos = 0;
  int64_t Seen = 0;
  while (Pos < Text.size()) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls just
    // before a first byte and splits no character. With Count 2, "aéb" (four bytes) is cut at byte
    // 3 and gives "aé".
    if ((static_cast<unsigned char>(Text[Pos]) & 0xC0) != 0x80) {
      if (Seen == Count) return Text.substr(0, Pos);
      ++Seen;
    }
    ++Pos;
  }
  return Text;
}

// The number of a text, the nearest of 0 .. Max for a negative, huge or
// non-numeric one (no digits: 0).
size_t ClampedNumber(const std::string& Text, size_t Max) {
  std::string T = Trim(Text);
  bool Negative = !T.empty() && T[0] == '-';
  size_t Pos = (!T.empty() && (T[0] == '-' || T[0] == '+')) ? 1 : 0;
  // Without a leading digit the result depends on the text: empty or starting with "-" gives 0,
  // anything else such as "abc" gives Max.
  if (Pos >= T.size() || T[Pos] < '0' || T[Pos] > '9') return Negative ? 0 : (T.empty() ? 0 : Max);
  if (Negative) return 0;
  uint64_t N = 0;
  for (; Pos < T.size() && T[Pos] >= '0' && T[Pos] <= '9'; ++Pos) {
    N = N * 10 + static_cast<uint64_t>(T[Pos] - '0');
    // Testing after each digit keeps N at or below Max before the next multiplication, so a long
    // row of digits cannot overflow. With Max 100, "250" runs 2, 25, 250 and returns 100.
    if (N > Max) return Max;
  }
  return static_cast<size_t>(N);
}

// The lines of Text without their line ends.
std::vector<std::string> SplitLines(const std::string& Text) {
  std::vector<std::string> Lines;
  size_t Pos = 0;
  // A line end at the very end of Text starts no further line: "a\r\n\r\nb\n" gives "a", "" and
  // "b".
  while (Pos < Text.size()) {
    size_t End = Text.find('\n', Pos);
    if (End == std::string::npos) End = Text.size();
    std::string Line = Text.substr(Pos, End - Pos);
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    Lines.push_back(Line);
    Pos = End + 1;
  }
  return Lines;
}

// The generator is shared by all threads and changes with each draw, hence the lock. Results lie
// in 0 .. 999999.
uint32_t NextRandom() {
  static std::mutex Lock;
  static std::mt19937 Generator{std::random_device{}()};
  std::lock_guard<std::mutex> Guard(Lock);
  return std::uniform_int_distribution<uint32_t>(0, 999999)(Generator);
}

// One expansion: the message, what the caller allows, and what was looked
// up already.
class TExpander {
 public:
  TExpander(TSMTPConnection& Conn, bool NoIncludes, bool URLEncode, std::ostream* OutFile,
            const TAccountRecord* Account)
      : FConn(Conn), FNoIncludes(NoIncludes), FURLEncode(URLEncode), FOutFile(OutFile), FAccount(Account) {}

  // One text in one pass; KeepLine as ExpandSystemVariables.
  std::string Expand(const std::string& Text, bool& KeepLine) {
    KeepLine = true;
    // Text without either mark is returned as it is, which spares most of the work for plain
    // lines.
    if (Text.find("%%") == std::string::npos && Text.find("$$") == std::string::npos) return Text;
    std::string Out;
    std::string Base64File;
    size_t I = 0;
    while (I < Text.size()) {
      const char C = Text[I];
      // Any command starting with "$$set" is cut out here, not carried out, and the caller is told
      // to drop the line. Other "$$" text, "$$exec" included, is copied like ordinary characters.
      if (C == '$' && MatchAt(Text, I, "$$set")) {
        I = CommandEnd(Text, I + 2);
        KeepLine = false;
        continue;
      }
      if (C != '%' || I + 1 >= Text.size() || Text[I + 1] != '%') {
        Out += C;
        ++I;
        continue;
      }
      // A backslash after "%%" keeps the variable from being replaced: "%%\from%%" comes out as
      // "%%from%%".
      if (I + 2 < Text.size() && Text[I + 2] == '\\') {
        Out += "%%";
        I += 3;
        continue;
      }
      std::string Value;
      size_t Next = I;
      if (ArgumentVariable(Text, I, Value, Next, Base64File) || FixedVariable(Text, I, Value, Next)) {
        Out += Value;
        I = Next;
        continue;
      }
      // Moving on by one character, not two, lets a variable start at the second "%": in
      // "%%%from%%" the first sign is copied and "%%from%%" is then recognised.
      Out += '%';
      ++I;
    }
    // The file follows the finished line, so the line is written here first, and KeepLine is false
    // to stop the caller from writing it twice. With several such variables in one line the last
    // file counts.
    if (!Base64File.empty() && FOutFile) {
      *FOutFile << Out << "\r\n";
      FileToBase64(FOutFile, Base64File, nullptr, false);
      KeepLine = false;
    }
    return Out;
  }

  // The argument vector and account of a program's command text (the
  // template's own text up to the end of the command, variables inside).
  void BuildProgram(const std::string& Command, std::vector<std::string>& Args, std::string& RunAs) {
    // The command is split into arguments while each variable is still a one-byte mark, and the
    // values are filled in afterwards. A subject "a b" in "tool %%subject%%" thus stays one
    // argument, and quotes or blanks in a message cannot add arguments. Only fixed variables are
    // replaced here, and their values go in without URL or SQL encoding.
    std::string Shape;
    std::vector<std::string> Values;
    size_t I = 0;
    while (I < Command.size()) {
      size_t Next = I;
      std::string Value;
      if (MatchAt(Command, I, "%%") && FixedVariable(Command, I, Value, Next, true)) {
        Shape += kValueMark;
        Values.push_back(Value);
        I = Next;
        continue;
      }
      // A mark byte in the command's own text is dropped, because each mark left in Shape must
      // stand for one entry of Values.
      if (Command[I] != kValueMark) Shape += Command[I];
      ++I;
    }
    // The account part comes from the template's text alone.
    RunAs.clear();
    // The first "|" in the template's text separates the account: "tool x|user" runs "tool x" with
    // RunAs "user". A "|" inside a value is not seen, since only its mark is in Shape.
    const size_t Bar = Shape.find('|');
    if (Bar != std::string::npos) {
      for (char Ch : Shape.substr(Bar + 1))
        if (Ch != kValueMark) RunAs += Ch;
      // Values standing in the account part are dropped.
      const size_t Dropped =
          static_cast<size_t>(std::count(Shape.begin() + static_cast<long>(Bar), Shape.end(), kValueMark));
      // The marks after the bar belong to the last entries of Values, so shortening the list from
      // its end removes exactly those and keeps the rest in step.
      Values.resize(Values.size() - Dropped);
      Shape.erase(Bar);
    }
    Args = platform::SplitCommandLine(Shape);
    // Index runs on across all arguments, so the values are used up in the order in which their
    // marks appeared.
    size_t Index = 0;
    for (std::string& Arg : Args) {
      std::string Filled;
      for (char Ch : Arg) {
        if (Ch == kValueMark)
          Filled += Index < Values.size() ? Values[Index++] : std::string();
        else
          Filled += Ch;
      }
      Arg = Filled;
    }
  }

  // For a nested expander: how many includes enclose it, and the paths of the files being read,
  // which must not be included again.
  void SetDepth(int Depth, const std::vector<std::string>& OpenFiles) {
    FDepth = Depth;
    FOpenFiles = OpenFiles;
  }

 private:
  // Past a "$$" command whose name starts at From: its value runs to the
  // next "$", then "$$" (or a lone "$") ends it.
  static size_t CommandEnd(const std::string& Text, size_t From) {
    // Without a closing "$" the command takes the rest of the text. A value cannot contain "$"
    // itself, as the first one ends it.
    size_t Dollar = Text.find('$', From);
    if (Dollar == std::string::npos) return Text.size();
    return Dollar + ((Dollar + 1 < Text.size() && Text[Dollar + 1] == '$') ? 2 : 1);
  }

  std::string Encoded(const std::string& Value) const {
    // SQL quoting takes precedence over URL encoding; the two are not combined.
    if (FSQLQuotes) {
      std::string Quoted;
      SQLEscapeQuotes(Value, Quoted);
      return Quoted;
    }
    return FURLEncode ? URLEncodeText(Value) : Value;
  }

 public:
  // Values put in have their quotes doubled (for an SQL statement).
  void SetSQLQuotes() { FSQLQuotes = true; }

 private:

  // ---- message values, looked up once ----
  const std::string& HeaderBlock() {
    if (!FHeaderLoaded) {
      // Set before loading, so an empty or unreadable header is not loaded again for each
      // variable.
      FHeaderLoaded = true;
      std::string Block = LoadMessageHeader(FConn.FileName);
      // Without its empty line.
      if (Block.size() >= 2 && Block.compare(Block.size() - 2, 2, "\r\n") == 0) {
        // Of a closing "\r\n\r\n" only the second pair is removed, so the last field keeps its
        // line end. A block that is nothing but "\r\n" becomes empty.
        size_t Cut = Block.size() - 2;
        if (Cut >= 2 && Block.compare(Cut - 2, 2, "\r\n") == 0) Block.erase(Cut);
        else if (Cut == 0) Block.clear();
      }
      FHeaderBlock = Block;
    }
    return FHeaderBlock;
  }
  // Name must end with its colon, as in "From:". The value is returned without decoding;
  // DecodedHeader adds that.
  std::string RawHeader(const std::string& Name) {
    const std::string& Block = HeaderBlock();
    if (Block.empty()) return "";
    return GetHeaderValue(FConn.FileName, Name, 0, "", Block);
  }
  std::string DecodedHeader(const std::string& Name) { return DecodeHeaderWords(RawHeader(Name), 0, false); }
  static std::string Bare(const std::string& Address) { return ExtractAddress(Address, true, false, false); }
  std::string FirstRecipient() const { return GetToken(FConn.Recipients, 0, ';'); }
  std::string CurrentRecipient() const { return GetToken(FConn.Recipients, FConn.CurrentRecipient, ';'); }
  static std::string DomainOf(const std::string& BareAddress) {
    std::string D = AddressDomain(BareAddress);
    size_t At = D.rfind('@');
    return At == std::string::npos ? D : D.substr(At + 1);
  }
  static std::string NameOf(const std::string& Header) {
    // The display name is the text before "<": "Shop <a@b>" gives "Shop". An address without "<",
    // or one starting with it, has no name.
    size_t Lt = Header.find('<');
    if (Lt == std::string::npos || Lt == 0) return "";
    return Trim(Header.substr(0, Lt));
  }
  std::string Extension(bool WithSeparator) const {
    // A separator of 0 means that addresses carry no tag. With "+" as separator and the tag "news"
    // the result is "+news" or, without separator, "news".
    if (ServerConfig.SubAddressSeparator == 0) return "";
    TShortString Alias = AddressUser(Bare(CurrentRecipient()));
    TShortString Tag;
    if (!SplitAliasTag(Alias, &Tag, false) || Tag.empty()) return "";
    return WithSeparator ? std::string(1, ServerConfig.SubAddressSeparator) + Tag : Tag;
  }
  std::string Body(const char* Pattern, int32_t Limit) const {
    std::string Text;
    int32_t Lines = 0;
    ExtractMessageText(FConn.FileName, Text, Limit, Lines, Pattern, nullptr, 0, false);
    // The limit counts characters, so the extracted text is cut once more at a character boundary.
    return CutCharacters(Text, Limit);
  }

  // Value := the value of a fixed (or account) variable Name; False when
  // Name is none, or its value cannot be had and the text stays.
  bool FixedValue(const std::string& Name, std::string& Value) {
    // Name arrives in lower case from FixedVariable. "recipient" is the whole list as stored,
    // while the "recipient_" names take its first entry. The spam figures are scaled: a
    // BayesProbability of 7500 prints as 0.75 for "spamprobability" and 75.00 for
    // "spampercentage", and a SpamScore of 450 prints as 4.50.
    if (Name == "from") Value = DecodedHeader("From:");
    else if (Name == "to") Value = DecodedHeader("To:");
    else if (Name == "sender") Value = FConn.MailFrom;
    else if (Name == "recipient") Value = FConn.Recipients;
    else if (Name == "current_recipient") Value = Bare(CurrentRecipient());
    else if (Name == "from_email") Value = Bare(DecodedHeader("From:"));
    else if (Name == "to_email") Value = Bare(DecodedHeader("To:"));
    else if (Name == "sender_email") Value = Bare(FConn.MailFrom);
    else if (Name == "recipient_email") Value = Bare(FirstRecipient());
    else if (Name == "message-id") Value = RawHeader("Message-Id:");
    else if (Name == "messagefile") Value = FConn.FileName;
    else if (Name == "virusname") Value = FConn.VirusName;
    else if (Name == "subject") Value = DecodedHeader("Subject:");
    else if (Name == "virusdbdate") {
      TAVEngineInfo Info;
      // Without engine data the variable stays in the text as written instead of turning into an
      // empty date.
      if (!CoreServicesUnit::GetAVEngineInfo(Info)) return false;
      Value = Info.Date;
    } else if (Name == "spamprobability") Value = TwoDecimals(FConn.BayesProbability / 10000.0);
    else if (Name == "spampercentage") Value = TwoDecimals(FConn.BayesProbability / 100.0);
    else if (Name == "spamhits" || Name == "spamscore") Value = TwoDecimals(FConn.SpamScore / 100.0);
    else if (Name == "spamreason") {
      TShortString Reason;
      CoreServicesUnit::SpamReasonText(FConn.SpamReasons, &FConn, Reason);
      Value = Reason;
    } else if (Name == "from_alias") Value = AddressUser(Bare(DecodedHeader("From:")));
    else if (Name == "to_alias") Value = AddressUser(Bare(DecodedHeader("To:")));
    else if (Name == "sender_alias") Value = AddressUser(Bare(FConn.MailFrom));
    else if (Name == "recipient_alias") Value = AddressUser(Bare(FirstRecipient()));
    else if (Name == "from_domain") Value = DomainOf(Bare(DecodedHeader("From:")));
    else if (Name == "to_domain") Value = DomainOf(Bare(DecodedHeader("To:")));
    else if (Name == "sender_domain") Value = DomainOf(Bare(FConn.MailFrom));
    else if (Name == "recipient_domain") {
      Value = DomainOf(Bare(FirstRecipient()));
      // A recipient without a domain part gets the domain at index 0.
      if (Value.empty()) {
        TShortString Primary;
        ServerServicesUnit::GetDomainByIndex(0, Primary);
        Value = Primary;
      }
    } else if (Name == "extension") Value = Extension(true);
    else if (Name == "extensionnosep") Value = Extension(false);
    else if (Name == "from_name") Value = NameOf(DecodedHeader("From:"));
    else if (Name == "to_name") Value = NameOf(DecodedHeader("To:"));
    else if (Name == "date") Value = platform::FormatDateTime(platform::ShortDateFormat(), platform::Now());
    else if (Name == "time") Value = platform::FormatDateTime(platform::ShortTimeFormat(), platform::Now());
    else if (Name == "rfc822_date") Value = RFC822DateNow(false, false);
    else if (Name == "size") Value = TwoDecimals(FConn.Size / 1024.0);
    else if (Name == "ip") {
      TShortString IP;
      GetRemoteIP(FConn, IP);
      Value = IP;
    } else if (Name == "uniqueid") {
      // The time changes only once a second, so the random number tells apart values made within
      // the same second. Nothing is remembered: two uses in one text give two values.
      Value = MD5String(platform::FormatDateTime("yyyy/mm/dd hh:nn:ss", platform::Now()) +
                            std::to_string(NextRandom()),
                        true);
    } else if (Name == "header") Value = HeaderBlock();
    else if (Name == "body") Value = Body("text/plain", kBodyLimit);
    else if (Name == "body_html") Value = Body("text/html", kBodyLimit);
    else if (Name == "attachmentnames") CoreServicesUnit::GetAttachmentNames(&FConn, Value);
    else if (FAccount && Name == "mailboxpath") Value = FAccount->Get(AccountField::User::MailboxPath);
    else if (FAccount && Name == "mailbox") Value = FAccount->Get(AccountField::User::Mailbox);
    else if (FAccount && Name == "alias") Value = GetToken(FAccount->Get(AccountField::Aliases), 0, ';');
    else return false;
    // A known name counts as found even when its value is empty, so the variable disappears from
    // the text. The account names are known only when an account was given; otherwise they stay as
    // written.
    return true;
  }

  // A fixed variable "%%name%%" at Pos: Value (encoded unless Raw) and Next
  // past it.
  bool FixedVariable(const std::string& Text, size_t Pos, std::string& Value, size_t& Next, bool Raw = false) {
    size_t Close = Text.find("%%", Pos + 2);
    // A name of more than 20 characters, or one with a blank, is no variable, so a stray "%%" does
    // not swallow the text up to a distant one. The caller has checked that "%%" stands at Pos.
    if (Close == std::string::npos || Close - Pos - 2 > 20) return false;
    const std::string Name = LowerText(Text.substr(Pos + 2, Close - Pos - 2));
    if (Name.empty() || Name.find(' ') != std::string::npos || !FixedValue(Name, Value)) return false;
    if (!Raw) Value = Encoded(Value);
    Next = Close + 2;
    return true;
  }

  // The argument of a variable whose prefix ends at From: the text up to the
  // next "%", the closing "%%" taken with it. False without a closing "%".
  static bool Argument(const std::string& Text, size_t From, std::string& Arg, size_t& Next) {
    // A single "%" also ends the argument, so an argument cannot contain that sign.
    size_t Percent = Text.find('%', From);
    if (Percent == std::string::npos) return false;
    Arg = Text.substr(From, Percent - From);
    Next = Percent + ((Percent + 1 < Text.size() && Text[Percent + 1] == '%') ? 2 : 1);
    return true;
  }

  // The end of a program's command text starting at From: the first "%%"
  // that does not begin a fixed variable; npos without one.
  size_t CommandTextEnd(const std::string& Text, size_t From) {
    size_t I = From;
    while (I < Text.size()) {
      size_t Percent = Text.find('%', I);
      if (Percent == std::string::npos) return std::string::npos;
      std::string Value;
      size_t Next = Percent;
      // The variable is evaluated just to learn where it ends, and BuildProgram evaluates it
      // again. In "%%exec tool %%from_email%% -x%%" the inner variable is stepped over and the
      // "%%" after "-x" ends the command. A lone "%" ends it too.
      if (MatchAt(Text, Percent, "%%") && FixedVariable(Text, Percent, Value, Next, true)) {
        I = Next;
        continue;
      }
      return Percent;
    }
    return std::string::npos;
  }

  bool ArgumentVariable(const std::string& Text, size_t Pos, std::string& Value, size_t& Next,
                        std::string& Base64File) {
    std::string Arg;
    // The prefixes end with a blank, so "%%body%%" without an argument falls through to
    // FixedVariable. The number added to Pos in each branch is the length of its prefix.
    if (MatchAt(Text, Pos, "%%body_html ") || MatchAt(Text, Pos, "%%body ")) {
      const bool Html = MatchAt(Text, Pos, "%%body_html ");
      if (!Argument(Text, Pos + (Html ? 12 : 7), Arg, Next)) return false;
      // Clamping to INT32_MAX keeps the cast within range. The number given here replaces
      // kBodyLimit, and 0 or no number gives no text.
      const int32_t Limit = static_cast<int32_t>(ClampedNumber(Arg, INT32_MAX));
      Value = Encoded(Body(Html ? "text/html" : "text/plain", Limit));
      return true;
    }
    if (MatchAt(Text, Pos, "%%header ")) {
      if (!Argument(Text, Pos + 9, Arg, Next)) return false;
      std::string Name = Trim(Arg);
      // Both "subject" and "Subject:" are accepted.
      if (Name.empty() || Name.back() != ':') Name += ':';
      Value = Encoded(RawHeader(Name));
      return true;
    }
    if (MatchAt(Text, Pos, "%%delete ") || MatchAt(Text, Pos, "%%copy ")) {
      const bool Delete = MatchAt(Text, Pos, "%%delete ");
      if (!Argument(Text, Pos + (Delete ? 9 : 7), Arg, Next)) return false;
      std::string Name = GetToken(Arg, 0, ' ');
      if (Name.empty()) return false;
      if (Name.back() != ':') Name += ':';
      const std::string Header = RawHeader(Name);
      // Start is at most the header's length, so the subtraction for Count cannot wrap and substr
      // cannot throw. Positions count bytes of the undecoded value, from 0. For "Re: Sale now",
      // "%%copy subject 4 3%%" gives "Sal" and "%%delete subject 0 4%%" gives "Sale now".
      const size_t Start = ClampedNumber(GetToken(Arg, 1, ' '), Header.size());
      const size_t Count = ClampedNumber(GetToken(Arg, 2, ' '), Header.size() - Start);
      Value = Encoded(Delete ? Header.substr(0, Start) + Header.substr(Start + Count) : Header.substr(Start, Count));
      return true;
    }
    if (MatchAt(Text, Pos, "%%formatdatetime ")) {
      if (!Argument(Text, Pos + 17, Arg, Next)) return false;
      Value = Encoded(platform::FormatDateTime(Arg, platform::Now()));
      return true;
    }
    // The variables below read files or run programs. When the caller forbids that, they stay in
    // the text as written; any new variable of this sort belongs below this line.
    if (FNoIncludes) return false;
    if (MatchAt(Text, Pos, "%%include_base64 ")) {
      // Needs a stream to write to. The variable itself becomes empty, and Expand appends the file
      // once the line is complete.
      if (!FOutFile || !Argument(Text, Pos + 17, Arg, Next)) return false;
      Value.clear();
      const std::string Path = ConfigFilePath(Trim(Arg));
      if (!Path.empty()) Base64File = Path;
      return true;
    }
    if (MatchAt(Text, Pos, "%%include ")) {
      if (!Argument(Text, Pos + 10, Arg, Next)) return false;
      // Not encoded here: the nested expander has already encoded the values, and the include
      // file's own text goes in as it is.
      Value = Include(Trim(Arg));
      return true;
    }
    if (MatchAt(Text, Pos, "%%exec ")) {
      const size_t End = CommandTextEnd(Text, Pos + 7);
      if (End == std::string::npos) return false;
      Next = End + ((End + 1 < Text.size() && Text[End + 1] == '%') ? 2 : 1);
      std::vector<std::string> Args;
      std::string RunAs;
      // The command is taken from the text unexpanded, because BuildProgram must see where each
      // value begins and ends.
      BuildProgram(Text.substr(Pos + 7, End - Pos - 7), Args, RunAs);
      TProgramRun Run;
      RunProgramArgs(Args, RunAs, ProgramTimeLimit(), true, ProgramOutputCap, Run);
      Value = Encoded(Run.Output);
      return true;
    }
    return false;
  }

  // The lines of an include file, each expanded again, joined by CR LF.
  std::string Include(const std::string& Name) {
    const std::string Path = ConfigFilePath(Name);
    // Nothing is inserted for a name without a path, at the depth limit, or for a file that is
    // already being read. The last test stops a file from including itself, directly or through
    // others.
    if (Path.empty() || FDepth >= kMaxIncludeDepth ||
        std::find(FOpenFiles.begin(), FOpenFiles.end(), Path) != FOpenFiles.end())
      return "";
    std::string Text;
    if (!ReadWholeFile(Path, Text)) return "";
    // A copy for this branch alone: the same file may be included twice side by side, but not
    // within itself.
    std::vector<std::string> Open = FOpenFiles;
    Open.push_back(Path);
    // The nested expander gets no stream, so "%%include_base64 ...%%" has no effect inside an
    // include file.
    TExpander Inner(FConn, FNoIncludes, FURLEncode, nullptr, FAccount);
    if (FSQLQuotes) Inner.SetSQLQuotes();
    Inner.SetDepth(FDepth + 1, Open);
    std::string Result;
    bool First = true;
    for (const std::string& Line : SplitLines(Text)) {
      bool Keep = true;
      std::string Expanded = Inner.Expand(Line, Keep);
      if (!Keep) continue;
      // A leading dot is doubled as SMTP data requires, where a line with a single dot ends the
      // message.
      if (!Expanded.empty() && Expanded[0] == '.') Expanded.insert(0, ".");
      // Line ends go between the lines kept, not after the last, so the text around the variable
      // continues on the same line. A dropped line leaves no gap.
      if (!First) Result += "\r\n";
      Result += Expanded;
      First = false;
    }
    return Result;
  }

  // Held by reference, so the connection must outlive the expander. The header block is kept from
  // its first use; after the message file changes, a new expander is needed to see the new header.
  TSMTPConnection& FConn;
  bool FNoIncludes;
  bool FURLEncode;
  bool FSQLQuotes = false;
  std::ostream* FOutFile;
  const TAccountRecord* FAccount;
  int FDepth = 0;
  std::vector<std::string> FOpenFiles;
  bool FHeaderLoaded = false;
  std::string FHeaderBlock;
};

}  // namespace

uint32_t ProgramTimeLimit() { return gProgramTimeLimit.load(); }
// Applies to programs started from now on, since the limit is read at each start.
void SetProgramTimeLimit(uint32_t Ms) { gProgramTimeLimit.store(Ms); }

// When KeepLine comes back false the caller must leave the line out: it held a "$$set" command, or
// it has been written to OutFile already.
void ExpandSystemVariables(TSMTPConnection& Conn, const std::string& Text, bool& KeepLine, std::ostream* OutFile,
                           bool NoIncludes, bool URLEncode, std::string& Result) {
  TExpander Expander(Conn, NoIncludes, URLEncode, OutFile, nullptr);
  Result = Expander.Expand(Text, KeepLine);
}

void ExpandVariablesText(TSMTPConnection& Conn, const std::string& Text, bool NoIncludes, bool URLEncode,
                         std::string& Result) {
  bool KeepLine = true;
  ExpandSystemVariables(Conn, Text, KeepLine, nullptr, NoIncludes, URLEncode, Result);
  // A single "$$set" command anywhere empties the whole result, not just its own part.
  if (!KeepLine) Result.clear();
}

// Only the values put in have their quotes doubled; the statement's own quotes stay, so a text
// variable has to stand between quotes in the statement. Include files and programs are off.
void ExpandVariablesSQL(TSMTPConnection& Conn, const std::string& Text, std::string& Result) {
  TExpander Expander(Conn, true, false, nullptr, nullptr);
  Expander.SetSQLQuotes();
  bool KeepLine = true;
  Result = Expander.Expand(Text, KeepLine);
  if (!KeepLine) Result.clear();
}

// Here "%%mailboxpath%%", "%%mailbox%%" and "%%alias%%" work as well, the last giving the first of
// the account's aliases. Include files and programs are off.
void ExpandAccountVariables(TSMTPConnection& Conn, const TAccountRecord& Account, const std::string& Text,
                            std::string& Result) {
  TExpander Expander(Conn, true, false, nullptr, &Account);
  bool KeepLine = true;
  Result = Expander.Expand(Text, KeepLine);
  if (!KeepLine) Result.clear();
}

// The new text goes to a temporary file, and the message is replaced only once that is complete.
// True means the message now holds the expanded text. With KeepUnexpandedAs the former file is
// kept under that name.
bool ExpandVariablesInFile(TSMTPConnection& Conn, const std::string& KeepUnexpandedAs) {
  const std::string FileName = Conn.FileName;
  std::string Text;
  if (FileName.empty() || !ReadWholeFile(FileName, Text)) return false;
  TShortString TempName;
  ClaimUniqueFileName(NormalizePath(DeliveryTempFolder(), true, false), ".tmp", TempName);
  if (TempName.empty()) return false;
  NoteDeliveryWorkFile(TempName);
  bool Written = false;
  {
    // The stream lives in this block alone, so the file is closed before it is moved or deleted
    // below.
    std::ofstream Out(TempName, std::ios::binary | std::ios::trunc);
    if (Out) try {
      // The text expanded is the message itself, so include files and programs stay off: a sender
      // could otherwise have them used by writing a variable into a mail. One expander serves all
      // lines and loads the header once.
      TExpander Expander(Conn, true, false, nullptr, nullptr);
      size_t Pos = 0;
      while (Pos < Text.size()) {
        size_t End = Text.find('\n', Pos);
        End = End == std::string::npos ? Text.size() : End + 1;
        std::string Line = Text.substr(Pos, End - Pos);
        std::string Ending;
        // Each line keeps its own ending, be it CR LF, a bare LF or none at the end of the file,
        // so lines without variables come out unchanged byte for byte.
        if (!Line.empty() && Line.back() == '\n') {
          Ending = "\n";
          Line.pop_back();
          if (!Line.empty() && Line.back() == '\r') {
            Ending = "\r\n";
            Line.pop_back();
          }
        }
        bool Keep = true;
        const std::string Expanded = Expander.Expand(Line, Keep);
        if (Keep) Out << Expanded << Ending;
        Pos = End;
      }
      // Flushing first brings a pending write error, such as a full disk, into the stream's state
      // before it is tested.
      Out.flush();
      Written = static_cast<bool>(Out);
    } catch (...) {
      Written = false;
    }
  }
  // Each failure from here on leaves through Drop, so the temporary file does not stay behind.
  auto Drop = [&]() {
    std::remove(TempName.c_str());
    return false;
  };
  if (!Written) {
    WriteLog(0, 0, "SYSTEM", "Internal error in processing system variables", 1);
    return Drop();
  }
  if (!KeepUnexpandedAs.empty()) {
    if (!MoveFileAccounted(FileName, KeepUnexpandedAs, false)) return Drop();
    // If the second move fails, the first is undone, so that the message is found under its own
    // name again.
    if (!MoveFileAccounted(TempName, FileName, false)) {
      MoveFileAccounted(KeepUnexpandedAs, FileName, false);
      return Drop();
    }
    return true;
  }
  if (!MoveFileAccounted(TempName, FileName, false)) return Drop();
  return true;
}

// Carries out the "$$set" commands of a message's body on its header fields. The body is left as
// it is, commands included; Text changes only if a command was found.
void ExpandDollarCommands(std::string& Text, TSMTPConnection& Conn) {
  size_t Split = Text.find("\r\n\r\n");
  size_t BodyStart = Split == std::string::npos ? std::string::npos : Split + 4;
  const size_t SplitLF = Text.find("\n\n");
  // Whichever empty line comes first ends the header. Otherwise a CR LF pair deep in the body of a
  // message with bare LF line ends would be taken for it.
  if (SplitLF != std::string::npos && (Split == std::string::npos || SplitLF < Split)) {
    Split = SplitLF;
    BodyStart = SplitLF + 2;
  }
  if (Split == std::string::npos) return;
  // Half of the separator belongs to the header: of "\r\n\r\n" the first "\r\n" ends the last
  // field, and the second stays in front of the body when the parts are joined again.
  std::string Headers = Text.substr(0, Split + (BodyStart - Split) / 2);
  const std::string Body = Text.substr(BodyStart);
  std::string ContentType;
  bool Changed = false;
  // Name includes the blank that must follow the command. A null Field marks the boundary command,
  // which changes Content-Type instead of replacing a field with its value.
  struct TCommand {
    const char* Name;
    const char* Field;
  };
  static const TCommand Commands[] = {
      {"$$setactualto ", "To:"},         {"$$setactualfrom ", "From:"},     {"$$setsubject ", "Subject:"},
      {"$$setreplyto ", "Reply-To:"},    {"$$setmessageid ", "Message-Id:"}, {"$$setcontenttype ", "Content-Type:"},
      {"$$setpartboundary ", nullptr},
  };
  size_t I = 0;
  while ((I = Body.find("$$", I)) != std::string::npos) {
    const TCommand* Found = nullptr;
    for (const TCommand& C : Commands)
      if (MatchAt(Body, I, C.Name)) Found = &C;
    if (!Found) {
      I += 2;
      continue;
    }
    const size_t ValueStart = I + std::char_traits<char>::length(Found->Name);
    size_t Dollar = Body.find('$', ValueStart);
    if (Dollar == std::string::npos) Dollar = Body.size();
    std::string Value;
    ExpandVariablesText(Conn, Body.substr(ValueStart, Dollar - ValueStart), true, false, Value);
    // The value is forced onto one line, since a line break in it would start another header
    // field.
    Value = Trim(SingleLine(Value));
    if (Found->Field) {
      if (std::string(Found->Field) == "Content-Type:") ContentType = Value;
      CoreServicesUnit::ReplaceHeaderField(Headers, Found->Field, Value, false, false);
    } else {
      // Builds on the last "$$setcontenttype" seen before it, keeping only the part up to the
      // first ";". "multipart/alternative; x=y" with the boundary "b1" becomes
      // multipart/alternative; boundary="b1". A content type set afterwards removes the boundary
      // again.
      std::string Type = GetToken(ContentType, 0, ';');
      if (Type.empty()) Type = "multipart/mixed";
      ContentType = Type + "; boundary=\"" + Value + "\"";
      CoreServicesUnit::ReplaceHeaderField(Headers, "Content-Type:", ContentType, false, false);
    }
    Changed = true;
    // The search resumes at the closing sign, not after it, so one "$$" can close a command and
    // open the next.
    I = Dollar;
  }
  if (Changed) Text = Headers + Text.substr(Split + (BodyStart - Split) / 2);
}

// A Template that leads to no path is itself the text. FromFile tells the two apart, and
// WriteTemplateMessage lets programs run only for a file. It is true even if the file cannot be
// read, in which case the text is empty.
std::string LoadTemplate(const std::string& Template, bool& FromFile) {
  FromFile = false;
  const std::string Path = ConfigFilePath(Template);
  if (Path.empty()) return Template;
  std::string Text;
  FromFile = true;
  if (!ReadWholeFile(Path, Text)) return "";
  return Text;
}

void ApplyTemplateCommands(TSMTPConnection& Conn, const std::string& TemplateText, bool AllowPrograms,
                           TTemplateCommands& Commands) {
  static const char* const Names[] = {"setactualto",  "setactualfrom",  "setsubject",      "setreplyto",
                                      "setheader",    "setmessageid",   "setcontenttype",  "setpartboundary",
                                      "exec",         "setsender",      "setrecipient"};
  // AllowPrograms governs include files too, as the expander has one switch for both.
  TExpander Expander(Conn, !AllowPrograms, false, nullptr, nullptr);
  std::string ContentType;
  for (const std::string& Line : SplitLines(TemplateText)) {
    bool HadCommand = false;
    size_t I = 0;
    while ((I = Line.find("$$", I)) != std::string::npos) {
      const char* Name = nullptr;
      // With the blank after it no name is the start of another.
      for (const char* N : Names)
        if (MatchAt(Line, I, (std::string("$$") + N + " ").c_str())) Name = N;
      if (!Name) {
        I += 2;
        continue;
      }
      // A line with a known command adds nothing to the body, not even the text around the
      // command. That holds for an "exec" that is not allowed as well.
      HadCommand = true;
      const size_t ValueStart = I + 3 + std::char_traits<char>::length(Name);
      size_t Dollar = Line.find('$', ValueStart);
      if (Dollar == std::string::npos) Dollar = Line.size();
      const std::string Raw = Line.substr(ValueStart, Dollar - ValueStart);
      I = Dollar + ((Dollar + 1 < Line.size() && Line[Dollar + 1] == '$') ? 2 : 1);
      const std::string Command = Name;
      if (Command == "exec") {
        if (!AllowPrograms) continue;
        std::vector<std::string> Args;
        std::string RunAs;
        // Raw is passed on unexpanded, so that values from the message remain single arguments.
        // The program's output is not used here.
        Expander.BuildProgram(Raw, Args, RunAs);
        TProgramRun Run;
        RunProgramArgs(Args, RunAs, ProgramTimeLimit(), false, 0, Run);
        continue;
      }
      bool Keep = true;
      // Values are kept on one line, because several of them end up in header lines and a line
      // break would add a field.
      const std::string Value = Trim(SingleLine(Expander.Expand(Raw, Keep)));
      if (Command == "setactualto") Commands.ActualTo = Value;
      else if (Command == "setactualfrom") Commands.ActualFrom = Value;
      else if (Command == "setsubject") Commands.Subject = Value;
      else if (Command == "setreplyto") Commands.ExtraHeaders += "Reply-To: " + Value + "\r\n";
      else if (Command == "setheader") {
        Commands.ExtraHeaders += Value + "\r\n";
        // A content type or transfer encoding given as a plain header also counts as the
        // template's own, so that the standard ones are not wanted in addition.
        const std::string L = LowerText(Value);
        if (L.rfind("content-type:", 0) == 0 || L.rfind("content-transfer-encoding:", 0) == 0)
          Commands.OwnContentType = true;
      } else if (Command == "setmessageid") {
        Commands.MessageID = Value;
        Commands.ExtraHeaders += "Message-Id: " + Value + "\r\n";
      } else if (Command == "setcontenttype") {
        // Kept aside until all lines are read, because a later "setpartboundary" may still change
        // it. It is then written once, after the other extra headers.
        ContentType = Value;
        Commands.OwnContentType = true;
      } else if (Command == "setpartboundary") {
        std::string Type = GetToken(ContentType, 0, ';');
        if (Type.empty()) Type = "multipart/mixed";
        ContentType = Type + "; boundary=\"" + Value + "\"";
        Commands.OwnContentType = true;
      } else if (Command == "setsender") Commands.Sender = Value;
      else if (Command == "setrecipient") Commands.Recipient = Value;
    }
    if (HadCommand) continue;
    bool Keep = true;
    const std::string Expanded = Expander.Expand(Line, Keep);
    if (Keep) Commands.Body += Expanded + "\r\n";
  }
  if (!ContentType.empty()) Commands.ExtraHeaders += "Content-Type: " + ContentType + "\r\n";
  // A message with its own content type needs MIME-Version as well; it is put in front unless the
  // template has already set it.
  if (Commands.OwnContentType && LowerText(Commands.ExtraHeaders).find("mime-version:") == std::string::npos)
    Commands.ExtraHeaders.insert(0, "MIME-Version: 1.0\r\n");
}

void WriteTemplateMessage(std::string& Out, const std::string& Template, TSMTPConnection& Conn,
                          const TShortString& From, const TShortString& To, const TShortString& Subject,
                          TCustomWinSocket* Socket, bool NoPrograms, std::string& Sender, std::string& Recipient,
                          std::string* Body) {
  bool FromFile = false;
  const std::string Text = LoadTemplate(Template, FromFile);
  TTemplateCommands Commands;
  // The commands are gathered before anything is written, since a command at the end of the
  // template can still change the headers. Programs run only if the template is a file and the
  // caller does not forbid them.
  ApplyTemplateCommands(Conn, Text, FromFile && !NoPrograms, Commands);
  const std::string NewTo = Commands.ActualTo.empty() ? To : Commands.ActualTo;
  WriteMessageHeaders(Out, Commands.ActualFrom.empty() ? From : Commands.ActualFrom, NewTo,
                      Commands.Subject.empty() ? Subject : Commands.Subject, Socket, false,
                      !Commands.MessageID.empty(), !Commands.OwnContentType);
  Out += Commands.ExtraHeaders;
  // Sender and Recipient keep the caller's values unless a command gives new ones. "setactualto"
  // changes both the To header and Recipient; "setrecipient" comes second and wins for Recipient,
  // leaving the header alone.
  if (!Commands.Sender.empty()) Sender = Commands.Sender;
  if (!Commands.ActualTo.empty()) Recipient = Commands.ActualTo;
  if (!Commands.Recipient.empty()) Recipient = Commands.Recipient;
  // The body is not added to Out. The caller receives it here, or passes null to do without it.
  if (Body) *Body = Commands.Body;
}

// Sets three hooks, and DoneSystemVariableUnit clears the same three. ExpandAccountVariables is
// not among them, as InitRuleSlotsUnit hooks it.
void InitSystemVariableUnit() {
  TCoreServiceHooks& Hooks = CoreServiceHooks();
  Hooks.ExpandVariablesText = [](TSMTPConnection& Conn, const std::string& Text, bool NoIncludes, bool URLEncode,
                                 std::string& Result) { ExpandVariablesText(Conn, Text, NoIncludes, URLEncode, Result); };
  Hooks.WriteTemplateMessage = [](std::string& Out, const std::string& Template, TSMTPConnection& Conn,
                                  const TShortString& From, const TShortString& To, const TShortString& Subject,
                                  TCustomWinSocket* Socket, bool NoPrograms, std::string& Sender,
                                  std::string& Recipient, std::string* Body) {
    WriteTemplateMessage(Out, Template, Conn, From, To, Subject, Socket, NoPrograms, Sender, Recipient, Body);
  };
  Hooks.ExpandSystemVariables = [](TSMTPConnection& Conn, const std::string& Text, bool& KeepLine,
                                   std::ostream* OutFile, bool NoIncludes, bool URLEncode, std::string& Result) {
    ExpandSystemVariables(Conn, Text, KeepLine, OutFile, NoIncludes, URLEncode, Result);
  };
}

void DoneSystemVariableUnit() {
  TCoreServiceHooks& Hooks = CoreServiceHooks();
  Hooks.ExpandVariablesText = nullptr;
  Hooks.WriteTemplateMessage = nullptr;
  Hooks.ExpandSystemVariables = nullptr;
}

}  // namespace qz
