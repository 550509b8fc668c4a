/*
 * Copies a message line by line into a new temporary file and slips the header and footer text in
 * around its text bodies. ApplyTagsFile reads the settings and weighs the mail's direction, then
 * hands over to AddBodyTags, which opens both files and starts a recursive walk over the parts.
 * The input is one forward stream shared by every level of that walk, so a level that reads the
 * boundary line ending a body must pass it back to the loop instead of dropping it. Until the copy
 * is complete and closed, the caller is left with the old file name.
 */
#include "server/core/BodyTagUnit.h"

#include <cerrno>
#include <string>
#include <vector>

#include "base/AddressCheckUnit.h"
#include "base/Base64.h"
#include "base/CharsetUnit.h"
#include "base/FileUnit.h"
#include "base/MailboxSizeUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/MimeUnit.h"
#include "base/NumberUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/ServerServicesUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/RecordFiles.h"
#include "platform/rtl/TextFiles.h"
#include "server/core/BypassListUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/DomainUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {
namespace {

using platform::TTextRec;

// The PRE element keeps the line breaks of a plain text tag when it is shown inside an HTML part.
const char* const kHtmlOpen = "<HTML><BODY><PRE>";
const char* const kHtmlClose = "</PRE></BODY></HTML>";
constexpr size_t kBase64LineLength = 76;

bool NamesHtml(const std::string& Item) { return platform::LowerCase(Item).find(".htm") != std::string::npos; }

bool StartsWith(const std::string& Line, const std::string& Prefix) {
  return Line.size() >= Prefix.size() && Line.compare(0, Prefix.size(), Prefix) == 0;
}

bool HasEightBit(const std::string& Text) {
  // The cast matters: where char is signed, a byte such as 0xC3 is negative and would never
  // compare as 0x80 or above.
  for (const char C : Text)
    if (static_cast<unsigned char>(C) >= 0x80) return true;
  return false;
}

void CloseQuietly(TTextRec& F) {
  // A file already closed is left alone, so the clean-up paths may call this after a normal close.
  // An error while closing is swallowed, because the callers have their result by then.
  if (F.Mode == platform::fmClosed) return;
  try {
    platform::CloseFile(F);
  } catch (...) {
  }
}

// The lines of a tag file as they go into a part (before the transfer
// encoding): expanded with Conn's variables, one line each, in Charset.
// False when the file cannot be read.
bool ReadTagLines(const TShortString& File, TSMTPConnection* Conn, const std::string& Charset,
                  std::vector<std::string>& Lines) {
  Lines.clear();
  // SelectTagFile gives an empty name when the list has no file of the kind, so "no tag" takes the
  // same path as an unreadable file.
  if (File.empty()) return false;
  TTextRec F;
  platform::AssignFile(F, File);
  platform::Reset(F);
  if (platform::IOResult() != 0) return false;
  try {
    std::string Line;
    while (!platform::Eof(F)) {
      platform::Readln(F, Line);
      if (Conn) {
        std::string Expanded;
        CoreServicesUnit::ExpandVariablesText(*Conn, Line, false, false, Expanded);
        Line = std::move(Expanded);
      }
      // A value must never add a line (or a boundary) to the body.
      for (char& C : Line)
        if (C == '\r' || C == '\n' || C == '\0') C = ' ';
      // Pure ASCII lines skip the conversion, as does a part that names no charset.
      if (!Charset.empty() && HasEightBit(Line)) Line = IconvConvert("utf-8", Charset, Line);
      Lines.push_back(std::move(Line));
    }
  } catch (...) {
    CloseQuietly(F);
    Lines.clear();
    return false;
  }
  CloseQuietly(F);
  return true;
}

// The walk over the parts of one message, copying it from In to Out.
class TTagWalk {
 public:
  TTagWalk(TTextRec& In, TTextRec& Out, TSMTPConnection* Conn, const TShortString& HeaderSpec,
           const TShortString& FooterSpec)
      : FIn(In), FOut(Out), FConn(Conn), FHeaderSpec(HeaderSpec), FFooterSpec(FooterSpec) {}

