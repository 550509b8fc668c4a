/*
 * Carries out the console's remote commands as single request and answer exchanges over one shared
 * connection. RemoteCall, RemoteGetFile and RemotePutFile build a request and pass it through
 * GuardedExchange to Exchange, which encodes it, starts a thread to send it and read the answer,
 * and inflates the result. The thread deciphers while it reads, so the calling thread must leave
 * RemoteCipher alone until the thread has ended. Socket, cipher and compression setting are
 * globals that must be in place before a call.
 */
#include "server/console/RemoteCommandUnit.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/CalendarCore.h"
#include "base/GlobalLockUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/StringLocalizationUnit.h"
#include "base/SystemUnit.h"
#include "platform/forms/MessageBoxes.h"
#include "platform/forms/Messages.h"
#include "platform/win/CodePage.h"
#include "platform/win/Clock.h"

namespace qz {

TCustomWinSocket* RemoteSocket = nullptr;
TShortString RemoteVersion;
bool RemoteCompression = false;
bool RemoteForwardSlash = false;
// Atomic because the exchange thread polls it while another thread may set it. Nothing here clears
// it: while it stays set, ReadAnswer gives up before its first read.
std::atomic<bool> RemoteAbort{false};
std::function<void(int32_t)> RemoteDisconnect;
TCipher* RemoteCipher = nullptr;

namespace {

// Writes the lowest byte first whatever the machine's own order, over four bytes that S must
// already have: 4117 (0x1015) becomes 15 10 00 00.
void PutInt32(std::string& S, size_t Offset, int32_t Value) {
  const auto V = static_cast<uint32_t>(Value);
  for (int i = 0; i < 4; ++i) S[Offset + i] = static_cast<char>((V >> (8 * i)) & 0xFF);
}

int32_t GetInt32(const char* P) {
  uint32_t V = 0;
  // Through uint8_t first, since a char of 0x80 or more could be sign-extended and overwrite the
  // higher bytes.
  for (int i = 0; i < 4; ++i) V |= static_cast<uint32_t>(static_cast<uint8_t>(P[i])) << (8 * i);
  return static_cast<int32_t>(V);
}

// Changes A to Z only and keeps the length, so an offset found in the lowered text also holds in
// the original.
std::string LowerAscii(std::string S) {
  for (char& c : S)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return S;
}

// The value the localisation registry holds for Name, else Default.
std::u16string LocalizedText(const char* Name, const char* Default) {
  TLocalizationStrings* Strings = nullptr;
  const int32_t Index = FindLocalizedString(Name, Strings);
  if (Index >= 0) {
    const TLocalizationEntry& Entry = Strings->Items[static_cast<size_t>(Index)];
    if (Entry.WideVar != nullptr) return *Entry.WideVar;
    if (Entry.AnsiVar != nullptr) return platform::AnsiToWide(*Entry.AnsiVar);
  }
  return platform::AnsiToWide(Default);
}

void ShowCommandError() {
  platform::MessageBoxW(nullptr, LocalizedText("cCommandError", "Command error."), LocalizedText("cError", "Error"),
                        platform::MB_TASKMODAL | platform::MB_ICONERROR);
}

// The payload after the frame's prefix inflated in place.
void InflateAnswer(std::string& Frame) {
  // The prefix keeps the length of the compressed frame, so from here on the string's size tells
  // how long the answer is.
  std::string Payload = Frame.substr(4);
  CompressCommandData(Payload, true);
  Frame.resize(4);
  Frame += Payload;
}

// One exchange: Request framed and sent; Answer := the answer frame decoded
// in place (the answer from offset 4 on). False when the thread failed;
// raises on a cipher or compression error.
bool Exchange(const std::string& Request, std::string& Answer) {
  Answer.clear();
  if (RemoteCipher == nullptr) throw platform::Exception("no cipher for the remote connection");
  // Encoded before the thread exists, so a cipher or compression error raises here with nothing
  // sent.
  const std::string Frame = EncodeRemoteRequest(Request, *RemoteCipher, RemoteCompression);
  bool Done = false;
  {
    // The thread deciphers the answer as it comes in.
    TCommandClientThread Thread(Frame, RemoteCipher);
    Done = WaitForCommand(Thread) == 0;
    // WaitForCommand has joined the thread, so the cipher is no longer in use. Chaining is
    // restarted after a failure too, or the next request would continue from a half-read answer.
    RemoteCipher->Done();
    if (Done) {
      Answer.swap(Thread.Reply);
      if (RemoteCompression) InflateAnswer(Answer);
    }
  }
  // The thread object is gone by now, so the callback runs with no exchange under way.
  if ((RemoteSocket == nullptr || !RemoteSocket->Connected) && RemoteDisconnect) RemoteDisconnect(0);
  return Done;
}

// Exchange with the error box for an exception; False then.
bool GuardedExchange(const std::string& Request, std::string& Answer) {
  // The box appears for exceptions only; a thread that failed gives a plain False.
  try {
    return Exchange(Request, Answer);
  } catch (...) {
    Answer.clear();
    ShowCommandError();
    return false;
  }
}

// The file command record for Coded; False when the path does not fit.
bool FileRecord(int32_t Command, const std::string& Coded, bool DeleteIfEmpty, std::string& Record) {
  // The length byte at offset 4 and 253 characters fill offsets 4 to 257, right up to the delete
  // flag at 258; one more would overwrite it.
  if (Coded.size() > RemoteRecordPathMax) return false;
  Record.assign(RemoteFileRecordSize, '\0');
  PutInt32(Record, 0, Command);
  Record[RemoteRecordPathOffset] = static_cast<char>(Coded.size());
  std::memcpy(&Record[RemoteRecordPathOffset + 1], Coded.data(), Coded.size());
  Record[RemoteRecordDeleteOffset] = DeleteIfEmpty ? 1 : 0;
  return true;
}

// Large answers are backed by huge pages where the system grants them on
// request: a fresh buffer of many megabytes otherwise costs one page fault
// per 4 KiB when it is first written.
void AskHugePages(char* Data, size_t Size) {
  constexpr size_t Large = size_t{4} << 20;
  if (Size < Large) return;
  const uintptr_t Page = 4096;
  // madvise wants a page-aligned start, so the start is rounded up and the end down, which keeps
  // the range inside the buffer: 0x1010 becomes 0x2000. The call is only a hint, so its result is
  // ignored.
  const uintptr_t Start = (reinterpret_cast<uintptr_t>(Data) + Page - 1) & ~(Page - 1);
  const uintptr_t End = (reinterpret_cast<uintptr_t>(Data) + Size) & ~(Page - 1);
  if (End > Start) ::madvise(reinterpret_cast<void*>(Start), End - Start, MADV_HUGEPAGE);
}

// Characters GetUniqueFileName adds to the folder: 14 of the time stamp, 4
// of the counter and ".tmp".
constexpr size_t UniqueNameTail = 22;

}  // namespace

// ---- paths ------------------------------------------------------------------------------

void ToRemoteSlashes(const std::string& Path, std::string& Result) {
  Result = Path;
  const char To = RemoteForwardSlash ? '/' : '\\';
  for (char& c : Result)
    if (c == '/' || c == '\\') c = To;
}

void RemoteFileName(const std::string& Path, std::string& Result) {
  if (RemoteSocket != nullptr)
    ToRemoteSlashes(Path, Result);
  else
    Result = Path;
}

void EncodeRemotePath(const TShortString& Path, const TShortString& RemoteVersion, TShortString& Coded) {
  InitCalendarPath();
  const std::string NoFolder;  // folder 4: no setting fills it here
  struct Folder {
    char Digit;
    const std::string* Prefix;
    bool Newer;  // 9.3.0 and later only
  };
  // The first match wins. The installation folder stands last, so that a folder lying inside it is
  // still named by its own digit.
  const Folder Folders[] = {
      {'1', &ConfigPath, false},           {'3', &ServerConfig.MailPath, false}, {'4', &NoFolder, true},
      {'5', &CalendarFolder, true},        {'6', &ServerConfig.LogPath, true},   {'7', &ServerConfig.TempPath, true},
      {'2', &ServerBaseFolder, false},
  };
  const bool Newer = !RemoteVersion.empty() && CompareVersions(RemoteVersion, "9.3.0", false);
  const std::string LowPath = LowerAscii(Path);
  char Digit = '0';
  std::string Rest = Path;
  for (const Folder& F : Folders) {
    if (F.Newer && !Newer) continue;
    const std::string& Prefix = *F.Prefix;
    if (Prefix.empty() || LowPath.compare(0, Prefix.size(), LowerAscii(Prefix)) != 0) continue;
    Digit = F.Digit;
    // Cut from Path rather than LowPath, so the rest keeps its case: with the prefix
    // "C:\srv\config\", "C:\SRV\Config\Ab.dat" leaves "Ab.dat" and is coded "1Ab.dat".
    Rest = Path.substr(Prefix.size());
    break;
  }
  std::string Server;
  ToRemoteSlashes(Rest, Server);
  Coded = ShortStr(std::string(1, Digit) + Server);
}

// ---- payload coding ------------------------------------------------------------------------

bool CompressCommandData(std::string& Data, bool Decompress) {
  if (!Decompress) {
    // compressBound gives the worst case, so the output has room even for data that does not
    // shrink; compress2 then sets Size to the length really used.
    uLongf Size = compressBound(static_cast<uLong>(Data.size()));
    std::string Packed(Size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(Packed.data()), &Size, reinterpret_cast<const Bytef*>(Data.data()),
                  static_cast<uLong>(Data.size()), 2) != Z_OK)
      throw platform::Exception("compression failed");
    Packed.resize(Size);
    Data.swap(Packed);
    return true;
  }
  z_stream Z{};
  if (inflateInit(&Z) != Z_OK) throw platform::Exception("decompression failed");
  std::string Out;
  Z.next_in = reinterpret_cast<Bytef*>(Data.data());
  Z.avail_in = static_cast<uInt>(Data.size());
  int R = Z_OK;
  // One byte past the limit tells an answer that is too big from one that
  // fills it exactly.
  const size_t Limit = size_t{RemoteMaxMissing} + 1;
  while (R != Z_STREAM_END) {
    // The output doubles from 64 KiB (65536, 131072, 262144 and so on) up to Limit. Step cannot
    // become 0, because the loop ends once the size passes RemoteMaxMissing.
    const size_t Step = std::min<size_t>(std::max<size_t>(Out.size(), 65536), Limit - Out.size());
    const size_t Old = Out.size();
    Out.resize(Old + Step);
    Z.next_out = reinterpret_cast<Bytef*>(&Out[Old]);
    Z.avail_out = static_cast<uInt>(Step);
    R = inflate(&Z, Z_NO_FLUSH);
    // Drops the part inflate did not fill, so that Out.size() counts real output in the checks
    // below.
    Out.resize(Old + Step - Z.avail_out);
    if (R != Z_OK && R != Z_STREAM_END) break;
    if (Out.size() > RemoteMaxMissing) break;
    if (R == Z_OK && Z.avail_in == 0 && Z.avail_out != 0) break;  // input ended before the stream
  }
  // Comes before the throws, which would otherwise leave zlib's state allocated.
  inflateEnd(&Z);
  if (Out.size() > RemoteMaxMissing) throw platform::Exception("decompressed answer too large");
  if (R != Z_STREAM_END) throw platform::Exception("decompression failed");
  Data.swap(Out);
  return true;
}

