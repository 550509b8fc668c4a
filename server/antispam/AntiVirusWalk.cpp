// The attachment walk (MIME parts and uuencoded blocks of a message file
// saved into a folder) and the rewriting of a message without its selected
// parts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "base/Base64.h"
#include "base/FileUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/MimeUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/TextFiles.h"
#include "server/antispam/AntiVirusUnit.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {

namespace pf = qz::platform;

namespace {

// No part is saved once more than this many items came from the walk.
constexpr int32_t kMaxWalkItems = 200;
// Multiparts nested deeper are not descended.
constexpr size_t kMaxNesting = 64;
// The longest path an item may have.
constexpr size_t kMaxPath = 255;
// What one header block of a part may take (as the part header reader).
constexpr size_t kMaxHeaderBytes = 0xFFFF;
constexpr int32_t kMaxHeaderLines = 2048;

void LogWalk(const std::string& Text) { WriteLog(0, 0, "SYSTEM", Text, 1); }

bool StartsText(std::string_view Prefix, std::string_view Text) {
  if (Text.size() < Prefix.size()) return false;
  for (size_t I = 0; I < Prefix.size(); ++I)
    if (LowerCaseChar(Prefix[I]) != LowerCaseChar(Text[I])) return false;
  return true;
}

bool OnlyBlanks(std::string_view Text) {
  for (char C : Text)
    if (C != ' ' && C != '\t' && C != '\r') return false;
  return true;
}

// A line taken as the first boundary of a message whose boundary is not
// known: "--" and at least one more character, no blank.
bool BoundaryCandidate(std::string_view Line) {
  return Line.size() >= 3 && Line[0] == '-' && Line[1] == '-' && Line.find(' ') == std::string_view::npos;
}

// Which boundary of Stack (dashed forms, outermost first) Line is: the
// index, or -1. Closing tells a closing boundary ("--" after it).
int32_t MatchBoundary(const std::vector<std::string>& Stack, std::string_view Line, bool& Closing) {
  if (Line.size() < 2 || Line[0] != '-' || Line[1] != '-') return -1;
  for (size_t I = Stack.size(); I-- > 0;) {
    const std::string& D = Stack[I];
    if (Line.size() < D.size() || Line.compare(0, D.size(), D) != 0) continue;
    const std::string_view Rest = Line.substr(D.size());
    if (Rest.size() >= 2 && Rest[0] == '-' && Rest[1] == '-') {
      Closing = true;
      return static_cast<int32_t>(I);
    }
    if (OnlyBlanks(Rest)) {
      Closing = false;
      return static_cast<int32_t>(I);
    }
  }
  return -1;
}

uint8_t TransferCode(const std::string& Encoding) {
  if (Encoding == "base64") return 0;
  if (Encoding == "x-uuencode" || Encoding == "uuencode") return 1;
  if (Encoding == "quoted-printable") return 3;
  return 2;
}

bool IsUUEnd(std::string_view Line) {
  while (!Line.empty() && (Line.back() == ' ' || Line.back() == '\t' || Line.back() == '\r')) Line.remove_suffix(1);
  return Line.size() == 3 && StartsText("end", Line);
}

// The bytes of one uuencoded line: its first character gives the count,
// every four characters after it three bytes (missing ones count as 0).
void UUDecodeLine(std::string_view Line, std::string& Out) {
  if (Line.empty()) return;
  size_t Count = static_cast<size_t>((static_cast<unsigned char>(Line[0]) - 0x20) & 0x3F);
  auto Sextet = [&](size_t I) -> uint32_t {
    return I < Line.size() ? static_cast<uint32_t>((static_cast<unsigned char>(Line[I]) - 0x20) & 0x3F) : 0;
  };
  for (size_t I = 1; Count > 0; I += 4) {
    const uint32_t V = (Sextet(I) << 18) | (Sextet(I + 1) << 12) | (Sextet(I + 2) << 6) | Sextet(I + 3);
    const char B[3] = {static_cast<char>(V >> 16), static_cast<char>(V >> 8), static_cast<char>(V)};
    const size_t N = Count < 3 ? Count : 3;
    Out.append(B, N);
    Count -= N;
  }
}

// The file name an attachment's name gives: no path separators, no control
// characters and none of the characters Windows refuses in names. '' when
// nothing usable is left ("", "." and "..").
std::string SafeFileName(const std::string& Name) {
  std::string R;
  R.reserve(Name.size());
  for (char Ch : Name) {
    const auto C = static_cast<unsigned char>(Ch);
    if (C < 0x20 || C == 0x7F) continue;
    if (std::strchr("/\\:*?\"<>|", Ch) != nullptr) continue;
    R += Ch;
  }
  if (R == "." || R == "..") R.clear();
  return R;
}

// Cuts Name to at most Budget bytes, keeping its extension when that fits
// (and never ending inside a UTF-8 character); '' when Budget is 0.
std::string FitName(const std::string& Name, size_t Budget) {
  if (Name.size() <= Budget) return Name;
  std::string Ext;
  const size_t Dot = Name.rfind('.');
  if (Dot != std::string::npos && Dot > 0 && Name.size() - Dot < Budget) Ext = Name.substr(Dot);
  size_t Keep = Budget - Ext.size();
  while (Keep > 0 && (static_cast<unsigned char>(Name[Keep]) & 0xC0) == 0x80) --Keep;
  return Name.substr(0, Keep) + Ext;
}

// A file the walk writes: created through the descriptor (a name that
// exists is never followed when it is a link), buffered, errors raised.
class TItemFile {
 public:
  TItemFile() = default;
  ~TItemFile() { Abandon(); }
  TItemFile(const TItemFile&) = delete;
  TItemFile& operator=(const TItemFile&) = delete;