  // One level: Boundary '' is the message itself.
  void Walk(std::string Boundary, bool InAlternative, int32_t Depth) {
    // Each branch of an alternative shows the same content in another form, so a tag placed in one
    // branch must not keep the next one from getting its own.
    if (InAlternative) FDone = false;
    const bool Top = Boundary.empty();
    if (!Top) Boundary = "--" + Boundary;
    const std::string Closing = Boundary + "--";
    // First lets the top level go straight to the message's own header; a nested level has to find
    // its opening boundary line first. Pending means TagPart has already read and written the
    // boundary line now in Line, so reading again would skip a part.
    bool Inserted = false, Pending = false, First = Top && !FHeaderRead;
    std::string Line;
    for (;;) {
      if (!Pending) {
        if (First) {
          First = false;
        } else {
          if (platform::Eof(FIn)) break;
          platform::Readln(FIn, Line);
          platform::Writeln(FOut, Line);
        }
      }
      Pending = false;
      // The top level has just one header to handle, and once it is read the remaining lines are
      // copied as they come. A nested level copies preamble and untagged bodies until a line
      // starts with its boundary.
      if (Top ? FHeaderRead : !StartsWith(Line, Boundary)) continue;
      FHeaderRead = true;
      // The closing line ends this level only; the caller goes on reading after it and finds its
      // own next boundary.
      if (!Top && Line == Closing) break;

      TShortString ContentType, Charset, PartBoundary, Name, Encoding;
      std::string Raw;
      ReadPartHeader(FIn, ContentType, Charset, PartBoundary, Name, Encoding, nullptr, "", Raw);
      platform::Write(FOut, Raw);
      // An enclosed message brings a header of its own after the part header. Reading it here lets
      // the walk follow the boundary of an enclosed multipart, so its inner lines are matched at
      // the right level.
      if (ContentType == "message/rfc822") {
        FDone = true;
        ReadPartHeader(FIn, ContentType, Charset, PartBoundary, Name, Encoding, nullptr, "", Raw);
        platform::Write(FOut, Raw);
      }
      // The code EncodeTransfer gets for the tag lines: 0 for base64, 3 for quoted-printable, 2
      // for everything else. TagPart also picks its decoding branch by the 0.
      FCode = Encoding == "base64" ? 0 : Encoding == "quoted-printable" ? 3 : 2;
      FCharset = Charset;

      if (!PartBoundary.empty()) {
        if (Depth >= MaxTagNesting) {
          // Its lines are copied by this level as the body of a plain part.
          if (!FDeepLogged)
            WriteLog(0, 0, "SYSTEM", "Body tags: multiparts nested deeper than 64 levels copied unchanged", 1);
          FDeepLogged = true;
          continue;
        }
        // A text tagged earlier at this level settles the matter for nested parts too. In
        // mixed{text, mixed{text}} the inner text stays untagged.
        if (Inserted) FDone = true;
        FIsAlternative = ContentType == "multipart/alternative";
        // The flag is inherited downwards: in alternative{text, related{html, image}} the related
        // level is still a branch of the alternative, so its HTML part is tagged although the
        // plain text was already.
        Walk(PartBoundary, InAlternative || (!FDone && FIsAlternative), Depth + 1);
        // The child leaves FDone set when it tagged something; clearing it keeps the following
        // branches open. Outside an alternative it stays set, so in mixed{alternative{text, html},
        // text} both alternatives are tagged and the last text is not.
        if (InAlternative) FDone = false;
        continue;
      }
      // Skipping needs no copying here, since the loop writes the body on its way to the next
      // boundary.
      if (FDone || !Name.empty()) continue;
      const bool IsHtml = ContentType == "text/html";
      if (!IsHtml && !ContentType.empty() && ContentType != "text/plain") continue;
      // A second text part at the same level gets tags only when the parts are alternatives of one
      // another.
      if (Inserted && !FIsAlternative) continue;
      Inserted = true;
      TagPart(IsHtml, Top ? std::string() : Boundary, Line, Pending);
    }
    // Set on leaving rather than at the insertion, so that further alternatives of this level
    // could still be tagged.
    if (Inserted) FDone = true;
  }

 private:
  // The lines of the tag of Spec for this part, wrapped for HTML when an
  // HTML part takes the text file.
  std::vector<std::string> TagFor(const TShortString& Spec, bool IsHtml) {
    TShortString File;
    bool Wrap = false;
    // The HTML file is preferred for an HTML part; only when the list names none does the text
    // file step in, and then it needs the wrapper lines.
    if (IsHtml) SelectTagFile(true, Spec, File);
    if (File.empty()) {
      SelectTagFile(false, Spec, File);
      Wrap = IsHtml;
    }
    std::vector<std::string> Lines;
    // An unreadable tag file gives no lines at all, so no empty HTML wrapper ends up in the
    // message.
    if (!ReadTagLines(File, FConn, FCharset, Lines)) return Lines;
    if (Wrap) {
      Lines.insert(Lines.begin(), kHtmlOpen);
      Lines.push_back(kHtmlClose);
    }
    return Lines;
  }