char* TRemoteAnswerReader::ReadPlace(size_t& Max) {
  Max = 0;
  if (FComplete || FRefused) return nullptr;
  // An empty FFrame means the length is not known yet, so the bytes collect in FSmall.
  if (FFrame.empty()) {
    Max = sizeof FSmall - FHave;
    return FSmall + FHave;
  }
  Max = std::min<size_t>(FFrame.size() - FHave, RemoteReadChunk);
  return &FFrame[FHave];
}

bool TRemoteAnswerReader::Received(size_t Count) {
  if (FComplete || FRefused) return !FRefused;
  if (!FFrame.empty()) {
    FHave += Count;
    FComplete = FHave == FFrame.size();
    return true;
  }
  FHave += Count;
  if (FHave < 4) return true;
  // A negative length fails the first test, so the casts see positive values only. With 200 bytes
  // in and 300 announced, 100 are missing and the frame is accepted.
  const int32_t Announced = GetInt32(FSmall);
  if (Announced <= 4 || static_cast<size_t>(Announced) < FHave ||
      static_cast<size_t>(Announced) - FHave > RemoteMaxMissing) {
    FRefused = true;
    return false;
  }
  // Reserved first and resized afterwards: resize writes zeros to the whole buffer, and the huge
  // pages must be asked for before that first write.
  FFrame.reserve(static_cast<size_t>(Announced));
  AskHugePages(FFrame.data(), FFrame.capacity());
  FFrame.resize(static_cast<size_t>(Announced));
  std::memcpy(FFrame.data(), FSmall, FHave);
  // A short answer can arrive whole in the first read; a 12-byte frame is complete here.
  FComplete = FHave == FFrame.size();
  return true;
}

