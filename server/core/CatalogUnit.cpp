/*
 * Answers requests mailed to a catalog account: command words are taken from the subject or the
 * body, looked up in the catalog definitions, and answered in one reply with text and attached
 * files. Each request adds its text and attachment to shared state, and nothing is sent until all
 * requests have run and the reply is flushed. Within a request, the lookup has to come before the
 * response, because the response uses the catalog and the pending attachment that the lookup left
 * behind. Limits on files and bytes count over the whole message, not per request.
 */
#include "server/core/CatalogUnit.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "base/ArchiveUnit.h"
#include "base/Base64.h"
#include "base/FileUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/MimeUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/DateUtils.h"
#include "server/core/AutoReplyUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/HandOffUnit.h"
#include "server/core/MessageHeaderUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {
namespace {

// Names and addresses from the message go into these texts, so they are reduced to one line before
// they reach the log.
void Log(const std::string& Text) { WriteLog(0, 0, "SYSTEM", SingleLineValue(Text), 1); }

// Changes ASCII letters only; the bytes of UTF-8 characters pass through as they are.
std::string Upper(std::string Text) {
  for (char& C : Text)
    if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 32);
  return Text;
}

bool SameName(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (Upper(std::string(1, A[I])) != Upper(std::string(1, B[I]))) return false;
  return true;
}

std::string Replaced(std::string Text, char From, char To) {
  for (char& C : Text)
    if (C == From) C = To;
  return Text;
}

std::string FileNamePart(const std::string& Path) {
  // Both separators count, since paths in the definitions may be written with either.
  const size_t Sep = Path.find_last_of("/\\");
  return Sep == std::string::npos ? Path : Path.substr(Sep + 1);
}

bool IsRegularFile(const std::string& Path) {
  std::error_code Ec;
  return std::filesystem::is_regular_file(Path, Ec);
}

// The bytes of the regular files below Folder (what a package of it holds
// at most); -1 when the folder cannot be walked.
int64_t FolderBytes(const std::string& Folder) {
  namespace fs = std::filesystem;
  std::error_code Ec;
  // A folder that does not exist counts as 0 bytes, not as an error.
  if (!fs::is_directory(Folder, Ec)) return 0;
  int64_t Total = 0;
  for (fs::recursive_directory_iterator It(Folder, fs::directory_options::skip_permission_denied, Ec), End;
       !Ec && It != End; It.increment(Ec)) {
    // A separate error variable: a file whose size cannot be read is left out of the total without
    // ending the walk, whose own error is kept in Ec.
    std::error_code SizeEc;
    if (It->is_regular_file(SizeEc)) {
      const auto Size = It->file_size(SizeEc);
      if (!SizeEc) Total += static_cast<int64_t>(Size);
    }
  }
  return Ec ? -1 : Total;
}

// One file the reply attaches: a file, or a folder packed on sending.
struct TAttachment {
  std::string Path;
  std::string ShownName;
  // When set, Path is a folder and ShownName the name of the archive; Flush makes the archive and
  // deletes it again.
  bool Package = false;
};

// The requests of one message and the reply they build.
class TCatalogRequests {
 public:
  TCatalogRequests(TSMTPConnection& Conn, TAccountRecord& Catalog, const TShortString& Recipient)
      : FConn(Conn), FCatalog(Catalog), FRecipient(Recipient) {
    // The definitions are loaded once for all requests of the message. If that fails, every
    // catalog lookup fails and is answered as "not found".
    TShortString File;
    ResolveConfigPath(Catalog.Get(AccountField::Catalog::CatalogFile), ConfigPath, false, File);
    FLoaded = XMLTypeLoadFile(FDefinitions, File);
  }

  void ProcessCatalogRequest(const std::string& Line);
  void Flush();

