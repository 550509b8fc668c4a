// RemoteGetFile of a 64 MiB file as text from the control-service peer
// (tests/support/control_service_peer.py, compression off) against a raw
// socket that sends the same request frame, reads the same answer frame and
// deciphers it with OpenSSL's BF-CFB64 (full-block feedback, the closest
// chaining). The answer is enciphered once before timing and the peer sends
// it from memory for both sides. Run with the source tree as the working
// folder, or QZ_CONTROL_PEER naming the peer script.
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/Cipher.h"
#include "base/DigestUnit.h"
#include "base/SocketsUnit.h"
#include "bench/BenchCompare.h"
#include "server/console/RemoteCommandUnit.h"

extern char** environ;

namespace {

// 64 * 1,048,576 = 67,108,864 bytes of text, without the status and length fields around it.
const size_t Size = 64u << 20;
// The peer's command line, the console's Cipher and the raw side's SHA-1 key all start from this
// text, so the three must change together.
const char* const KeyText = "benchmark key";

// std::exit runs the destructors of static objects, so once ThePeer is built, a failure later on
// still kills and reaps the peer process.
void Die(const char* What) {
  std::fprintf(stderr, "%s\n", What);
  std::exit(1);
}

// The peer process: its port, and a control line answered "ok".
class Peer {
 public:
  // Starts the script with its standard input and output on two pipes, then waits for the first
  // line of output, which is the port.
  Peer(const std::string& Script, const std::string& Root) {
    int In[2], Out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; the copies that dup2 makes as
    // descriptors 0 and 1 do not carry the flag and stay open there.
    if (::pipe2(In, O_CLOEXEC) != 0 || ::pipe2(Out, O_CLOEXEC) != 0) Die("pipe failed");
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, In[0], 0);
    posix_spawn_file_actions_adddup2(&Actions, Out[1], 1);
    std::vector<std::string> Args = {"/usr/bin/python3", Script, Root, KeyText};
    // These pointers lead into the strings of Args, which must stay unchanged until posix_spawn
    // returns; the list has to end with a null pointer.
    std::vector<char*> Argv;
    for (auto& A : Args) Argv.push_back(A.data());
    Argv.push_back(nullptr);
    if (posix_spawn(&Pid, Args[0].c_str(), &Actions, nullptr, Argv.data(), environ) != 0) Die("no peer");
    // After this the parent also closes its copies of the child's pipe ends. If it kept the write
    // end of Out, reading from a peer that had died would block instead of reporting the end of
    // the output.
    posix_spawn_file_actions_destroy(&Actions);
    ::close(In[0]);
    ::close(Out[1]);
    ToPeer = In[1];
    FromPeer = Out[0];
    // atoi gives 0 for a line that is not a number, so the check for port 0 catches that as well.
    Port = static_cast<uint16_t>(std::atoi(Line().c_str()));
    if (Port == 0) Die("the peer gave no port");
  }
  // The wait after the kill reaps the process, so no zombie is left behind.
  ~Peer() {
    ::close(ToPeer);
    ::kill(Pid, SIGKILL);
    ::waitpid(Pid, nullptr, 0);
    ::close(FromPeer);
  }
  // Sends one command and skips output lines until "ok". Waiting matters: the request that follows
  // goes over another channel, the socket, and could otherwise reach the peer before the command
  // has taken effect.
  void Control(const std::string& Text) {
    const std::string L = Text + "\n";
    if (::write(ToPeer, L.data(), L.size()) != static_cast<ssize_t>(L.size())) Die("peer gone");
    while (Line() != "ok") {
    }
  }
  uint16_t Port = 0;