  // errno of the open; 0 when open. Exclusive: a name that exists fails
  // with EEXIST; otherwise an existing file is replaced.
  int Open(const std::string& Path, bool Exclusive) {
    const int Flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (Exclusive ? O_EXCL : O_TRUNC);
    FFd = ::open(Path.c_str(), Flags, 0666);
    return FFd < 0 ? errno : 0;
  }
  bool IsOpen() const { return FFd >= 0; }
  void Write(const char* Data, size_t N) {
    FBuf.append(Data, N);
    if (FBuf.size() >= (1u << 16)) Flush();
  }
  void Write(std::string_view S) { Write(S.data(), S.size()); }
  void Flush() {
    size_t Done = 0;
    while (Done < FBuf.size()) {
      const ssize_t W = ::write(FFd, FBuf.data() + Done, FBuf.size() - Done);
      if (W < 0 && errno == EINTR) continue;
      if (W <= 0) throw pf::EInOutError(std::string("write failed: ") + std::strerror(W < 0 ? errno : EIO));
      Done += static_cast<size_t>(W);
    }
    FBuf.clear();
  }
  // Writes what is left and closes; with Sync the data reaches the disk first.
  void Close(bool Sync) {
    if (FFd < 0) return;
    Flush();
    if (Sync && ::fsync(FFd) != 0) throw pf::EInOutError(std::string("fsync failed: ") + std::strerror(errno));
    const int Fd = FFd;
    FFd = -1;
    if (::close(Fd) != 0) throw pf::EInOutError(std::string("close failed: ") + std::strerror(errno));
  }
  // Closes without writing what is buffered.
  void Abandon() {
    FBuf.clear();
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }
  int Fd() const { return FFd; }