 private:
  void AddCatalogResponse(uint8_t Status, const std::string& Item, const std::string& Path);
  void AddCatalogListingLine(bool IsFolder, const TSearchRecUTF8& F);
  void ListCatalog(const std::string& SubFolder);
  bool FindCatalog(const std::string& Name);
  uint8_t GetItem(const std::string& ItemName, const std::string& ItemPassword, std::string& Path);
  bool Admit(const std::string& Path, bool Package);

  TSMTPConnection& FConn;
  TAccountRecord& FCatalog;
  TShortString FRecipient;
  TXMLType FDefinitions;
  bool FLoaded = false;
  TCatalogItem FItem;  // the catalog of the current request
  // The word after the command and any catalog password. For SENDTO and MAILTO it holds the
  // address instead.
  std::string FCatalogName;
  std::string FText;
  std::vector<TAttachment> FFiles;
  // Sum of the sizes admitted so far, with packages counted by their unpacked size.
  int64_t FBytes = 0;
  // Set by any response, an error text included. Without it and without a SENDTO address no reply
  // is sent.
  bool FHasContent = false;
  // Never cleared: one refused SENDTO address holds back the whole reply, even when a later one is
  // acceptable.
  bool FBadAddress = false;
  // The last SENDTO or MAILTO wins, and it applies to the answers of all requests, whether they
  // came before or after it.
  std::string FSendTo;
  // The attachment of the current request.
  TAttachment FPending;
};

// Leaves the matching catalog in FItem, where the listing and the item lookup read it. The first
// catalog of that name is taken; after a miss FItem holds whichever was read last, so it may be
// used only on True.
bool TCatalogRequests::FindCatalog(const std::string& Name) {
  if (!FLoaded) return false;
  std::string Value;
  bool Found = XMLTypeFindFirst(FDefinitions, "CATALOG", Value, false, 3);
  while (Found) {
    TXMLType Element;
    // The catalog's text is put into an element of its own, so that the tag searches of
    // ReadCatalogItem cannot run into a neighbouring catalog.
    XMLTypeSetText(Element, Value, "");
    ReadCatalogItem(Element, FItem);
    if (SameName(FItem.Name, Name)) return true;
    Found = XMLTypeNext(FDefinitions, Value, false, 3);
  }
  return false;
}

// Whether one more attachment fits the message's limits.
bool TCatalogRequests::Admit(const std::string& Path, bool Package) {
  const int64_t Size = Package ? FolderBytes(Path) : FileSizeU(Path, true);
  // A negative size means the file or folder could not be measured, and it is refused like one
  // that is too big.
  if (static_cast<int32_t>(FFiles.size()) >= MaxCatalogFiles || Size < 0 || FBytes + Size > MaxCatalogBytes) {
    Log("Catalog request refused: one message asks for more than " + std::to_string(MaxCatalogFiles) +
        " files or " + std::to_string(MaxCatalogBytes) + " bytes (" + FConn.MailFrom + ")");
    return false;
  }
  // Counted at once, so the next request of the same message sees the reduced room. The attachment
  // itself joins FFiles in AddCatalogResponse.
  FBytes += Size;
  return true;
}