  void WriteTagLines(const std::vector<std::string>& Lines) {
    for (const std::string& L : Lines) {
      std::string Encoded = EncodeTransfer(FCode, L);
      // The message file holds lines with a leading "." doubled, so ".sig" is written as "..sig".
      // The test comes after the encoding because it is the encoded line that lands in the file.
      if (!Encoded.empty() && Encoded[0] == '.') Encoded.insert(0, ".");
      platform::Writeln(FOut, Encoded);
    }
  }

  // Tags the body that follows the part header just read; the line that
  // ends it (a line starting with Boundary) is written and left in Line
  // with Pending set.
  void TagPart(bool IsHtml, const std::string& Boundary, std::string& Line, bool& Pending) {
    // Both tags are built before a body line is read, as they depend on the code and charset of
    // the part header read last.
    const std::vector<std::string> Header = TagFor(FHeaderSpec, IsHtml);
    const std::vector<std::string> Footer = TagFor(FFooterSpec, IsHtml);
    // With an empty boundary nothing ends the body but the end of the file, which is the case of a
    // message without parts. The prefix test also catches the closing line with its trailing "--".
    const auto EndsBody = [&](const std::string& L) { return !Boundary.empty() && StartsWith(L, Boundary); };
    if (FCode == 0) {
      std::string Encoded;
      while (!platform::Eof(FIn)) {
        platform::Readln(FIn, Line);
        if (EndsBody(Line)) {
          Pending = true;
          break;
        }
        // The line breaks inside base64 carry no data. The whole body is collected first because a
        // tag can only be joined to the decoded bytes: its own encoding appended after padding
        // would not form one valid stream.
        Encoded += Line;
      }
      std::string Text;
      for (const std::string& L : Header) Text += L + "\r\n";
      const std::string Body = Base64Decode(Encoded);
      Text += Body;
      // Without this a body ending in mid-line would run into the first footer line.
      if (!Body.empty() && Body.back() != '\n') Text += "\r\n";
      for (const std::string& L : Footer) Text += L + "\r\n";
      const std::string Out = Base64Encode(Text);
      // 200 encoded characters become lines of 76, 76 and 48. No dot is doubled, since "." is not
      // in the base64 alphabet.
      for (size_t Pos = 0; Pos < Out.size(); Pos += kBase64LineLength)
        platform::Writeln(FOut, Out.substr(Pos, kBase64LineLength));
    } else {
      WriteTagLines(Header);
      while (!platform::Eof(FIn)) {
        platform::Readln(FIn, Line);
        if (EndsBody(Line)) {
          Pending = true;
          break;
        }
        platform::Writeln(FOut, Line);
      }
      WriteTagLines(Footer);
    }
    // The boundary line must follow the footer, or the footer would fall outside the part.
    if (Pending) platform::Writeln(FOut, Line);
  }

  TTextRec& FIn;
  TTextRec& FOut;
  TSMTPConnection* FConn;
  const TShortString FHeaderSpec, FFooterSpec;
  // State shared by all levels of the walk: whether further tags are ruled out, whether the
  // message header was passed, the kind of the multipart entered last, and whether the nesting
  // limit was logged, so it is logged once per message.
  bool FDone = false, FHeaderRead = false, FIsAlternative = false, FDeepLogged = false;
  uint8_t FCode = 2;
  std::string FCharset;
};

// SelectTagFile looks at the second item for a text file only when the first is an HTML name. In
// ";foot.txt" the empty first item would be taken, giving no file; without the semicolon the name
// becomes item 0.
TShortString WithoutLeadingSemicolon(const TShortString& Spec) {
  return !Spec.empty() && Spec[0] == ';' ? Spec.substr(1) : Spec;
}

// The lines of a text file split at LF, each trimmed without its comment;
// none when it cannot be read.
std::vector<std::string> ReadSettingLines(const std::string& FileName) {
  std::vector<std::string> Lines;
  std::string Text;
  try {
    Text = LoadFileText(FileName, false, false);
  } catch (...) {
    return Lines;
  }
  size_t Start = 0;
  while (Start <= Text.size()) {
    size_t End = Text.find('\n', Start);
    if (End == std::string::npos) End = Text.size();
    // Blank lines are kept, because ApplyTagsFile finds its settings by line position.
    Lines.push_back(Trim(StripComments(Trim(Text.substr(Start, End - Start)))));
    Start = End + 1;
  }
  return Lines;
}

}  // namespace

void SelectTagFile(bool IsHtml, const TShortString& Spec, TShortString& FileName) {
  FileName.clear();
  std::string Item0, Item1;
  GetListItem(Spec, 0, Item0);
  GetListItem(Spec, 1, Item1);
  std::string Chosen;
  if (IsHtml)
    Chosen = NamesHtml(Item0) ? Item0 : NamesHtml(Item1) ? Item1 : "";
  else
    Chosen = !NamesHtml(Item0) ? Item0 : !NamesHtml(Item1) ? Item1 : "";
  if (!Chosen.empty()) ResolveConfigPath(Chosen, ConfigPath, false, FileName);
}

