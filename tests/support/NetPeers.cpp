/*
 * Runs helper programs as child processes with pipes on their standard streams, and makes the
 * certificates that TLS tests need. PeerProcess owns the child and the pipe ends; it gathers
 * output in a buffer, hands it out line by line and records those lines for failure messages. The
 * Python and openssl peers build on it and read their port from the child's output in the
 * constructor, so a test can connect right afterwards.
 */
#include "support/NetPeers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

namespace qz::test {

namespace {

// Guard against a peer that hangs: no test waits this long when it passes.
constexpr int GuardMs = 20000;

// Binds to port 0 and prints the port the system chose as the first line, which PythonPeer reads.
// Each print is flushed because Python buffers output to a pipe and the reader would wait in vain.
// A TCP mode serves one connection and ends; udp goes on until it is killed.
const char* PeerScript = R"PY(
import hashlib, socket, sys
mode = sys.argv[1]
if mode == 'udp':
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(('127.0.0.1', 0))
    print(s.getsockname()[1], flush=True)
    while True:
        data, addr = s.recvfrom(65536)
        print('datagram', len(data), flush=True)
        s.sendto(data, addr)
v6 = mode.endswith('6')
s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('::1' if v6 else '127.0.0.1', 0))
s.listen(5)
print(s.getsockname()[1], flush=True)
c, a = s.accept()
print('peer', a[0], a[1], flush=True)
def collect():
    h = hashlib.sha256(); n = 0
    while True:
        d = c.recv(65536)
        if not d:
            break
        n += len(d); h.update(d)
    print('got', n, h.hexdigest(), flush=True)
if mode.startswith('echo'):
    while True:
        d = c.recv(65536)
        if not d:
            break
        c.sendall(d)
    print('eof', flush=True)
elif mode == 'silent':
    collect()
elif mode == 'halfclose':
    c.sendall(b'hello')
    c.shutdown(socket.SHUT_WR)
    collect()
c.close()
)PY";

// A failed ASSERT leaves only this function, so the caller goes on with its next command.
void Run(const std::string& Command) {
  CommandResult R = RunCommand(Command + " 2>&1");
  ASSERT_EQ(R.ExitCode, 0) << Command << "\n" << R.Output;
}

}  // namespace