std::string EncodeRemoteRequest(const std::string& Request, TCipher& Cipher, bool Compression) {
  std::string Data = Request;
  if (Compression) CompressCommandData(Data, false);
  std::string Coded = Cipher.EncodeString(Data);
  Cipher.Done();
  std::string Frame(4, '\0');
  // The length counts its own four bytes: 100 coded bytes are announced as 104.
  PutInt32(Frame, 0, static_cast<int32_t>(Coded.size() + 4));
  Frame += Coded;
  return Frame;
}

void DecodeRemoteAnswer(std::string& Frame, TCipher& Cipher, bool Compression) {
  // Keeps the subtraction below from wrapping for a frame shorter than its prefix.
  if (Frame.size() < 4) Frame.resize(4);
  Cipher.DecodeBuffer(Frame.data() + 4, Frame.data() + 4, Frame.size() - 4);
  Cipher.Done();
  if (Compression) InflateAnswer(Frame);
}

// ---- exchange thread ---------------------------------------------------------------------

TCommandClientThread::TCommandClientThread(const std::string& ARequest, TCipher* ADecoder)
    : Request(ARequest), FDecoder(ADecoder) {
  // Set before Start, because the running thread may store its 0 at any moment after it.
  ReturnValue = -1;
  Start();
}

// Execute uses Request and Reply, so the thread must be over before they are destroyed; Terminate
// ends its wait for data early.
TCommandClientThread::~TCommandClientThread() {
  Terminate();
  WaitFor();
}