// Returns the status AddCatalogResponse words: 1 found, 4 wrong item password, 6 no such item, 7
// over the limits, 8 no such file. Named items come before the folder, so a name in the list hides
// a file of the same name in the folder.
uint8_t TCatalogRequests::GetItem(const std::string& ItemName, const std::string& ItemPassword, std::string& Path) {
  if (!FItem.Pass.empty() && FItem.Pass != ItemPassword) return 4;
  size_t Start = 0;
  const std::string& Items = FItem.Items;
  while (Start < Items.size()) {
    size_t End = Items.find('\n', Start);
    if (End == std::string::npos) End = Items.size();
    const std::string Line = Items.substr(Start, End - Start);
    Start = End + 1;
    const size_t Bar = Line.find('|');
    // With the line "Prices|/srv/p.pdf" a request for "prices" finds /srv/p.pdf and attaches it as
    // p.pdf. A line without "|" is passed over.
    if (Bar == std::string::npos || !SameName(Trim(Line.substr(0, Bar)), ItemName)) continue;
    Path = Trim(Line.substr(Bar + 1));
    if (!IsRegularFile(Path)) return 8;
    FPending = {Path, FileNamePart(Path), false};
    return Admit(Path, false) ? 1 : 7;
  }
  if (!FItem.PathEnabled || Trim(FItem.Path).empty()) return 6;
  Path = ItemName;
  // Any ".." in the name is refused, which keeps the path from climbing out of the catalog's
  // folder; a harmless name like "a..b" is refused with it.
  if (ItemName.find("..") != std::string::npos) return 8;
  // With one kind of separator a single search tells whether a subfolder is asked for, and that
  // needs a recursive catalog.
  const std::string Relative = Replaced(ItemName, '/', '\\');
  if (Relative.find('\\') != std::string::npos && !FItem.Recursive) return 8;
  std::string Folder = Replaced(Trim(FItem.Path), '\\', '/');
  // back() is valid because an empty path was turned away above.
  if (Folder.back() != '/') Folder += '/';
  // Leading separators are dropped, so "\sub\x.txt" becomes "sub/x.txt" and is joined below the
  // catalog's folder.
  std::string Below = Replaced(Relative, '\\', '/');
  while (!Below.empty() && Below[0] == '/') Below.erase(0, 1);
  const std::string Full = Folder + Below;
  if (FItem.Package) {
    // An empty name gives package.zip, "docs" gives docs.zip, and a name that already has a dot is
    // kept. Any path in front of it is cut off.
    std::string Name = FileNamePart(Trim(FItem.PackageName));
    if (Name.empty()) Name = "package.zip";
    else if (Name.find('.') == std::string::npos) Name += ".zip";
    Path = Full;
    // A package takes the path as a folder, so a GET without an item name packs the catalog's
    // whole folder.
    FPending = {Full, Name, true};
    return Admit(Full, true) ? 1 : 7;
  }
  if (!IsRegularFile(Full)) return 8;
  Path = Full;
  FPending = {Full, FileNamePart(Full), false};
  return Admit(Full, false) ? 1 : 7;
}

// Runs one request line. Errors become a status that is answered in the reply text, so a failed
// request does not stop the ones after it.
void TCatalogRequests::ProcessCatalogRequest(const std::string& Line) {
  const std::vector<std::string> Words = CatalogRequestWords(Line);
  if (Words.empty()) return;
  const auto Word = [&](size_t I) { return I < Words.size() ? Words[I] : std::string(); };
  const std::string Command = Upper(Words[0]);
  // Anything else is ignored without an answer, which lets ordinary text stand among the commands.
  if (Command != "GET" && Command != "DIR" && Command != "SENDTO" && Command != "MAILTO") return;
  uint8_t Status = 0;
  size_t Next = 1;
  const std::string Password = FCatalog.Get(AccountField::Catalog::CatalogPassword);
  // A catalog password takes the first place after the command and moves the other words on by
  // one: "GET pw docs a.txt" asks for a.txt of docs, while without a password "GET docs a.txt"
  // does the same.
  if (!Password.empty()) {
    if (Word(1) != Password) Status = 3;
    Next = 2;
  }
  FCatalogName = Word(Next);
  const std::string Item = Word(Next + 1);
  const std::string ItemPassword = Word(Next + 2);
  // Tested after the password and overriding its status, so a command that is switched off is
  // answered with missing rights whichever password was given.
  if ((Command == "GET" && !FCatalog.Get(AccountField::Catalog::CatalogAllowGet)) ||
      (Command == "DIR" && !FCatalog.Get(AccountField::Catalog::CatalogAllowDir)) ||
      ((Command == "SENDTO" || Command == "MAILTO") && !FCatalog.Get(AccountField::Catalog::CatalogAllowSendTo)))
    Status = 7;
  std::string Path;
  std::string SubFolder;
  if (Status == 0) {
    if (Command == "SENDTO" || Command == "MAILTO") {
      const std::string Address = "<" + FCatalogName + ">";
      if (!IsReplyAddressAcceptable(Address)) {
        Log("Catalog reply not sent: the SENDTO address is not acceptable (" + FCatalogName + ")");
        FBadAddress = true;
      }
      // Only stored here; Flush sends the reply there. Returning now means the command adds no
      // text of its own.
      FSendTo = Address;
      return;
    }
    // Stands until the catalog is found.
    Status = 5;
    if (FindCatalog(FCatalogName)) {
      if (Command == "DIR") {
        // When the subfolder is not allowed it stays empty, and the request lists the top level
        // instead of failing.
        if (!Item.empty() && FItem.PathEnabled && FItem.Recursive && Item.find("..") == std::string::npos)
          SubFolder = Replaced(Item, '/', '\\');
        Status = 2;
        Path = SubFolder;
      } else {
        Status = GetItem(Item, ItemPassword, Path);
      }
    }
  }
  AddCatalogResponse(Status, Item, Path);
}

