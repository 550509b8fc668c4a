// Peers for the network tests: a child process (a Python socket server, an
// OpenSSL s_server or s_client) with its stdin and its joined stdout/stderr
// on pipes, killed and reaped when the object goes; and a TLS test PKI made
// with `openssl req -x509` in a temporary folder.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace qz::test {

class PeerProcess {
 public:
  // Starts Argv[0] (searched in PATH) with Argv. Fails the test when it cannot.
  explicit PeerProcess(const std::vector<std::string>& Argv);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // The next output line (without its line end); "" with Ok False when the
  // peer ended or nothing came within the guard time.
  std::string ReadLine(bool* Ok = nullptr);
  // Reads lines until one contains Needle; that line, or "" when none came.
  std::string WaitFor(const std::string& Needle);
  // Everything read so far (all lines, joined with "\n").
  const std::string& Seen() const { return FSeen; }
  void Write(const std::string& Data);
  void CloseInput();
  // Kills and reaps the child (also done on destruction).
  void Stop();

 private:
  pid_t FPid = -1;
  int FIn = -1;
  int FOut = -1;
  std::string FBuffer;
  std::string FSeen;
};

// The Python socket peer. Modes: "echo" / "echo6" (TCP over 127.0.0.1 / ::1,
// echoes until EOF, then prints "eof"), "silent" (sends nothing, prints
// "got <n> <sha256>" at EOF), "halfclose" (sends "hello", shuts its sending
// side, then as "silent"), "udp" (echoes datagrams). It prints its port first,
// then "peer <address> <port>" on accepting.
class PythonPeer : public PeerProcess {
 public:
  explicit PythonPeer(const std::string& Mode);
  uint16_t Port() const { return FPort; }

 private:
  uint16_t FPort = 0;
};

// A CA, a second unrelated CA, server certificates for "localhost" (with IP
// 127.0.0.1) and for "wrong.example", a client certificate, each with its key
// and a combined key+certificate PEM, and a PEM whose key does not match.
class TestPKI {
 public:
  TestPKI();
  std::string Path(const std::string& Name) const { return FDir.File(Name); }
  const std::string& Folder() const { return FDir.Path(); }

 private:
  TempDir FDir;
};

// `openssl s_server` on 127.0.0.1 with an ephemeral port (extra arguments appended).
class OpenSSLServer : public PeerProcess {
 public:
  OpenSSLServer(const TestPKI& PKI, const std::string& CertName, const std::vector<std::string>& Extra = {});
  uint16_t Port() const { return FPort; }

 private:
  uint16_t FPort = 0;
};

// A free ephemeral TCP port on 127.0.0.1 (bound and released again).
uint16_t FreeLoopbackPort();

}  // namespace qz::test