 private:
  // Returns one line without its newline and keeps what was read beyond it. If a read brings
  // "ok\n80", the call returns "ok" and "80" waits in Buffer for the next one.
  std::string Line() {
    for (;;) {
      const size_t Nl = Buffer.find('\n');
      if (Nl != std::string::npos) {
        std::string L = Buffer.substr(0, Nl);
        Buffer.erase(0, Nl + 1);
        return L;
      }
      char B[4096];
      const ssize_t N = ::read(FromPeer, B, sizeof B);
      if (N <= 0) Die("peer output ended");
      Buffer.append(B, static_cast<size_t>(N));
    }
  }
  pid_t Pid = -1;
  int ToPeer = -1;
  int FromPeer = -1;
  std::string Buffer;
};

// Lowest byte first, whatever the byte order of the machine: 258 gives the bytes 2, 1, 0, 0.
std::string Int32LE(uint32_t V) {
  std::string S(4, '\0');
  for (int i = 0; i < 4; ++i) S[i] = static_cast<char>((V >> (8 * i)) & 0xFF);
  return S;
}

// A stream socket may deliver fewer bytes than asked for, so this reads on until N have arrived; a
// closed connection ends the program.
void RecvAll(int Fd, char* Buf, size_t N) {
  size_t Have = 0;
  while (Have < N) {
    const ssize_t R = ::recv(Fd, Buf + Have, N - Have, 0);
    if (R <= 0) Die("raw read failed");
    Have += static_cast<size_t>(R);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // OpenSSL 3 keeps Blowfish in the legacy provider. Loading a provider explicitly stops the
  // default one from being loaded by itself, so that is asked for too.
  OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER_load(nullptr, "default");
  qz::InitSocketsUnit();
  std::string Script = "tests/support/control_service_peer.py";
  if (const char* P = std::getenv("QZ_CONTROL_PEER")) Script = P;
  if (!std::filesystem::exists(Script)) Die("run from the source tree or set QZ_CONTROL_PEER");
  // The process id keeps the folders of simultaneous runs apart.
  const std::string Work = std::filesystem::temp_directory_path() / ("remote-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(Work);

  // The answer: status 0 and 64 MiB of text, enciphered once.
  static qz::TCipher_Blowfish Cipher;
  Cipher.InitKey(KeyText);
  std::string Text;
  Text.reserve(Size);
  for (size_t Line = 0; Text.size() < Size; ++Line)
    Text += "line " + std::to_string(Line) + " of the file the console fetches from the server\r\n";
  // The last line overshoots; cutting the text to exactly Size lets the timed run check the answer
  // by its length.
  Text.resize(Size);
  {
    const std::string Payload = Cipher.EncodeString(Int32LE(0) + Text);
    Cipher.Done();
    // The length field counts its own four bytes, hence the + 4 here and the Length - 4 where the
    // raw side reads the rest.
    const std::string Frame = Int32LE(static_cast<uint32_t>(Payload.size() + 4)) + Payload;
    FILE* F = std::fopen((Work + "/frame").c_str(), "wb");
    if (!F || std::fwrite(Frame.data(), 1, Frame.size(), F) != Frame.size()) Die("cannot write the frame");
    std::fclose(F);
  }
  // This and the objects below are static because the two benchmark functions capture nothing and
  // reach them directly.
  static Peer ThePeer(Script, Work);
  // Sent ahead of each request, on both sides and inside the measured functions, so its cost falls
  // on both alike.
  static const std::string FrameFault = "fault frame " + Work + "/frame";

  static qz::TCustomWinSocket Socket;
  if (Socket.Connect("127.0.0.1", "127.0.0.1", ThePeer.Port) != 0) Die("no connection");
  // RemoteGetFile takes no connection as an argument; it works through these globals, which must
  // be set before the first call.
  qz::RemoteSocket = &Socket;
  qz::RemoteCipher = &Cipher;
  qz::RemoteVersion = "9.3.2";
  {
    // Once before timing: the whole text comes back.
    ThePeer.Control(FrameFault);
    std::string Result;
    int32_t Status = -1;
    if (!qz::RemoteGetFile("/x", 1, "", Result, Status) || Status != 0 || Result != Text) Die("wrong answer");
  }

  // The raw side: its own connection, the same request frame.
  static int Raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in Addr{};
  Addr.sin_family = AF_INET;
  Addr.sin_port = htons(ThePeer.Port);
  Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(Raw, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr) != 0) Die("raw connect failed");
  // The raw side's request, built by hand. Each replace swaps in as many bytes as it takes out, so
  // the record keeps its size, and bytes not set here stay zero. Byte 4 holds 2, the length of the
  // "0x" after it.
  std::string Record(qz::RemoteFileRecordSize, '\0');
  Record.replace(0, 4, Int32LE(qz::rcGetFile));
  Record[4] = 2;
  Record.replace(5, 2, "0x");
  // Encoded once and sent again for each raw run, so the raw timing leaves out building the
  // request.
  static const std::string Request = qz::EncodeRemoteRequest(Record, Cipher, false);
  static const std::string Key = qz::SHA1String(KeyText, false);
  // Both buffers are allocated before timing. Length, status and text take 4 + 4 + Size bytes, so
  // Size + 12 leaves four to spare.
  static std::string RawFrame(Size + 12, '\0');
  static std::string Plain(Size + 4, '\0');

  const int Rc = qz::bench::RunPairs(
      argc, argv,
      {
          {"RemoteGetFile 64MiB text", "raw+BF-CFB64", static_cast<double>(Size),
           [] {
             ThePeer.Control(FrameFault);
             std::string Result;
             int32_t Status = -1;
             // Only the length is compared here; the full comparison was made once above and would
             // add a pass over 64 MiB to the timing. Status starts at -1, so a value never filled
             // in counts as failure.
             if (!qz::RemoteGetFile("/x", 1, "", Result, Status) || Status != 0 || Result.size() != Size)
               Die("RemoteGetFile failed");
           },
           [] {
             ThePeer.Control(FrameFault);
             if (::send(Raw, Request.data(), Request.size(), 0) != static_cast<ssize_t>(Request.size()))
               Die("raw send failed");
             RecvAll(Raw, RawFrame.data(), 4);
             // Each byte goes through uint8_t first, since a char of 0x80 or more would
             // sign-extend and spoil the higher bits. The top byte is widened to uint32_t so that
             // shifting by 24 cannot run into a sign bit.
             const uint32_t Length = static_cast<uint8_t>(RawFrame[0]) | static_cast<uint8_t>(RawFrame[1]) << 8 |
                                     static_cast<uint8_t>(RawFrame[2]) << 16 |
                                     static_cast<uint32_t>(static_cast<uint8_t>(RawFrame[3])) << 24;
             if (Length > RawFrame.size()) Die("raw frame too long");
             RecvAll(Raw, RawFrame.data() + 4, Length - 4);
             EVP_CIPHER* C = EVP_CIPHER_fetch(nullptr, "BF-CFB", nullptr);
             EVP_CIPHER_CTX* Ctx = EVP_CIPHER_CTX_new();
             const unsigned char IV[8] = {1, 2, 3, 4, 5, 6, 7, 8};
             // Initialised in two steps: the cipher first, then the key length, and the key last,
             // because the length has to be set before the key is read. Without that OpenSSL would
             // take its default of 16 bytes for Blowfish.
             EVP_DecryptInit_ex2(Ctx, C, nullptr, nullptr, nullptr);
             EVP_CIPHER_CTX_set_key_length(Ctx, static_cast<int>(Key.size()));
             EVP_DecryptInit_ex2(Ctx, nullptr, reinterpret_cast<const unsigned char*>(Key.data()), IV, nullptr);
             int Len = 0;
             EVP_DecryptUpdate(Ctx, reinterpret_cast<unsigned char*>(Plain.data()), &Len,
                               reinterpret_cast<const unsigned char*>(RawFrame.data() + 4),
                               static_cast<int>(Length - 4));
             EVP_CIPHER_CTX_free(Ctx);
             EVP_CIPHER_free(C);
             benchmark::DoNotOptimize(Plain.data());
           }},
      });
  std::filesystem::remove_all(Work);
  return Rc;
}