bool TCommandClientThread::SendRequest(TCustomWinSocket& Socket) {
  size_t Sent = 0;
  while (Sent < Request.size()) {
    const auto Part = static_cast<int32_t>(std::min<size_t>(Request.size() - Sent, 0x7FFFFFFF));
    // Send may take less than it was offered, so the loop goes on from the bytes really accepted.
    const int32_t N = Socket.Send(Request.data() + Sent, Part);
    if (N <= 0) return false;
    Sent += static_cast<size_t>(N);
    if (Terminated() || !Socket.Connected) return false;
  }
  return true;
}

bool TCommandClientThread::ReadAnswer(TCustomWinSocket& Socket) {
  TRemoteAnswerReader Reader;
  size_t Decoded = 4;  // frame bytes deciphered so far (the prefix is not coded)
  const size_t Block = FDecoder != nullptr ? static_cast<size_t>(FDecoder->BufSize) : 0;
  while (!Reader.Complete()) {
    // Up to 300 s of the tick clock since the last data, in 1 ms steps.
    const uint64_t Deadline = platform::GetTickCount64() + RemoteWaitSteps;
    bool Ready = false;
    // Waiting in short steps lets an abort or Terminate be noticed quickly. The deadline is
    // renewed for each read, so a long answer that keeps arriving is not cut off.
    while (!Ready) {
      if (RemoteAbort.load() || Terminated()) return false;
      Ready = Socket.WaitReadable(1);
      if (!Ready && platform::GetTickCount64() >= Deadline) return false;
    }
    size_t Max = 0;
    char* Place = Reader.ReadPlace(Max);
    const int32_t N = Socket.Receive(Place, static_cast<int32_t>(Max));
    if (N <= 0) return false;
    if (!Reader.Received(static_cast<size_t>(N))) return false;
    if (FDecoder != nullptr && !Reader.Frame().empty()) {
      // Whole blocks now; the short last piece only once the frame is complete.
      const size_t Upto = Reader.Complete() ? Reader.Have() : Decoded + (Reader.Have() - Decoded) / Block * Block;
      // With a Block of 16, Decoded at 4 and 45 bytes in, 41 are waiting: 41 / 16 * 16 is 32, so
      // Upto is 36 and the last 9 wait for more data.
      if (Upto > Decoded) {
        char* P = Reader.Frame().data() + Decoded;
        FDecoder->DecodeBuffer(P, P, Upto - Decoded);
        Decoded = Upto;
      }
    }
  }
  Reply.swap(Reader.Frame());
  return true;
}