bool HasTagFile(bool IsHtml, const TShortString& Spec) {
  TShortString FileName;
  SelectTagFile(IsHtml, Spec, FileName);
  return !FileName.empty();
}

void AddBodyTags(const TShortString& FileName, const TShortString& HeaderSpec, const TShortString& FooterSpec,
                 TSMTPConnection* Conn, bool DeleteOld, TShortString& NewFile) {
  // Set first, so every early return leaves the caller with the untouched message.
  NewFile = FileName;
  const TShortString Header = WithoutLeadingSemicolon(HeaderSpec);
  const TShortString Footer = WithoutLeadingSemicolon(FooterSpec);
  if (Header.empty() && Footer.empty()) return;

  TTextRec In;
  platform::AssignFile(In, FileName);
  platform::Reset(In);
  if (platform::IOResult() != 0) return;

  TShortString OutName;
  ClaimDeliveryTempFile(OutName);
  TTextRec Out;
  bool Created = false;
  if (!OutName.empty()) {
    platform::AssignFile(Out, OutName);
    platform::Rewrite(Out);
    Created = platform::IOResult() == 0;
    if (!Created) {
      // The temporary folder is created only after a first failure, which saves the check on the
      // usual path.
      ForceDirs(ServerConfig.TempPath, false);
      platform::Rewrite(Out);
      Created = platform::IOResult() == 0;
    }
  }
  if (!Created) {
    CloseQuietly(In);
    WriteLog(0, 0, "SYSTEM", "Body tags: cannot create a file in the temporary folder; message left untagged", 1);
    if (!OutName.empty()) DeliveryFileWritten(OutName, false, "the tagged copy");
    return;
  }

  bool Whole = true;
  try {
    TTagWalk Walker(In, Out, Conn, Header, Footer);
    Walker.Walk("", false, 0);
    // Closing belongs inside the try: data still buffered is written here, and a failure must
    // count as an incomplete copy.
    platform::CloseFile(Out);
  } catch (...) {
    Whole = false;
  }
  CloseQuietly(In);
  if (!Whole) {
    // Closing and logging may change errno, so the value of the write error is kept over them and
    // put back for DeliveryFileWritten.
    const int Error = errno;
    CloseQuietly(Out);
    WriteLog(0, 0, "SYSTEM", "Body tags: the tagged copy could not be written; message left untagged", 1);
    errno = Error;
    DeliveryFileWritten(OutName, false, "the tagged copy");
    return;
  }
  // The old file goes only now, when the copy is whole and closed.
  if (DeleteOld) DeleteFileAccounted(FileName);
  NewFile = OutName;
}

void ApplyTagsFile(const TShortString& /*Recipients*/, const TShortString& Sender, const TShortString& FileName,
                   TSMTPConnection& Conn, TShortString& NewFile) {
  NewFile = FileName;
  TShortString Domain = AddressDomain(Sender);
  // A sender without a domain, such as the null sender, is treated as belonging to the first
  // domain.
  if (Domain.empty()) ServerServicesUnit::GetDomainByIndex(0, Domain);
  const bool SenderLocal = IsLocalDomain(Domain);

  std::string TagsFile;
  if (IsDomainFolderName(Domain) && FileExistsU(ConfigPath + Domain + "/tags.dat", false))
    TagsFile = ConfigPath + Domain + "/tags.dat";
  else
    TagsFile = ConfigPath + "tags.dat";
  const std::vector<std::string> Lines = ReadSettingLines(TagsFile);
  const auto LineAt = [&](size_t I) { return I < Lines.size() ? Lines[I] : std::string(); };
  const TShortString Header = LineAt(0), Footer = LineAt(1);
  const int32_t Flags = TextToNum(LineAt(4));
  if (Header.empty() && Footer.empty()) return;
  if (Flags != 0) {
    const bool AllLocal = CheckLocalAddresses(Conn.Recipients, Conn.RecipientCount, false);
    // The flags add up: 3 covers all mail of local senders, whatever the recipients. A single
    // remote recipient makes the message count as going to remote, so with 2 a local recipient of
    // the same message gets the tagged copy too.
    const bool Apply = ((Flags & 1) && SenderLocal && AllLocal) || ((Flags & 2) && SenderLocal && !AllLocal) ||
                       ((Flags & 4) && AllLocal && !SenderLocal) || ((Flags & 8) && !SenderLocal && !AllLocal);
    if (!Apply) return;
  }
  AddBodyTags(FileName, Header, Footer, &Conn, true, NewFile);
}

}  // namespace qz