 private:
  int FFd = -1;
  std::string FBuf;
};

int32_t FileSizeOf(const std::string& Path) {
  const TFileStamp Stamp = FileStampOf(Path);
  if (!Stamp.Regular) return 0;
  return Stamp.Size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(Stamp.Size);
}

std::string BaseName(const std::string& Path) {
  const size_t Slash = Path.find_last_of("/\\");
  return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

size_t CountLines(const std::string& Raw) {
  size_t N = 0;
  for (char C : Raw)
    if (C == '\n') ++N;
  return N;
}

// ---- the walk ---------------------------------------------------------------------

struct TWalkResult {
  bool Failed = false;     // the message could not be read or an item not written
  bool Truncated = false;  // parts were left by the item cap or the nesting limit
  bool Unreadable = false; // the message could not be opened
};

class TAttachmentWalk {
 public:
  TAttachmentWalk(const std::string& FileName, const std::string& Folder, TObjectCollection& Items, uint8_t Mode,
                  bool Overwrite, bool NamesOnly, std::vector<bool>* FromMessage)
      : FFileName(FileName), FFolder(Folder), FItems(Items), FMode(Mode), FOverwrite(Overwrite),
        FNamesOnly(NamesOnly), FFromMessage(FromMessage) {}

  void Run(TWalkResult& R) {
    pf::TTextRec F;
    pf::AssignFile(F, FFileName);
    pf::Reset(F);
    if (pf::IOResult() != 0) {
      R.Failed = R.Unreadable = true;
      return;
    }
    FResult = &R;
    try {
      FIn = &F;
      MimePass();
      EndPart();
      pf::CloseFile(F);
      if (!FUUBegins.empty()) UUPass();
    } catch (const std::exception& E) {
      LogWalk("Attachment walk of " + FFileName + " ended: " + E.what());
      R.Failed = true;
    } catch (...) {
      LogWalk("Attachment walk of " + FFileName + " ended by an exception");
      R.Failed = true;
    }
    FOut.Abandon();
    if (F.Mode != pf::fmClosed) {
      try {
        pf::CloseFile(F);
      } catch (...) {
      }
    }
  }

 private:
  // ---- lines ----
  bool NextLine(std::string& L) {
    if (FHavePending) {
      L.swap(FPending);
      FHavePending = false;
      FLineNo = FPendingNo;
      return true;
    }
    if (pf::Eof(*FIn)) return false;
    pf::Readln(*FIn, L);
    FLineNo = ++FLinesRead;
    return true;
  }
  void PushBack(std::string& L) {
    FPending.swap(L);
    FPendingNo = FLineNo;
    FHavePending = true;
  }
  void ReadHeader(const std::string& FirstLine, TShortString& Type, TShortString& Boundary, TShortString& Name,
                  TShortString& Encoding) {
    TShortString Charset;
    std::string Raw;
    TPartHeaderExtras Extras;
    ReadPartHeader(*FIn, Type, Charset, Boundary, Name, Encoding, &Extras, FirstLine, Raw);
    FLinesRead += static_cast<int64_t>(CountLines(Raw)) - (FirstLine.empty() ? 0 : 1);
    if (Name.size() >= 255) {
      // the reader cuts its outputs; a long name keeps its extension here
      std::string Whole;
      if (Extras.ContentTypeLine.size() > 13)
        Whole = GetHeaderParam("name", Extras.ContentTypeLine.substr(13), ';', false);
      if (Whole.empty()) Whole = GetHeaderParam("filename", Extras.Disposition, ';', false);
      if (Whole.size() > Name.size()) Name = Whole;
    }
  }

  // ---- the MIME pass ----
  void MimePass() {
    TShortString Type, Boundary, Name, Encoding;
    ReadHeader(std::string(), Type, Boundary, Name, Encoding);
    if (!Boundary.empty()) {
      FStack.push_back("--" + Boundary);
      FBoundaryKnown = true;
    } else {
      OpenLeaf(Type, Name, Encoding, true);
    }
    std::string L;
    while (NextLine(L)) {
      if (L.size() >= 2 && L[0] == '-' && L[1] == '-') {
        bool Closing = false;
        const int32_t Level = MatchBoundary(FStack, L, Closing);
        if (Level >= 0) {
          EndPart();
          FStack.resize(static_cast<size_t>(Level) + (Closing ? 0 : 1));
          if (!Closing) OpenPart(std::string());
          continue;
        }
        if (!FBoundaryKnown && BoundaryCandidate(L)) {
          std::string Next;
          if (NextLine(Next)) {
            if (StartsText("Content-", Next)) {
              EndPart();
              FStack.push_back(L);
              FBoundaryKnown = true;
              OpenPart(Next);
              continue;
            }
            PushBack(Next);
          }
        }
      }
      BodyLine(L);
    }
  }

  void OpenPart(const std::string& FirstLine) {
    TShortString Type, Boundary, Name, Encoding;
    ReadHeader(FirstLine, Type, Boundary, Name, Encoding);
    if (Type == "message/rfc822") ReadHeader(std::string(), Type, Boundary, Name, Encoding);
    if (!Boundary.empty()) {
      if (FStack.size() >= kMaxNesting) {
        FResult->Truncated = true;
      } else {
        FStack.push_back("--" + Boundary);
      }
      return;
    }
    OpenLeaf(Type, Name, Encoding, false);
  }

  // A part that holds data: saved when it has a name, when it is an
  // unnamed HTML part, or (mode 1, below a boundary) when it is unnamed.
  void OpenLeaf(const std::string& Type, const std::string& Name, const std::string& Encoding, bool Top) {
    FCode = TransferCode(Encoding);
    std::string Decoded;
    std::string MadeUpExt;
    uint8_t Kind = 1;
    if (!Name.empty()) {
      Decoded = DecodeHeaderWords(Name, 0, false);
      Kind = 0;
    } else if (Type == "text/html") {
      MadeUpExt = ".html";
    } else if (FMode == 1 && !Top) {
      MadeUpExt = ".tmp";
    } else {
      return;
    }
    StartItem(Decoded, MadeUpExt, Kind, !Name.empty());
  }

  void BodyLine(const std::string& L) {
    if (FCode != 1 && L.size() > 10 && StartsText("begin ", L)) {
      TShortString UUName;
      if (ParseUUBegin(L, UUName)) FUUBegins.push_back(FLineNo);
    }
    if (!FInPart) return;
    switch (FCode) {
      case 0:
        FB64.Decode(L, FChunk);
        break;
      case 1:
        if (IsUUEnd(L) || StartsText("begin ", L)) return;
        UUDecodeLine(L, FChunk);
        break;
      case 3: {
        const std::string D = QPDecode(L, false);
        if (FPendingBreak) FChunk += "\r\n";
        const bool Hard = D.size() >= 2 && D.compare(D.size() - 2, 2, "\r\n") == 0;
        FChunk.append(D, 0, Hard ? D.size() - 2 : D.size());
        FPendingBreak = Hard;
        break;
      }
      default:
        if (FPendingBreak) FChunk += "\r\n";
        FChunk += L;
        FPendingBreak = true;
        break;
    }
    if (FChunk.size() >= (1u << 16)) FlushChunk();
  }

  void FlushChunk() {
    if (FOut.IsOpen()) FOut.Write(FChunk);
    FChunk.clear();
  }

  void EndPart() {
    if (!FInPart) return;
    FInPart = false;
    if (FCode == 0) FB64.Finish(FChunk);
    FPendingBreak = false;
    FlushChunk();
    FOut.Close(false);
  }

  // ---- the uuencode pass ----
  void UUPass() {
    pf::TTextRec F;
    pf::AssignFile(F, FFileName);
    pf::Reset(F);
    if (pf::IOResult() != 0) throw pf::EInOutError("the message cannot be opened again: " + FFileName);
    struct TCloser {
      pf::TTextRec& F;
      ~TCloser() {
        if (F.Mode == pf::fmClosed) return;
        try {
          pf::CloseFile(F);
        } catch (...) {
        }
      }
    } Closer{F};
    size_t Next = 0;
    int64_t LineNo = 0;
    std::string L;
    FCode = 1;
    while (!pf::Eof(F) && Next < FUUBegins.size()) {
      pf::Readln(F, L);
      ++LineNo;
      if (LineNo != FUUBegins[Next]) continue;
      ++Next;
      TShortString UUName;
      if (!ParseUUBegin(L, UUName)) continue;
      if (!StartItem(UUName, std::string(), 1, true)) continue;
      while (!pf::Eof(F)) {
        pf::Readln(F, L);
        ++LineNo;
        if (IsUUEnd(L)) break;
        TShortString Other;
        if (L.size() > 10 && StartsText("begin ", L) && ParseUUBegin(L, Other)) {
          // the next block starts here: take it up at once
          EndPart();
          while (Next < FUUBegins.size() && FUUBegins[Next] < LineNo) ++Next;
          if (Next < FUUBegins.size() && FUUBegins[Next] == LineNo) {
            ++Next;
            if (!StartItem(Other, std::string(), 1, true)) break;
          } else {
            break;
          }
          continue;
        }
        UUDecodeLine(L, FChunk);
        if (FChunk.size() >= (1u << 16)) FlushChunk();
      }
      EndPart();
    }
    pf::CloseFile(F);
  }

  // ---- items ----
  // Records an item (and opens its file unless NamesOnly); False when it
  // is not saved (the cap, or no file could be made).
  bool StartItem(const std::string& Decoded, const std::string& MadeUpExt, uint8_t Kind, bool Named) {
    if (FCount > kMaxWalkItems) {
      FResult->Truncated = true;
      return false;
    }
    std::string Path;
    std::string Safe = MadeUpExt.empty() ? SafeFileName(Decoded) : std::string();
    const std::string Ext = !MadeUpExt.empty() ? MadeUpExt : ".tmp";
    if (!MakePath(Safe, Ext, Path)) {
      LogWalk("Attachment walk: no file can be made in " + FFolder + " for '" + Decoded + "'");
      FResult->Failed = true;
      return false;
    }
    auto* Item = new TAttachmentObject();
    Item->Name = ShortStr(Safe.empty() && !Named ? BaseName(Path) : Decoded);
    Item->Path = Path;
    Item->SourceFile = ShortStr(FFileName);
    Item->Kind = Kind;
    Item->Extracted = FNamesOnly ? 0 : 1;
    FItems.Add(Item);
    FAdded.push_back(Item);
    if (FFromMessage != nullptr) FFromMessage->push_back(Named);
    ++FCount;
    FInPart = !FNamesOnly;
    FPendingBreak = false;
    return true;
  }

  // Path := the file for an item of the file name Safe ('' for a made-up
  // name with Ext), opened in FOut unless NamesOnly.
  bool MakePath(const std::string& Safe, const std::string& Ext, std::string& Path) {
    if (FFolder.size() + 1 >= kMaxPath) return false;
    const size_t Budget = kMaxPath - FFolder.size();
    const std::string Fitted = FitName(Safe, Budget);
    if (!Fitted.empty()) {
      Path = FFolder + Fitted;
      if (FNamesOnly) return true;
      const int Err = FOut.Open(Path, !FOverwrite);
      if (Err == 0) return true;
      if (Err != EEXIST && !(FOverwrite && (Err == EISDIR || Err == ELOOP))) return false;
    }
    // "<unique>.<name>" or "<unique><ext>"; the unique part is 18 digits
    const std::string Tail = Safe.empty() ? Ext : "." + FitName(Safe, Budget > 20 ? Budget - 20 : 0);
    if (Tail == ".") return false;
    for (int Attempt = 0; Attempt < 20; ++Attempt) {
      TShortString Unique;
      GetUniqueFileName(FFolder, Tail, true, Unique);
      if (Unique.empty() || Unique.size() > kMaxPath) return false;
      Path = Unique;
      if (FNamesOnly) return true;
      const int Err = FOut.Open(Path, true);
      if (Err == 0) return true;
      if (Err != EEXIST) return false;
    }
    return false;
  }

 public:
  void Sizes() {
    for (TAttachmentObject* Item : FAdded) Item->Size = FileSizeOf(Item->Path);
  }

 private:
  const std::string FFileName;
  const std::string FFolder;
  TObjectCollection& FItems;
  const uint8_t FMode;
  const bool FOverwrite;
  const bool FNamesOnly;
  std::vector<bool>* FFromMessage;
  TWalkResult* FResult = nullptr;

  pf::TTextRec* FIn = nullptr;
  std::string FPending;
  bool FHavePending = false;
  int64_t FPendingNo = 0;
  int64_t FLineNo = 0;
  int64_t FLinesRead = 0;

  std::vector<std::string> FStack;
  bool FBoundaryKnown = false;
  std::vector<int64_t> FUUBegins;

  int32_t FCount = 0;
  std::vector<TAttachmentObject*> FAdded;
  bool FInPart = false;
  uint8_t FCode = 2;
  bool FPendingBreak = false;
  TBase64Decoder FB64;  // across the lines of a part
  std::string FChunk;
  TItemFile FOut;
};

bool Walk(const TShortString& FileName, const TShortString& Folder, TObjectCollection& Items, uint8_t Mode,
          bool Overwrite, bool NamesOnly, std::vector<bool>* FromMessage) {
  std::string Dir = Folder;
  if (!Dir.empty() && Dir.back() != '/' && Dir.back() != '\\') Dir += '/';
  TWalkResult R;
  try {
    if (Mode < 2 && !NamesOnly && !Dir.empty()) ForceDirs(Dir, false);
    TAttachmentWalk W(FileName, Dir, Items, Mode, Overwrite, NamesOnly, FromMessage);
    if (Mode < 2) {
      W.Run(R);
    } else if (::access(FileName.c_str(), R_OK) != 0) {
      R.Failed = R.Unreadable = true;
    }
    W.Sizes();
    // The whole message stands for what the walk left out.
    if ((Mode > 0 || R.Truncated) && !R.Unreadable) {
      if (R.Truncated) LogWalk("Attachment walk of " + FileName + ": parts left, the whole message is an item");
      auto* Item = new TAttachmentObject();
      Item->Name = ShortStr(BaseName(FileName));
      Item->Path = ShortStr(FileName);
      Item->SourceFile = ShortStr(FileName);
      Item->Kind = 1;
      Item->Extracted = 0;
      Item->Size = FileSizeOf(FileName);
      Items.Add(Item);
      if (FromMessage != nullptr) FromMessage->push_back(false);
    }
  } catch (const std::exception& E) {
    LogWalk("Attachment walk of " + FileName + " failed: " + E.what());
    R.Failed = true;
  } catch (...) {
    R.Failed = true;
  }
  return !R.Failed;
}

// ---- the cleaning -----------------------------------------------------------------

// The lines of a file with their line ends, as the file holds them.
class TRawLines {
 public:
  TRawLines() = default;
  ~TRawLines() {
    if (FFd >= 0) ::close(FFd);
  }
  TRawLines(const TRawLines&) = delete;
  TRawLines& operator=(const TRawLines&) = delete;

  bool Open(const std::string& Path) {
    FFd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    return FFd >= 0;
  }
  int Fd() const { return FFd; }
  // Line := the next line with its LF (the last may have none); False at the end.
  bool Next(std::string& Line) {
    if (FHavePushed) {
      Line.swap(FPushed);
      FHavePushed = false;
      return true;
    }
    for (;;) {
      const size_t Lf = FBuf.find('\n', FPos);
      if (Lf != std::string::npos) {
        Line.assign(FBuf, FPos, Lf + 1 - FPos);
        FPos = Lf + 1;
        return true;
      }
      if (FEnd) {
        if (FPos >= FBuf.size()) return false;
        Line.assign(FBuf, FPos, std::string::npos);
        FPos = FBuf.size();
        return true;
      }
      FBuf.erase(0, FPos);
      FPos = 0;
      const size_t Old = FBuf.size();
      FBuf.resize(Old + (1u << 16));
      ssize_t Got;
      do Got = ::read(FFd, FBuf.data() + Old, 1u << 16);
      while (Got < 0 && errno == EINTR);
      if (Got < 0) throw pf::EInOutError(std::string("read failed: ") + std::strerror(errno));
      FBuf.resize(Old + static_cast<size_t>(Got));
      if (Got == 0) FEnd = true;
    }
  }
  void PushBack(std::string& Line) {
    FPushed.swap(Line);
    FHavePushed = true;
  }

 private:
  int FFd = -1;
  std::string FBuf;
  size_t FPos = 0;
  bool FEnd = false;
  std::string FPushed;
  bool FHavePushed = false;
};

// A raw line without its line end (LF and one CR before it).
std::string_view Content(const std::string& Raw) {
  std::string_view V(Raw);
  if (!V.empty() && V.back() == '\n') {
    V.remove_suffix(1);
    if (!V.empty() && V.back() == '\r') V.remove_suffix(1);
  }
  return V;
}

std::string_view Ending(const std::string& Raw) { return std::string_view(Raw).substr(Content(Raw).size()); }

// A name or virus name as text of a header or of the warning: no control
// characters, no quotes or backslashes.
std::string PlainText(const std::string& Text) {
  std::string R;
  for (char Ch : Text) {
    const auto C = static_cast<unsigned char>(Ch);
    if (C < 0x20 || C == 0x7F || Ch == '"' || Ch == '\\') continue;
    R += Ch;
  }
  return R;
}

// The extension of the cleaned copy that replaces a message file.
constexpr const char* kCleaningCopyExt = ".cln";

struct TSelection {
  const TAttachmentObject* Item = nullptr;
  bool Matched = false;
};

struct TPartHead {
  std::string Raw;  // the header lines as the file holds them
  std::string Type, Boundary, Name;
};

class TMessageCleaner {
 public:
  TMessageCleaner(const std::string& Source, std::vector<TSelection>& Selection, bool Rename, bool All,
                  const std::string& Pattern)
      : FSource(Source), FSelection(Selection), FRename(Rename), FAll(All), FPattern(Pattern) {
    for (size_t I = 0; I < FSelection.size(); ++I)
      FByName.emplace(pf::LowerCase(ShortStr(FSelection[I].Item->Name)), I);
  }

  // True when the file was rewritten.
  bool Run() {
    if (!FIn.Open(FSource)) {
      LogWalk("Cleaning: " + FSource + " cannot be opened");
      return false;
    }
    // The copy is made beside the file, so that it can replace it in one
    // rename, under a name no reader of that folder takes for a message (a
    // queue takes every ".tmp" of its folder, a mailbox reads its ".tmp"
    // files as messages); the delivery in progress learns of it, so an
    // interrupted one removes it.
    const size_t Slash = FSource.find_last_of('/');
    const std::string Dir = Slash == std::string::npos ? std::string() : FSource.substr(0, Slash + 1);
    std::string Tmp;
    for (int Attempt = 0; Attempt < 20 && !FOut.IsOpen(); ++Attempt) {
      TShortString Unique;
      GetUniqueFileName(Dir, kCleaningCopyExt, true, Unique);
      if (Unique.empty()) break;
      NoteDeliveryWorkFile(Unique);
      const int Err = FOut.Open(Unique, true);
      if (Err == 0) Tmp = Unique;
      if (Err != 0 && Err != EEXIST) break;
    }
    if (!FOut.IsOpen()) {
      LogWalk("Cleaning: no copy of " + FSource + " can be made");
      return false;
    }
    try {
      Copy();
      struct stat St {};
      if (::fstat(FIn.Fd(), &St) == 0) (void)::fchmod(FOut.Fd(), St.st_mode & 07777);
      FOut.Close(true);
      if (::rename(Tmp.c_str(), FSource.c_str()) != 0)
        throw pf::EInOutError(std::string("rename failed: ") + std::strerror(errno));
      return true;
    } catch (const std::exception& E) {
      LogWalk("Cleaning of " + FSource + " failed, the message stays as it was: " + E.what());
    } catch (...) {
      LogWalk("Cleaning of " + FSource + " failed, the message stays as it was");
    }
    FOut.Abandon();
    ::unlink(Tmp.c_str());
    return false;
  }

 private:
  void Copy() {
    TPartHead Head;
    ReadHead(std::string(), Head);
    FOut.Write(Head.Raw);
    if (!Head.Boundary.empty()) {
      FStack.push_back("--" + Head.Boundary);
      FBoundaryKnown = true;
    }
    std::string L;
    while (FIn.Next(L)) {
      const std::string_view C = Content(L);
      if (C.size() >= 2 && C[0] == '-' && C[1] == '-') {
        bool Closing = false;
        const int32_t Level = MatchBoundary(FStack, C, Closing);
        if (Level >= 0) {
          FSkipping = FDroppingUU = false;
          FOut.Write(L);
          FStack.resize(static_cast<size_t>(Level) + (Closing ? 0 : 1));
          if (!Closing) Part(L, std::string());
          continue;
        }
        if (!FBoundaryKnown && BoundaryCandidate(C)) {
          std::string Next;
          if (FIn.Next(Next)) {
            if (StartsText("Content-", Content(Next))) {
              FSkipping = FDroppingUU = false;
              FOut.Write(L);
              FStack.emplace_back(C);
              FBoundaryKnown = true;
              Part(L, Next);
              continue;
            }
            FIn.PushBack(Next);
          }
        }
      }
      if (FSkipping) continue;
      TShortString UUName;
      const bool Begin = C.size() > 10 && StartsText("begin ", C) && ParseUUBegin(std::string(C), UUName);
      if (FDroppingUU) {
        if (IsUUEnd(C)) {
          FDroppingUU = false;
          continue;
        }
        if (!Begin) continue;
        FDroppingUU = false;
      }
      const TSelection* Sel = nullptr;
      if (Begin && Select(UUName, Sel)) {
        if (FPattern.empty()) {
          FDroppingUU = true;
          continue;
        }
        // "begin <mode> " + the new name + whatever followed the name
        const size_t At = C.find(UUName, 10);
        std::string Renamed(C.substr(0, At));
        Renamed += PatternName(UUName);
        Renamed += C.substr(At + UUName.size());
        Renamed += Ending(L);
        FOut.Write(Renamed);
        continue;
      }
      FOut.Write(L);
    }
  }

  // The part after a boundary line (Delimiter, with its line end).
  void Part(const std::string& Delimiter, const std::string& FirstLine) {
    std::string Eol(Ending(Delimiter));
    if (Eol.empty()) Eol = "\r\n";
    TPartHead Head;
    ReadHead(FirstLine, Head);
    if (Head.Type == "message/rfc822") {
      TPartHead Inner;
      ReadHead(std::string(), Inner);
      Head.Raw += Inner.Raw;
      Head.Type = Inner.Type;
      Head.Boundary = Inner.Boundary;
      Head.Name = Inner.Name;
    }
    const TSelection* Sel = nullptr;
    if (!Head.Name.empty() && Select(DecodeHeaderWords(Head.Name, 0, false), Sel)) {
      Replace(Head, Sel, Eol);
      return;
    }
    FOut.Write(Head.Raw);
    if (!Head.Boundary.empty() && FStack.size() < kMaxNesting) FStack.push_back("--" + Head.Boundary);
  }

  void Replace(const TPartHead& Head, const TSelection* Sel, const std::string& Eol) {
    const std::string Decoded = DecodeHeaderWords(Head.Name, 0, false);
    if (FRename && !FPattern.empty()) {
      // the part stays, its name changed wherever the headers give it
      const std::string NewName = PatternName(Head.Name);
      FOut.Write(ReplaceText(Head.Raw, Head.Name, NewName, rfReplaceAll));
      return;
    }
    FSkipping = true;
    if (FRename) {
      TShortString Unique;
      GetUniqueFileName(std::string(), std::string(), true, Unique);
      const std::string Boundary = "----=_" + Unique;
      FOut.Write("Content-Type: multipart/alternative; boundary=\"" + Boundary + "\"" + Eol + Eol + "--" + Boundary +
                 "--" + Eol);
      return;
    }
    const std::string Shown = PlainText(Decoded);
    const TAttachmentObject* Item = Sel != nullptr ? Sel->Item : nullptr;
    if (Item != nullptr && Item->Repaired && !Item->RepairedFile.empty()) {
      std::string Encoded;
      if (FileToBase64(nullptr, Item->RepairedFile, &Encoded, false)) {
        if (Eol != "\r\n") Encoded = ReplaceText(Encoded, "\r\n", Eol, rfReplaceAll);
        FOut.Write("Content-Type: application/octet-stream; name=\"" + EncodeHeaderText(Shown) + "\"" + Eol +
                   "Content-Transfer-Encoding: base64" + Eol + Eol);
        FOut.Write(Encoded);
        return;
      }
      LogWalk("Cleaning: the repaired file " + Item->RepairedFile + " cannot be read; the part is removed");
    }
    std::string Text = "Content-Type: text/plain; charset=\"utf-8\"" + Eol + "Content-Transfer-Encoding: 8bit" + Eol +
                       Eol + "Warning: antivirus system report" + Eol + Eol +
                       "There was a file infected with a virus in this message." + Eol + "The file " + Shown +
                       " was removed by the antivirus system." + Eol;
    if (Item != nullptr && !Item->VirusName.empty())
      Text += "The virus found was: " + PlainText(Item->VirusName) + Eol;
    FOut.Write(Text);
  }

  std::string PatternName(const std::string& Name) const {
    std::string R = FPattern;
    const size_t Star = R.find('*');
    if (Star != std::string::npos) R.replace(Star, 1, Name);
    return R;
  }

  // True when a part or block of this name is selected; Sel := its item
  // (nullptr when only All selects it).
  bool Select(const std::string& Name, const TSelection*& Sel) {
    Sel = nullptr;
    const auto It = FByName.find(pf::LowerCase(ShortStr(Name)));
    if (It != FByName.end()) {
      for (auto Same = It; Same != FByName.end() && Same->first == It->first; ++Same)
        FSelection[Same->second].Matched = true;
      Sel = &FSelection[It->second];
      return true;
    }
    return FAll;
  }

  // Reads one header block (from FirstLine, when given) through its empty
  // line, within the part header reader's limits.
  void ReadHead(const std::string& FirstLine, TPartHead& Head) {
    std::string Text, L;
    size_t Bytes = 0;
    int32_t Lines = 0;
    bool Have = !FirstLine.empty();
    if (Have) L = FirstLine;
    while (Have || (Bytes <= kMaxHeaderBytes && Lines <= kMaxHeaderLines && FIn.Next(L))) {
      Have = false;
      ++Lines;
      Bytes += L.size();
      Head.Raw += L;
      const std::string_view C = Content(L);
      Text.append(C);
      Text += "\r\n";
      if (C.empty()) break;
    }
    const std::string Type = GetTextHeader(Text, "Content-Type:");
    Head.Type = pf::LowerCase(Trim(GetToken(Type, 0, ';')));
    Head.Boundary = ShortStr(GetHeaderParam("boundary", Type, ';', false));
    // names whole, as the walk takes them (their items hold the decoded
    // name cut to 255)
    Head.Name = GetHeaderParam("name", Type, ';', false);
    if (Head.Name.empty()) Head.Name = GetHeaderParam("filename", GetTextHeader(Text, "Content-Disposition:"), ';', false);
  }

  const std::string FSource;
  std::vector<TSelection>& FSelection;
  std::multimap<std::string, size_t> FByName;
  const bool FRename;
  const bool FAll;
  const std::string FPattern;

  TRawLines FIn;
  TItemFile FOut;
  std::vector<std::string> FStack;
  bool FBoundaryKnown = false;
  bool FSkipping = false;
  bool FDroppingUU = false;
};

}  // namespace

bool WalkAttachments(const TShortString& FileName, const TShortString& Folder, TObjectCollection& Items,
                     uint8_t Mode, bool Overwrite, bool NamesOnly) {
  return Walk(FileName, Folder, Items, Mode, Overwrite, NamesOnly, nullptr);
}

void CollectAttachments(const TShortString& FileName, const TShortString& Folder, TObjectCollection& Items,
                        uint8_t Mode, bool Overwrite, bool NamesOnly) {
  Walk(FileName, Folder, Items, Mode, Overwrite, NamesOnly, nullptr);
}

void GetAttachmentNames(TSMTPConnection* Conn, std::string& Names) {
  Names.clear();
  if (Conn == nullptr || Conn->FileName.empty()) return;
  TObjectCollection Items;
  std::vector<bool> Named;
  Walk(Conn->FileName, ServerConfig.TempPath, Items, 0, false, true, &Named);
  for (int32_t I = 0; I < Items.Count(); ++I) {
    const auto* Item = dynamic_cast<const TAttachmentObject*>(Items.Get(I));
    if (Item == nullptr || I >= static_cast<int32_t>(Named.size()) || !Named[static_cast<size_t>(I)]) continue;
    if (!Names.empty()) Names += ", ";
    Names += Item->Name;
  }
  Items.FreeAll();
}

}  // namespace qz