void TCommandClientThread::Execute() {
  TCustomWinSocket* Socket = RemoteSocket;
  if (Terminated() || Socket == nullptr || !Socket->Connected) return;
  // Held for the whole exchange, so that another one cannot mix its bytes into the same
  // connection.
  TGlobalLockGuard Guard(lkGeneral);
  try {
    if (!SendRequest(*Socket) || !ReadAnswer(*Socket)) {
      // After a partial exchange, leftover bytes could be taken for the next answer, so the
      // connection is not kept.
      Socket->Close();
      Terminate();
      return;
    }
    ReturnValue = 0;
  } catch (...) {
    Socket->Close();
    Terminate();
  }
}

int32_t WaitForCommand(TCommandClientThread& Thread) {
  while (!Thread.Finished()) {
    // Other handlers of the program can run in here, so callers must expect its state to change
    // during a call.
    platform::ProcessMessages();
    platform::Sleep(1);
  }
  return Thread.WaitFor();
}

// ---- calls ------------------------------------------------------------------------------------

bool RemoteCall(int32_t Command, void* Buffer, int32_t Size, int32_t MaxAnswer) {
  if (Size < 4) return false;
  std::string Request(static_cast<const char*>(Buffer), static_cast<size_t>(Size));
  PutInt32(Request, 0, Command);
  // The command is put into the caller's buffer before the exchange, so it stays there when that
  // fails.
  std::memcpy(Buffer, Request.data(), 4);
  std::string Answer;
  if (!GuardedExchange(Request, Answer)) return false;
  size_t Limit = static_cast<size_t>(Size);
  if (MaxAnswer > 0) Limit = std::min(Limit, static_cast<size_t>(MaxAnswer));
  // The smallest bound counts: Size 100, MaxAnswer 40 and 60 answer bytes copy 40, and the rest of
  // Buffer keeps what was sent.
  std::memcpy(Buffer, Answer.data() + 4, std::min(Limit, Answer.size() - 4));
  return true;
}

bool RemoteGetFile(const TShortString& FileName, uint8_t AsText, const std::string& Extra, std::string& Result,
                   int32_t& Status) {
  Result.clear();
  Status = -1;
  if (FileName.empty()) return false;
  TShortString Coded;
  EncodeRemotePath(FileName, RemoteVersion, Coded);
  std::string Request;
  if (!FileRecord(rcGetFile, Coded, false, Request)) return false;
  // A temporary folder too long for a unique name: nothing is sent.
  if (AsText != 1 && GetTempDir(false, false).size() + UniqueNameTail > 255) return false;
  Request += Extra;
  std::string Answer;
  // Eight bytes are the length prefix and the status; an answer of just these is an empty file.
  if (!GuardedExchange(Request, Answer) || Answer.size() < 8) return false;
  const int32_t AnswerStatus = GetInt32(Answer.data() + 4);
  Answer.erase(0, 8);
  if (AsText == 1) {
    Result.swap(Answer);
    Status = AnswerStatus;
    return true;
  }
  // Status is set only after the file is saved, so a failure here still leaves it at -1.
  if (!SaveRemoteTempFile(Answer, Result)) return false;
  Status = AnswerStatus;
  return true;
}

bool SaveRemoteTempFile(const std::string& Content, TShortString& Name) {
  Name.clear();
  const TShortString Dir = GetTempDir(false, false);
  if (Dir.size() + UniqueNameTail > 255) return false;
  TShortString Unique;
  // Claimed before writing: a name whose file exists is never written over.
  if (!ClaimUniqueFileName(Dir, ".tmp", Unique)) return false;
  bool Saved = false;
  try {
    // An exception counts as not saved, so that the claimed name is removed below in either case.
    Saved = SaveFileText(Content, Unique, false, false, false);
  } catch (...) {
  }
  if (!Saved) {
    ::unlink(Unique.c_str());
    return false;
  }
  Name = Unique;
  return true;
}

bool RemotePutFile(const TShortString& FileName, const std::string& Content, bool DeleteIfEmpty, bool IsContent) {
  // Empty data is a valid file content, while an empty file name is not.
  if (!IsContent && Content.empty()) return false;
  TShortString Coded;
  EncodeRemotePath(FileName, RemoteVersion, Coded);
  std::string Request;
  if (!FileRecord(rcPutFile, Coded, DeleteIfEmpty, Request)) return false;
  try {
    // A local file that raises while loading ends the call before anything is sent, without the
    // error box.
    Request += IsContent ? Content : LoadFileText(Content, false, false);
  } catch (...) {
    return false;
  }
  std::string Answer;
  if (!GuardedExchange(Request, Answer) || Answer.size() < 8) return false;
  return GetInt32(Answer.data() + 4) == 0;
}

}  // namespace qz