void TCatalogRequests::AddCatalogListingLine(bool IsFolder, const TSearchRecUTF8& F) {
  if (IsFolder) {
    // The trailing backslash tells a folder from a file and is accepted as a separator in a later
    // request.
    FText += F.Name + "\\\r\n";
    return;
  }
  std::string When;
  // A file without a usable time is still listed, with nothing after the last comma.
  if (F.Time != 0) {
    const double Stamp = platform::FileDateToDateTime(F.Time);
    if (Stamp != 0)
      When = platform::FormatDateTime(platform::ShortTimeFormat(), Stamp) + " " +
             platform::FormatDateTime(platform::ShortDateFormat(), Stamp);
  }
  FText += F.Name + ", " + std::to_string(F.Size) + " bytes, " + When + "\r\n";
}

void TCatalogRequests::ListCatalog(const std::string& SubFolder) {
  FText += "The " + FItem.Name + " catalog contains the following files:\r\n\r\n";
  // Named items belong to the catalog as a whole, so they are left out when a subfolder is listed.
  if (SubFolder.empty()) {
    size_t Start = 0;
    while (Start < FItem.Items.size()) {
      size_t End = FItem.Items.find('\n', Start);
      if (End == std::string::npos) End = FItem.Items.size();
      const std::string Line = Trim(FItem.Items.substr(Start, End - Start));
      Start = End + 1;
      // A blank line ends the list of named items.
      if (Line.empty()) break;
      const size_t Bar = Line.find('|');
      // An item whose file is not there now is not offered.
      if (Bar != std::string::npos && IsRegularFile(Trim(Line.substr(Bar + 1))))
        FText += Trim(Line.substr(0, Bar)) + "\r\n";
    }
  }
  if (FItem.PathEnabled && !Trim(FItem.Path).empty()) {
    std::string Folder = Replaced(Trim(FItem.Path), '\\', '/');
    if (Folder.back() != '/') Folder += '/';
    std::string Below = Replaced(SubFolder, '\\', '/');
    while (!Below.empty() && Below[0] == '/') Below.erase(0, 1);
    if (!Below.empty() && Below.back() != '/') Below += '/';
    TSearchRecUTF8 F;
    if (FindFirstU(Folder + Below + "*.*", faAnyFile, F) == 0) {
      do {
        // Skips "." and ".." along with other names that start with a dot. In a do-while loop,
        // continue still runs the FindNextU condition, so the search moves on.
        if (F.Name.empty() || F.Name[0] == '.') continue;
        AddCatalogListingLine((F.Attr & faDirectory) != 0, F);
      } while (FindNextU(F) == 0);
      FindCloseU(F);
    }
  }
  FText += "\r\n";
}