PeerProcess::PeerProcess(const std::vector<std::string>& Argv) {
  int In[2], Out[2];
  // Close-on-exec keeps these ends out of other programs started later, which could hold a pipe
  // open and hide its end of file. The copies dup2 makes in the child lack the flag and survive
  // exec.
  if (::pipe2(In, O_CLOEXEC) != 0 || ::pipe2(Out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  std::vector<char*> Args;
  for (const std::string& A : Argv) Args.push_back(const_cast<char*>(A.c_str()));
  Args.push_back(nullptr);
  // A program that cannot be executed is not noticed here: the child exits with 127 and the next
  // read finds the output closed.
  FPid = ::fork();
  if (FPid == 0) {
    ::dup2(In[0], 0);
    ::dup2(Out[1], 1);
    ::dup2(Out[1], 2);
    ::execvp(Args[0], Args.data());
    ::_exit(127);
  }
  ::close(In[0]);
  ::close(Out[1]);
  FIn = In[1];
  FOut = Out[0];
  if (FPid < 0) ADD_FAILURE() << "fork failed";
}

PeerProcess::~PeerProcess() { Stop(); }

void PeerProcess::Stop() {
  if (FPid > 0) {
    ::kill(FPid, SIGKILL);
    int Status;
    while (::waitpid(FPid, &Status, 0) < 0 && errno == EINTR) {
    }
    // Forgetting the process and, below, the descriptors makes a second Stop harmless, such as the
    // one from the destructor; the numbers may belong to something else by then.
    FPid = -1;
  }
  if (FIn >= 0) ::close(FIn);
  if (FOut >= 0) ::close(FOut);
  FIn = FOut = -1;
}

// Ok tells an empty line from a failure, as both return "". Text without a line end stays in
// FBuffer and is neither returned nor added to FSeen.
std::string PeerProcess::ReadLine(bool* Ok) {
  if (Ok) *Ok = false;
  // One deadline covers the whole call: if half a line arrives after 5000 ms, the next poll waits
  // at most 15000 ms.
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(GuardMs);
  for (;;) {
    size_t Nl = FBuffer.find('\n');
    if (Nl != std::string::npos) {
      std::string Line = FBuffer.substr(0, Nl);
      FBuffer.erase(0, Nl + 1);
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      FSeen += Line + "\n";
      if (Ok) *Ok = true;
      return Line;
    }
    if (FOut < 0) return "";
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    if (Left.count() <= 0) return "";
    pollfd P{FOut, POLLIN, 0};
    if (::poll(&P, 1, static_cast<int>(Left.count())) <= 0) return "";
    char Buf[4096];
    ssize_t N = ::read(FOut, Buf, sizeof(Buf));
    if (N <= 0) return "";
    FBuffer.append(Buf, static_cast<size_t>(N));
  }
}

// Lines passed over are used up and remain only in Seen(). Each line gets a fresh time limit, so a
// talkative peer can make the whole wait longer than GuardMs.
std::string PeerProcess::WaitFor(const std::string& Needle) {
  for (;;) {
    bool Ok;
    std::string Line = ReadLine(&Ok);
    if (!Ok) return "";
    if (Line.find(Needle) != std::string::npos) return Line;
  }
}

void PeerProcess::Write(const std::string& Data) {
  size_t Off = 0;
  while (FIn >= 0 && Off < Data.size()) {
    // A pipe may take only part of the data, so the next round goes on from Off.
    ssize_t N = ::write(FIn, Data.data() + Off, Data.size() - Off);
    if (N <= 0) break;
    Off += static_cast<size_t>(N);
  }
}

void PeerProcess::CloseInput() {
  // The child sees the end of its input while its output can still be read.
  if (FIn >= 0) ::close(FIn);
  FIn = -1;
}

PythonPeer::PythonPeer(const std::string& Mode)
    : PeerProcess({Python3(), "-c", PeerScript, Mode}) {
  bool Ok;
  std::string Line = ReadLine(&Ok);
  EXPECT_TRUE(Ok) << "python peer did not start: " << Seen();
  FPort = static_cast<uint16_t>(std::atoi(Line.c_str()));
}

TestPKI::TestPKI() {
  const std::string D = FDir.Path() + "/";
  const std::string Key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 ";
  auto Ca = [&](const std::string& Name, const std::string& Cn) {
    Run("openssl req -x509" + Key + "-keyout " + D + Name + ".key -out " + D + Name + ".pem -subj '/CN=" + Cn +
        "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  };
  // Signs with ca.key, so the "ca" pair must exist before the first call.
  auto Leaf = [&](const std::string& Name, const std::string& Cn, const std::string& San) {
    Run("openssl req -x509" + Key + "-CA " + D + "ca.pem -CAkey " + D + "ca.key -keyout " + D + Name + ".key -out " +
        D + Name + ".pem -subj '/CN=" + Cn + "' -addext subjectAltName=" + San +
        " -addext basicConstraints=CA:FALSE");
    WriteFileBytes(D + Name + "-full.pem", ReadFileBytes(D + Name + ".key") + ReadFileBytes(D + Name + ".pem"));
  };
  Ca("ca", "QZ Test CA");
  // Signs none of the certificates below, so trusting it alone must make their verification fail.
  Ca("otherca", "QZ Other CA");
  Leaf("server", "localhost", "DNS:localhost,IP:127.0.0.1");
  Leaf("wrong", "wrong.example", "DNS:wrong.example");
  Leaf("client", "qz client", "DNS:client.example");
  // The key belongs to another certificate, so loading this file as a pair must fail.
  WriteFileBytes(D + "mismatch-full.pem", ReadFileBytes(D + "client.key") + ReadFileBytes(D + "server.pem"));
}

OpenSSLServer::OpenSSLServer(const TestPKI& PKI, const std::string& CertName, const std::vector<std::string>& Extra)
    : PeerProcess([&] {
        // Port 0 lets the system choose, and -naccept 1 ends the server after one connection.
        std::vector<std::string> A = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1",
                                      "-cert", PKI.Path(CertName + ".pem"), "-key", PKI.Path(CertName + ".key")};
        A.insert(A.end(), Extra.begin(), Extra.end());
        return A;
      }()) {
  std::string Line = WaitFor("ACCEPT");
  size_t Colon = Line.rfind(':');
  EXPECT_NE(Colon, std::string::npos) << "s_server did not start: " << Seen();
  if (Colon != std::string::npos) FPort = static_cast<uint16_t>(std::atoi(Line.c_str() + Colon + 1));
}

// Binds to port 0 and reads back the number chosen. The socket is closed before the return, so
// nothing reserves the port and the caller should use it soon.
uint16_t FreeLoopbackPort() {
  int S = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t L = sizeof(A);
  ::bind(S, reinterpret_cast<sockaddr*>(&A), sizeof(A));
  ::getsockname(S, reinterpret_cast<sockaddr*>(&A), &L);
  ::close(S);
  return ntohs(A.sin_port);
}

}  // namespace qz::test
