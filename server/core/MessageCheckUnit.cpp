#include "server/core/MessageCheckUnit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/ServerConfigUnit.h"
#include "base/MailboxSizeUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/SystemUnit.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {

namespace {

// The repair reads in chunks of this size and writes in pieces of four.
constexpr size_t kReadChunk = 1 << 16;
constexpr size_t kDefectBlock = 2048;

class TFd {
 public:
  explicit TFd(int Fd) : FFd(Fd) {}
  ~TFd() {
    if (FFd >= 0) ::close(FFd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }
  // Closes now; False when the close reports an error.
  bool Close() {
    const int Fd = FFd;
    FFd = -1;
    return Fd < 0 || ::close(Fd) == 0;
  }

 private:
  int FFd;
};

// Count bytes read into Buffer; 0 at the end, -1 on an error.
ssize_t ReadSome(int Fd, char* Buffer, size_t Count) {
  while (true) {
    const ssize_t N = ::read(Fd, Buffer, Count);
    if (N >= 0 || errno != EINTR) return N;
  }
}

bool WriteAll(int Fd, const char* Data, size_t Count) {
  while (Count > 0) {
    const ssize_t N = ::write(Fd, Data, Count);
    if (N < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    Data += N;
    Count -= static_cast<size_t>(N);
  }
  return true;
}

// Output with a large buffer; remembers the first write error.
class TOutput {
 public:
  explicit TOutput(int Fd) : FFd(Fd) { FBuffer.reserve(kReadChunk * 5); }
  void Put(const char* Data, size_t Count) {
    FBuffer.append(Data, Count);
    if (FBuffer.size() >= kReadChunk * 4) Flush();
  }
  void Put(const char* Text) { Put(Text, std::strlen(Text)); }
  bool Flush() {
    if (FOk && !FBuffer.empty()) FOk = WriteAll(FFd, FBuffer.data(), FBuffer.size());
    FBuffer.clear();
    return FOk;
  }

 private:
  int FFd;
  bool FOk = true;
  std::string FBuffer;
};

// Creates a new unique ".tmp" file in the delivery's temporary folder
// (creating the folder on a first failure); -1 when that fails.
int CreateTempFile(TShortString& Name) {
  TShortString Candidate;
  const int Fd = ClaimUniqueFile(DeliveryTempFolder(), ".tmp", Candidate);
  if (Fd >= 0) {
    Name = Candidate;
    NoteDeliveryWorkFile(Name);
  }
  return Fd;
}

}  // namespace

bool NormalizeMessageLines(TShortString& FileName) {
  TFd In(::open(FileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (In.Get() < 0) return false;
  TShortString NewName;
  TFd OutFd(CreateTempFile(NewName));
  if (OutFd.Get() < 0) return false;

  TOutput Out(OutFd.Get());
  std::vector<char> Buffer(kReadChunk);
  // State of the line being read: whether any byte of it (CR included) was
  // seen, whether its kept text so far is a held ".", and whether the last
  // finished line was "." (written once it is known whether more follow).
  bool LineStarted = false, LineEmpty = true, HeldDot = false, PendingDot = false;
  bool ReadOk = true;
  while (true) {
    const ssize_t N = ReadSome(In.Get(), Buffer.data(), Buffer.size());
    if (N < 0) {
      ReadOk = false;
      break;
    }
    if (N == 0) break;
    const char* P = Buffer.data();
    const char* End = P + N;
    while (P < End) {
      if (PendingDot) {
        Out.Put("..\r\n", 4);
        PendingDot = false;
      }
      LineStarted = true;
      const char* LF = static_cast<const char*>(std::memchr(P, '\n', static_cast<size_t>(End - P)));
      const char* SegEnd = LF ? LF : End;
      // The line's bytes in this chunk, without CRs.
      const char* Q = P;
      while (Q < SegEnd) {
        const char* CR = static_cast<const char*>(std::memchr(Q, '\r', static_cast<size_t>(SegEnd - Q)));
        const char* RunEnd = CR ? CR : SegEnd;
        if (RunEnd > Q) {
          if (HeldDot) {
            Out.Put(".", 1);
            HeldDot = false;
          }
          if (LineEmpty && *Q == '.' && RunEnd - Q == 1) {
            HeldDot = true;
          } else {
            Out.Put(Q, static_cast<size_t>(RunEnd - Q));
          }
          LineEmpty = false;
        }
        Q = CR ? CR + 1 : SegEnd;
      }
      if (!LF) break;
      // The line ends here.
      if (HeldDot) {
        PendingDot = true;
        HeldDot = false;
      } else {
        Out.Put("\r\n", 2);
      }
      LineStarted = false;
      LineEmpty = true;
      P = LF + 1;
    }
  }
  if (ReadOk) {
    if (HeldDot || PendingDot)
      Out.Put(".\r\n", 3);
    else if (LineStarted)
      Out.Put("\r\n", 2);
  }
  const bool Written = Out.Flush() && OutFd.Close();
  In.Close();
  if (!ReadOk || !Written) {
    ::unlink(NewName.c_str());
    return false;
  }
  DeleteFileAccounted(FileName);
  FileName = NewName;
  return true;
}

bool CheckMessageDefects(const TSMTPConnection& Conn, int32_t Flags) {
  if ((Flags & (mdLineEnds | mdEarlyEnd | mdEOFChar | mdNulByte)) == 0) return false;
  TFd In(::open(Conn.FileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (In.Get() < 0) return false;

  static const char kEarlyEnd[5] = {'\r', '\n', '.', '\r', '\n'};
  // Reads one block of up to 2048 bytes (fewer only at the end).
  auto ReadBlock = [&](std::string& Block) {
    Block.resize(kDefectBlock);
    size_t Have = 0;
    while (Have < kDefectBlock) {
      const ssize_t N = ReadSome(In.Get(), Block.data() + Have, kDefectBlock - Have);
      if (N <= 0) break;
      Have += static_cast<size_t>(N);
    }
    Block.resize(Have);
  };

  std::string Block, Next;
  ReadBlock(Block);
  uint64_t LFs = 0, CRs = 0;
  // The last bytes read so far (at most 4), for a sequence split by blocks.
  std::string Tail;
  while (!Block.empty()) {
    ReadBlock(Next);
    const bool More = !Next.empty();
    bool Found = false;
    // Whether an early end at byte I (its last LF) has data behind it.
    std::string Scan = Tail + Block;
    const size_t Offset = Tail.size();
    for (size_t I = 0; I < Block.size(); ++I) {
      const char C = Block[I];
      if (C == '\n') ++LFs;
      if (C == '\r') ++CRs;
      if ((Flags & mdEOFChar) && C == 26) Found = true;
      if ((Flags & mdNulByte) && C == 0) Found = true;
      if ((Flags & mdEarlyEnd) && C == '\n' && Offset + I >= 4 &&
          std::memcmp(Scan.data() + Offset + I - 4, kEarlyEnd, 5) == 0 && (I + 1 < Block.size() || More))
        Found = true;
    }
    if ((Flags & mdLineEnds) && LFs != CRs && !(Block.back() == '\r' && More)) Found = true;
    if (Found) return true;
    Tail = Scan.size() > 4 ? Scan.substr(Scan.size() - 4) : Scan;
    Block.swap(Next);
  }
  return false;
}

}  // namespace qz