void TCatalogRequests::AddCatalogResponse(uint8_t Status, const std::string& Item, const std::string& Path) {
  switch (Status) {
    case 1:
      // FPending was filled by the GetItem call of this same request; only status 1 makes it an
      // attachment.
      FText += "Enclosed item " + Item + " [" + FPending.ShownName + "] from the catalog " + FItem.Name + "\r\n\r\n";
      FFiles.push_back(FPending);
      break;
    case 2:
      ListCatalog(Path);
      break;
    case 3:
    case 4:
      // Both statuses share one text, so the reply does not tell whether the catalog's or the
      // item's password was wrong.
      FText += "Incorrect password\r\n\r\n";
      break;
    case 5:
      FText += "Catalog or item " + FCatalogName + " not found\r\n\r\n";
      break;
    case 6:
      FText += "Catalog or item " + Item + " not found\r\n\r\n";
      break;
    case 7:
      // Serves a command that is not allowed as well as an item refused by the limits; only the
      // log tells the latter apart.
      FText += "Insufficient rights\r\n\r\n";
      break;
    case 8:
      FText += "File " + Path + " not found\r\n\r\n";
      break;
    default:
      return;
  }
  FHasContent = true;
}

// A part's file name for its Content-Type line: a Q-word in UTF-8 when it
// holds 8-bit bytes.
std::string PartName(const std::string& Name) {
  std::string Clean = SingleLineValue(Name);
  // The caller puts the name between double quotes, and a quote inside it would end the value
  // early.
  std::erase(Clean, '"');
  for (const char C : Clean)
    if (static_cast<unsigned char>(C) >= 0x80) return EncodeHeaderWord(Clean, "utf-8", 3);
  return Clean;
}