namespace qz {

bool CleanInfectedMessage(TObjectCollection& Items, bool Rename, bool All, const TShortString& Pattern) {
  bool Removable = false;
  std::vector<std::string> Sources;
  for (int32_t I = 0; I < Items.Count(); ++I) {
    const auto* Item = dynamic_cast<const TAttachmentObject*>(Items.Get(I));
    if (Item == nullptr) continue;
    if (Item->Status == 1) return false;
    if (Item->Status != 2) continue;
    Removable = true;
    if (!Item->SourceFile.empty() && std::find(Sources.begin(), Sources.end(), Item->SourceFile) == Sources.end())
      Sources.push_back(Item->SourceFile);
  }
  if (!Removable) return false;
  bool Done = true;
  for (const std::string& Source : Sources) {
    std::vector<TSelection> Selection;
    for (int32_t I = 0; I < Items.Count(); ++I) {
      const auto* Item = dynamic_cast<const TAttachmentObject*>(Items.Get(I));
      if (Item != nullptr && Item->Status == 2 && Item->SourceFile == Source) Selection.push_back({Item, false});
    }
    try {
      TMessageCleaner Cleaner(Source, Selection, Rename, All, ShortStr(Pattern));
      if (!Cleaner.Run()) Done = false;
    } catch (...) {
      Done = false;
    }
    if (All) continue;
    for (const TSelection& S : Selection) {
      if (S.Matched) continue;
      LogWalk("Cleaning: '" + S.Item->Name + "' was not found in " + Source);
      Done = false;
    }
  }
  return Done;
}

}  // namespace qz