// Builds and sends the single reply for all requests. The address is settled first, so nothing is
// written when there is nobody to answer; once the derived connection exists, every way out resets
// it.
void TCatalogRequests::Flush() {
  if (!FHasContent && FSendTo.empty()) return;
  if (FBadAddress) return;
  std::string To = FSendTo;
  if (To.empty()) {
    // Reply-To goes before From, and the first header that is not blank decides.
    for (const char* Header : {"Reply-To: ", "From: "}) {
      const std::string Value = SingleLineValue(DecodeHeaderWords(GetFileHeader(FConn.FileName, Header), 0, true));
      if (!Trim(Value).empty()) {
        To = ExtractLongAddress(Value, false, true, false);
        break;
      }
    }
  }
  // Without a usable header address the envelope sender is answered; if that is null too, there is
  // no reply.
  if (To.empty() || To == "<>") To = FConn.MailFrom;
  if (Trim(To).empty() || Trim(To) == "<>") return;
  if (!IsReplyAddressAcceptable(To)) {
    Log("Catalog reply not sent: the reply address is not acceptable (" + To + ")");
    return;
  }
  // Reduced to the bare address in angle brackets, the form used for both the header and the
  // delivery.
  To = "<" + ExtractLongAddress(To, true, false, false) + ">";

  auto Reply = std::make_unique<TSMTPConnection>();
  DeriveConnection(FConn, *Reply, TDerivedKind::Onward);
  Reply->Socket = FConn.Socket;
  const std::string CatalogAddress = "<" + ExtractAddress(FRecipient, true, true, false) + ">";
  // Sets the envelope sender only; the From header names the catalog's address in each case. With
  // the null sender no failure notice comes back for a reply that cannot be delivered.
  switch (FCatalog.Get(AccountField::Catalog::CatalogOriginator)) {
    case 1:
      Reply->MailFrom = FConn.MailFrom;
      break;
    case 2:
      Reply->MailFrom = CatalogAddress;
      break;
    default:
      Reply->MailFrom = "<>";
  }
  ClaimDeliveryTempFile(Reply->FileName);
  std::ofstream Out;
  if (!Reply->FileName.empty()) {
    Out.open(Reply->FileName, std::ios::binary | std::ios::trunc);
    if (!Out) {
      const size_t Slash = Reply->FileName.find_last_of('/');
      // The open may have failed because the folder is missing, so it is created and the open
      // tried once more.
      if (Slash != std::string::npos) ForceDirs(Reply->FileName.substr(0, Slash + 1), true);
      Out.open(Reply->FileName, std::ios::binary | std::ios::trunc);
    }
  }
  if (!Out) {
    Log("Catalog reply not sent: no reply file in " + ServerConfig.TempPath);
    ResetConnection(*Reply, false);
    return;
  }
  TShortString Unique;
  // Only the last part of this name is used, to make the boundary differ from one reply to the
  // next; no reply data goes into a file of that name.
  GetUniqueFileName("", "", true, Unique);
  const std::string Boundary = "----=_" + FileNamePart(Unique);
  std::string Head;
  WriteMessageHeaders(Head, CatalogAddress, To, "Catalog server response", FConn.Socket, false, false, false);
  Head += AutoRepliedHeader;
  Head += "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + Boundary + "\"\r\n\r\n";
  Head += "--" + Boundary + "\r\nContent-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  // The text's lines as message lines: a leading "." doubled.
  size_t Start = 0;
  while (Start < FText.size()) {
    size_t End = FText.find('\n', Start);
    if (End == std::string::npos) End = FText.size();
    std::string Line = FText.substr(Start, End - Start);
    // The line end is taken off before SingleLineValue and written again below, so each line of
    // the text ends in exactly one CRLF.
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    Start = End + 1;
    if (!Line.empty() && Line[0] == '.') Head += '.';
    Head += SingleLineValue(Line) + "\r\n";
  }
  Out << Head;
  if (!FFiles.empty()) Out << "\r\n";
  for (const TAttachment& File : FFiles) {
    std::string Source = File.Path;
    std::string Package;
    // Packing is put off until now, so no archive is made for a reply that is dropped for its
    // address.
    if (File.Package) {
      TShortString Archive;
      ClaimUniqueFileName(GetTempDir(false, true), ".tmp", Archive);
      Package = Archive;
      if (!Package.empty()) NoteDeliveryWorkFile(Package);
      std::string Folder = File.Path;
      if (Folder.back() != '/') Folder += '/';
      if (Package.empty() || !AddToArchive(Package, Folder, false, "", "", true, 0, 0, false, "", false,
                                           ArchiveLevelDefault, false, nullptr, 0, true)) {
        Log("Catalog package not made: " + Folder);
        if (!Package.empty()) DeleteFileU(Package, true);
        // A folder that cannot be packed loses only its own part; the other attachments still go
        // out.
        continue;
      }
      Source = Package;
    }
    Out << "--" << Boundary << "\r\nContent-Type: application/octet-stream; name=\"" << PartName(File.ShownName)
        << "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    if (!FileToBase64(&Out, Source, nullptr, true)) Log("Catalog file not read: " + Source);
    Out << "\r\n";
    // The archive's bytes are in the reply by now, so the temporary file can go.
    if (!Package.empty()) DeleteFileU(Package, true);
  }
  Out << "\r\n--" << Boundary << "--\r\n";
  Out.close();
  // Tested after close(), because the last buffered bytes are written there; a full disk may show
  // up only at this point.
  if (!Out) {
    Log("Catalog reply not sent: the reply file could not be written");
    DeleteFileU(Reply->FileName, true);
    ResetConnection(*Reply, false);
    return;
  }
  SendToRecipients(*Reply, To, true, false);
  ResetConnection(*Reply, false);
}

}  // namespace

void ReadCatalogItem(TXMLType& X, TCatalogItem& Item) {
  // Starts from an empty item, since the caller reuses one for all catalogs and a missing tag must
  // not keep the value of the previous one.
  Item = TCatalogItem();
  const auto Text = [&](const char* Tag) {
    std::string Value;
    if (!XMLTypeFindFirst(X, Tag, Value, false, 1)) return std::string();
    return Value;
  };
  const auto Short = [&](const char* Tag) {
    const std::string Value = Text(Tag);
    return Value.size() > 255 ? Value.substr(0, 255) : Value;
  };
  Item.Name = Short("NAME");
  Item.Pass = Short("PASS");
  Item.PathEnabled = TextToBool(Trim(Text("PATHENABLED")));
  Item.Path = Short("PATH");
  Item.Recursive = TextToBool(Trim(Text("RECURSIVE")));
  Item.Package = TextToBool(Trim(Text("PACKAGE")));
  // Not cut at 255 bytes like the short fields, as it is a list with one "name|path" line per
  // item.
  Item.Items = Text("ITEMS");
  Item.PackageName = Short("PACKAGENAME");
}

std::vector<std::string> CatalogRequestWords(const std::string& Text) {
  std::string Line = Text;
  // The search resumes at the same position, so longer runs shrink to one blank too: "a   b"
  // becomes "a  b" and then "a b". This happens before quotes are looked at, so blanks inside
  // quotes are reduced as well.
  for (size_t I = Line.find("  "); I != std::string::npos; I = Line.find("  ", I)) Line.erase(I, 1);
  std::vector<std::string> Words;
  std::string Word;
  bool Quoted = false, InWord = false;
  for (const char C : Line) {
    if (C == '"') {
      Quoted = !Quoted;
      // A quote starts a word even when nothing follows, so "" yields an empty word and the words
      // after it keep their positions. With an unclosed quote the rest of the line is one word.
      InWord = true;
      continue;
    }
    if (C == ' ' && !Quoted) {
      if (InWord) Words.push_back(Word);
      Word.clear();
      InWord = false;
      continue;
    }
    Word += C;
    InWord = true;
  }
  if (InWord) Words.push_back(Word);
  return Words;
}

int32_t ProcessCatalogMessage(TSMTPConnection& Conn, TAccountRecord& Catalog, const TShortString& Recipient) {
  // Checked before anything is read, so that two automatic systems do not keep answering each
  // other.
  if (!IsAutoReplyAllowed(Conn)) {
    Log("Catalog requests not run: the message is automatic, from a list or in bulk (" + Conn.MailFrom + ")");
    return 1;
  }
  TCatalogRequests Requests(Conn, Catalog, Recipient);
  // A subject holds one request; a body may hold one per line.
  if (Catalog.Get(AccountField::Catalog::CatalogCommandInSubject)) {
    std::string Subject = DecodeHeaderWords(GetFileHeader(Conn.FileName, "Subject: "), 0, true);
    Requests.ProcessCatalogRequest(Trim(SingleLineValue(Subject)));
  } else {
    std::string Text;
    int32_t Lines = 0;
    ExtractMessageText(Conn.FileName, Text, 65536, Lines, "", nullptr, 0, false);
    // Enforces the limit here as well, whatever length the extraction returned.
    if (Text.size() > 65536) Text.resize(65536);
    // Leading blank lines have to go first, because the loop below stops at the first blank line
    // it meets.
    Text = Trim(Text);
    size_t Start = 0;
    while (Start <= Text.size()) {
      size_t End = Text.find('\n', Start);
      if (End == std::string::npos) End = Text.size();
      const std::string Line = Trim(Text.substr(Start, End - Start));
      Start = End + 1;
      // A blank line or a lone "." ends the requests, so a signature or quoted text further down
      // is not read as commands.
      if (Line.empty() || Line == ".") break;
      Requests.ProcessCatalogRequest(Line);
    }
  }
  // One reply covers all requests; it is skipped inside when none of them produced anything.
  Requests.Flush();
  return 1;
}

// Makes the handler reachable through the service hooks; DoneCatalogUnit empties the slot again.
void InitCatalogUnit() { CoreServiceHooks().ProcessCatalogMessage = ProcessCatalogMessage; }

void DoneCatalogUnit() { CoreServiceHooks().ProcessCatalogMessage = nullptr; }

}  // namespace qz
