/*
 * Tests TLS contexts and sockets against real OpenSSL peers: s_server for the client side and
 * s_client for the accepting side. The usual path is to create a context, connect a socket, start
 * the session on it and then exchange text that both ends must see. Other tests take the library
 * away, vary certificates and CA sources, or check the key cache and lock table. Contexts made
 * through the fixture are freed after each test, before the units are shut down, while the
 * certificates are shared by a whole suite.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/NetPeers.h"
#include "base/SSLUnit.h"
#include "base/SSLUseUnit.h"
#include "base/SocketsUnit.h"
#include "platform/dynlib/DynLib.h"

namespace qz {
namespace {

using test::OpenSSLServer;
using test::PeerProcess;
using test::TestPKI;
namespace ws = platform;

class TLSTest : public ::testing::Test {
 protected:
  // The certificates are made once per suite. TLSVerifyTest inherits these functions and gets a
  // set of its own, which is why the pointer is cleared after the delete.
  static void SetUpTestSuite() { PKI = new TestPKI; }
  static void TearDownTestSuite() {
    delete PKI;
    PKI = nullptr;
  }
  void SetUp() override { InitSocketsUnit(); }
  void TearDown() override {
    // Contexts go first, while the library is still loaded; the units follow in the order user
    // before provider.
    for (TSSLContext C : Contexts) SSL_CTX_free(C);
    DoneSSLUseUnit();
    DoneSSLUnit();
    DoneSocketsUnit();
  }
  // A client context that the fixture frees; nil when creation failed.
  TSSLContext Context(const std::string& CertFile = "", bool Verify = false, const std::string& CAFile = "",
                      const std::string& CAPath = "", bool Server = false) {
    TSSLContext C = nullptr;
    // Only a context that was really created is kept for freeing, so C stays as CreateSSLContext
    // left it when creation fails.
    if (CreateSSLContext(2, C, CertFile, Verify, CAFile, CAPath, Server)) Contexts.push_back(C);
    return C;
  }
  std::string P(const std::string& Name) { return PKI->Path(Name); }

  static TestPKI* PKI;
  std::vector<TSSLContext> Contexts;
};
TestPKI* TLSTest::PKI = nullptr;

// Reads until Text holds Want or a read gives nothing more.
std::string ReadUntil(TCustomWinSocket& S, const std::string& Want) {
  // All is searched as a whole after each read, so a wanted text split between two reads is still
  // found. An empty Part ends the loop, otherwise a read that brings nothing could repeat forever.
  std::string All, Part;
  while (All.find(Want) == std::string::npos && S.ReadAvailable(Part) && !Part.empty()) All += Part;
  return All;
}

TEST_F(TLSTest, LoadOpenSSLOnceAndMethodCodes) {
  EXPECT_TRUE(LoadOpenSSL());
  EXPECT_TRUE(SSLEntriesOK);
  EXPECT_TRUE(LoadOpenSSL());
  // Codes 0 to 3 all lead to the same kind of context; higher codes are refused.
  for (uint8_t Method : {0, 1, 2, 3}) {
    SCOPED_TRACE(int(Method));
    TSSLContext C = nullptr;
    ASSERT_TRUE(CreateSSLContext(Method, C, "", false, "", "", false));
    // The version-flexible method with the library's default minimum.
    EXPECT_EQ(SSL_CTX_get_min_proto_version(C), 0);
    EXPECT_EQ(SSL_CTX_get_session_cache_mode(C), SSL_SESS_CACHE_OFF);
    EXPECT_EQ(SSL_CTX_get_verify_mode(C), SSL_VERIFY_NONE);
    SSL_CTX_free(C);
  }
  for (uint8_t Method : {4, 9, 255}) {
    // Starting from a pointer that is not null shows that a refused call clears the output and
    // does not merely leave it.
    TSSLContext C = reinterpret_cast<TSSLContext>(0x1);
    EXPECT_FALSE(CreateSSLContext(Method, C, "", false, "", "", false));
    EXPECT_EQ(C, nullptr);
  }
  EXPECT_TRUE(TLSInitialized);
  // The table has one slot more than OpenSSL asks for.
  EXPECT_EQ(TLSLockCount(), CRYPTO_num_locks() + 1);

  BIO* Mem = BIO_new(BIO_s_mem());
  ASSERT_EQ(BIO_puts(Mem, "some bytes"), 10);
  EXPECT_EQ(BIO_ctrl_pending(Mem), 10u);
  BIOReset(Mem);
  EXPECT_EQ(BIO_ctrl_pending(Mem), 0u);
  BIO_free(Mem);
}

TEST_F(TLSTest, MissingLibraryMakesNoContext) {
  for (const char* Name : {"libssl32.dll", "libeay32.dll"}) {
    SCOPED_TRACE(Name);
    // Both units are shut down first, because a library that is already loaded would be used again
    // without another look for the file.
    DoneSSLUseUnit();
    DoneSSLUnit();
    platform::SetLibraryMissing(Name, true);
    TSSLContext C = reinterpret_cast<TSSLContext>(0x1);
    EXPECT_FALSE(CreateSSLContext(2, C, "", false, "", "", false));
    EXPECT_EQ(C, nullptr);
    EXPECT_FALSE(LoadOpenSSL());
    EXPECT_FALSE(TLSInitialized);
    TCustomWinSocket S;
    // StartSSL has to cope with a null context, since callers may pass on the result of a failed
    // creation.
    EXPECT_EQ(S.StartSSL(C), 0) << "no context: the socket gets no session";
    EXPECT_EQ(S.SSL, nullptr);
    platform::SetLibraryMissing(Name, false);
    EXPECT_NE(Context(), nullptr) << "the next attempt loads again";
  }
}

// A library without the entry points the system needs counts as missing.
TEST_F(TLSTest, LibraryWithoutTheEntryPoints) {
  DoneSSLUseUnit();
  DoneSSLUnit();
  // Remembers the present mapping, so it can be put back for the tests that follow.
  const std::string Real = platform::MappedLibraryName("libssl32.dll");
  // zlib is a genuine library that can be loaded but exports no TLS functions. The load thus gets
  // past opening the file and fails at looking up the entries.
  platform::MapLibraryName("libssl32.dll", "libz.so.1");
  EXPECT_FALSE(LoadOpenSSL());
  EXPECT_FALSE(SSLEntriesOK);
  TSSLContext C = nullptr;
  EXPECT_FALSE(CreateSSLContext(1, C, "", false, "", "", false));
  // Clears the state of the failed attempt before the right library is mapped again.
  FreeOpenSSL();
  platform::MapLibraryName("libssl32.dll", Real == "libssl32.dll" ? "" : Real);
  EXPECT_TRUE(LoadOpenSSL());
  EXPECT_TRUE(SSLEntriesOK);
}

TEST_F(TLSTest, CertificateFiles) {
  EXPECT_NE(Context(P("client-full.pem")), nullptr);
  // Creation fails early for a bad certificate or key, so the error does not wait for a handshake.
  EXPECT_EQ(Context(P("mismatch-full.pem")), nullptr) << "a key that does not match its certificate";
  EXPECT_EQ(Context(P("client.pem")), nullptr) << "a certificate without its key";
  EXPECT_EQ(Context(P("no-such-file.pem")), nullptr);
  // Verify with neither CA file nor folder configures no verification.
  TSSLContext C = Context("", true, "", "");
  ASSERT_NE(C, nullptr);
  EXPECT_EQ(SSL_CTX_get_verify_mode(C), SSL_VERIFY_NONE);
  C = Context("", true, P("ca.pem"), "");
  ASSERT_NE(C, nullptr);
  // The second flag matters on a server, where it refuses a client that sends no certificate; a
  // client ignores it.
  EXPECT_EQ(SSL_CTX_get_verify_mode(C), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
  // The list belongs to the context and must not be freed here.
  STACK_OF(X509_NAME)* Names = SSL_CTX_get_client_CA_list(C);
  ASSERT_NE(Names, nullptr);
  EXPECT_EQ(sk_X509_NAME_num(Names), 1);
}

TEST_F(TLSTest, ClientHandshakeReadsAndWritesAgainstSServer) {
  OpenSSLServer Server(*PKI, "server");
  TSSLContext C = Context();
  ASSERT_NE(C, nullptr);
  TCustomWinSocket S;
  S.Timeout = 10000;
  // The two calls report success differently: Connect returns 0, while StartSSL returns a positive
  // number.
  ASSERT_EQ(S.Connect("localhost", "", Server.Port()), 0);
  ASSERT_GT(S.StartSSL(C), 0);
  ASSERT_NE(S.SSL, nullptr);
  const std::string Hello = "hello from the client\n";
  ASSERT_TRUE(S.SendAll(Hello.data(), static_cast<int32_t>(Hello.size())));
  EXPECT_NE(Server.WaitFor("hello from the client"), "");
  Server.Write("answer from s_server\n");
  std::string Got = ReadUntil(S, "\n");
  EXPECT_EQ(Got, "answer from s_server\n");

  // A larger answer arrives in several records; all of it is read.
  std::string Big(100000, 'z');
  // A TLS record carries at most 16384 bytes of data, so these 100001 bytes need at least seven.
  Server.Write(Big + "\n");
  Got = ReadUntil(S, "\n");
  EXPECT_EQ(Got, Big + "\n");
  S.Close();
  // Close ends the session as well as the connection; a stale pointer here could be used after it
  // was freed.
  EXPECT_EQ(S.SSL, nullptr);
  EXPECT_FALSE(S.Connected);
}

// Bytes the library already decrypted are read even though the raw socket
// has nothing waiting any more.
TEST_F(TLSTest, ReadAvailableTakesWhatTheLibraryHolds) {
  OpenSSLServer Server(*PKI, "server");
  TSSLContext C = Context();
  TCustomWinSocket S;
  S.Timeout = 10000;
  ASSERT_EQ(S.Connect("", "127.0.0.1", Server.Port()), 0);
  ASSERT_GT(S.StartSSL(C), 0);
  Server.Write("0123456789abcdef\n");
  char B[4];
  // The server's line is 17 bytes in one record. Taking 4 leaves 13 decrypted bytes inside the
  // library, where the socket layer cannot see them.
  ASSERT_EQ(S.Receive(B, 4), 4);
  EXPECT_EQ(std::string(B, 4), "0123");
  ASSERT_GT(TLSPending(S.SSL), 0);
  // The 99 makes sure that the zero checked below was written by the call.
  uint32_t Raw = 99;
  ASSERT_EQ(ws::ioctlsocket(S.Handle, ws::WS_FIONREAD, &Raw), 0);
  EXPECT_EQ(Raw, 0u);
  std::string Text;
  // Waiting for the raw socket first would time out here, so the library's own buffer has to be
  // asked before any wait.
  ASSERT_TRUE(S.ReadAvailable(Text));
  EXPECT_EQ(Text, "456789abcdef\n");
}

// After the handshake the server sends session tickets, which hold no data:
// ReadAvailable must still time out rather than report a closed peer.
TEST_F(TLSTest, ReadAvailableTimesOutOverTLS) {
  OpenSSLServer Server(*PKI, "server");
  TSSLContext C = Context();
  TCustomWinSocket S;
  // Timeouts are in milliseconds. This one is short because the test has to sit it out.
  S.Timeout = 300;
  ASSERT_EQ(S.Connect("", "127.0.0.1", Server.Port()), 0);
  ASSERT_GT(S.StartSSL(C), 0);
  std::string Text = "x";
  auto Start = std::chrono::steady_clock::now();
  EXPECT_FALSE(S.ReadAvailable(Text));
  // Ten milliseconds of slack allow for timer rounding. A much shorter wait would mean the tickets
  // were taken for data or for a closed connection.
  EXPECT_GE(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(290));
  // The earlier "x" must be gone: a failed read empties the text.
  EXPECT_EQ(Text, "");
  Server.Write("late\n");
  S.Timeout = 10000;
  // A timeout does not end the session; later data still arrives through it.
  EXPECT_EQ(ReadUntil(S, "\n"), "late\n");
}

// When the peer goes away, reads and writes report 0 bytes (never 1).
TEST_F(TLSTest, FailedReadAndWriteReportZero) {
  OpenSSLServer Server(*PKI, "server");
  TSSLContext C = Context();
  TCustomWinSocket S;
  S.Timeout = 10000;
  ASSERT_EQ(S.Connect("", "127.0.0.1", Server.Port()), 0);
  ASSERT_GT(S.StartSSL(C), 0);
  Server.Stop();
  char B[16];
  EXPECT_EQ(TLSRead(S.SSL, B, sizeof(B)), 0);
  std::string Data(200000, 'w');
  int32_t Moved = 1;
  // The first sends may still succeed, because the system can buffer data before it learns that
  // the peer is gone. The loop repeats until one fails, at most 20 times, and Moved starts at 1 so
  // that it is entered.
  for (int I = 0; I < 20 && Moved > 0; ++I) Moved = S.Send(Data.data(), static_cast<int32_t>(Data.size()));
  EXPECT_EQ(Moved, 0);
  // A null session gives 0 as well, so callers need no check of their own after a session failed
  // to start.
  EXPECT_EQ(TLSRead(nullptr, B, 4), 0);
  EXPECT_EQ(TLSWrite(nullptr, B, 4), 0);
  EXPECT_EQ(TLSConnect(nullptr), 0);
  FreeTLSSession(nullptr);
}

struct VerifyCase {
  const char* Name;
  const char* ServerCert;
  const char* CAFile;
  const char* Host;  // connect by name, or by IP when it starts with a digit
  bool Succeeds;
};

// GoogleTest finds this function by the argument's type and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const VerifyCase& V, std::ostream* Os) { *Os << V.Name; }

class TLSVerifyTest : public TLSTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(TLSVerifyTest, PeerVerification) {
  const VerifyCase& V = GetParam();
  OpenSSLServer Server(*PKI, V.ServerCert);
  TSSLContext C = Context("", true, P(V.CAFile), "");
  ASSERT_NE(C, nullptr);
  TCustomWinSocket S;
  S.Timeout = 10000;
  // The choice decides which argument of Connect is filled, so the certificate is checked against
  // a host name in one case and against an address in the other.
  bool ByIP = V.Host[0] >= '0' && V.Host[0] <= '9';
  ASSERT_EQ(S.Connect(ByIP ? "" : V.Host, ByIP ? V.Host : "", Server.Port()), 0);
  int32_t R = S.StartSSL(C);
  if (V.Succeeds) {
    EXPECT_GT(R, 0);
    EXPECT_EQ(SSL_get_verify_result(S.SSL), X509_V_OK);
  } else {
    // A refused certificate gives 0, not a negative number.
    EXPECT_EQ(R, 0);
  }
}

// The two failing rows each change one thing from the first passing row: the CA file, or the
// server's certificate. The names become part of the test names, so they must be unique and
// contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TLSVerifyTest,
    ::testing::Values(VerifyCase{"RightCAAndName", "server", "ca.pem", "localhost", true},
                      VerifyCase{"RightCAAndIP", "server", "ca.pem", "127.0.0.1", true},
                      VerifyCase{"WrongCA", "server", "otherca.pem", "localhost", false},
                      VerifyCase{"WrongHostName", "wrong", "ca.pem", "localhost", false}),
    [](const ::testing::TestParamInfo<VerifyCase>& I) { return std::string(I.param.Name); });

TEST_F(TLSTest, CAFolderAndTemporaryBundleRemoved) {
  test::TempDir Folder;
  std::filesystem::copy_file(P("ca.pem"), Folder.File("ca.pem"));
  std::filesystem::copy_file(P("otherca.pem"), Folder.File("other.crt"));
  // A subfolder among the certificates must not disturb the reading of the folder.
  std::filesystem::create_directory(Folder.File("sub"));
  // OpenSSL finds a CA in a folder by a file name made from the hash of its subject. rehash
  // creates those links; without them the handshake at the end could not find the issuer.
  test::CommandResult R = test::RunCommand("openssl rehash " + test::ShellQuote(Folder.Path()) + " 2>&1");
  ASSERT_EQ(R.ExitCode, 0) << R.Output;

  test::TempDir Junk;
  test::WriteFileBytes(Junk.File("junk.txt"), "not a certificate\n");
  // The bundle goes into the temporary folder of a fresh stand-in root.
  test::TempDir Root;
  const char* Old = std::getenv("QZ_ROOT");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  std::string Saved = Old ? Old : "";
  setenv("QZ_ROOT", Root.Path().c_str(), 1);
  TSSLContext C = Context("", true, "", Folder.Path());
  TSSLContext Failing = Context("", true, P("no-such-ca.pem"), Folder.File("missing"));
  TSSLContext Unreadable = Context("", true, P("no-such-ca.pem"), Junk.Path());
  // The environment is restored before the first check on the contexts, as a failing ASSERT leaves
  // the test and would pass the temporary root on to later ones.
  if (Old)
    setenv("QZ_ROOT", Saved.c_str(), 1);
  else
    unsetenv("QZ_ROOT");
  ASSERT_NE(C, nullptr);
  EXPECT_NE(Failing, nullptr) << "a CA folder that does not exist is ignored";
  ASSERT_NE(Unreadable, nullptr) << "an unreadable CA list shows only at handshake time";
  EXPECT_EQ(SSL_CTX_get_client_CA_list(Unreadable), nullptr);
  // The folder has to exist: an empty but present Temp shows that it was used and then tidied, not
  // that nothing happened.
  ASSERT_TRUE(std::filesystem::is_directory(Root.File("Temp")));
  EXPECT_TRUE(std::filesystem::is_empty(Root.File("Temp"))) << "the temporary CA bundle is removed, also when it failed";
  // The folder's CA names (and the hashed links to them) went into the list.
  STACK_OF(X509_NAME)* Names = SSL_CTX_get_client_CA_list(C);
  ASSERT_NE(Names, nullptr);
  EXPECT_GE(sk_X509_NAME_num(Names), 2);

  OpenSSLServer Server(*PKI, "server");
  TCustomWinSocket S;
  S.Timeout = 10000;
  ASSERT_EQ(S.Connect("localhost", "", Server.Port()), 0);
  EXPECT_GT(S.StartSSL(C), 0) << "verified through the hashed CA folder";
}

TEST_F(TLSTest, ClientCertificatePresented) {
  // -Verify makes s_server demand a client certificate, and -verify_return_error turns a failed
  // check into a failed handshake instead of a printed warning.
  OpenSSLServer Server(*PKI, "server", {"-Verify", "1", "-CAfile", P("ca.pem"), "-verify_return_error"});
  TSSLContext C = Context(P("client-full.pem"), true, P("ca.pem"), "");
  ASSERT_NE(C, nullptr);
  TCustomWinSocket S;
  S.Timeout = 10000;
  ASSERT_EQ(S.Connect("localhost", "", Server.Port()), 0);
  ASSERT_GT(S.StartSSL(C), 0);
  ASSERT_TRUE(S.SendAll("with cert\n", 10));
  EXPECT_NE(Server.WaitFor("with cert"), "");
  // s_server prints the subject of the certificate it received, which proves that it was the
  // client's own.
  EXPECT_NE(Server.Seen().find("CN = qz client"), std::string::npos) << Server.Seen();
}

TEST_F(TLSTest, ServerRefusesClientWithoutCertificate) {
  OpenSSLServer Server(*PKI, "server", {"-Verify", "1", "-CAfile", P("ca.pem"), "-verify_return_error"});
  TSSLContext C = Context();
  TCustomWinSocket S;
  S.Timeout = 10000;
  ASSERT_EQ(S.Connect("localhost", "", Server.Port()), 0);
  // Under TLS 1.3 the client finishes its handshake before the server judges
  // the certificate; the refusal arrives as an alert on the first read.
  int32_t R = S.StartSSL(C);
  if (R > 0) {
    // The result is not checked, because the refusal may already have closed the connection.
    S.SendAll("x\n", 2);
    std::string Text = "x";
    S.ReadAvailable(Text);
    EXPECT_EQ(Text, "");
  }
  // Whichever way the client learned of it, the server's own message confirms the reason for the
  // refusal.
  EXPECT_NE(Server.WaitFor("peer did not return a certificate"), "");
}

// Our accepting side against `openssl s_client`.
TEST_F(TLSTest, ServerSideAgainstSClient) {
  ws::TSocket L = ws::socket(ws::WS_AF_INET, ws::WS_SOCK_STREAM, 0);
  ws::TSockAddr A{};
  A.In.sin_family = ws::WS_AF_INET;
  A.In.sin_addr = ws::inet_addr("127.0.0.1");
  // The port in the zeroed address is 0, so the system picks a free one and parallel runs do not
  // collide; 16 is the size of an IPv4 address structure.
  ASSERT_EQ(ws::bind(L, &A, 16), 0);
  ASSERT_EQ(ws::listen(L, 1), 0);
  int32_t Len = sizeof(A);
  ws::getsockname(L, &A, &Len);
  // The port is stored in network byte order. Swapping its bytes gives the number to print: 0x5111
  // read on a little-endian machine becomes 0x1151, port 4433.
  uint16_t Port = static_cast<uint16_t>((A.In.sin_port >> 8) | (A.In.sin_port << 8));

  TSSLContext C = Context(P("server-full.pem"), false, "", "", true);
  ASSERT_NE(C, nullptr);
  // The client starts only after listen, so its connection waits in the queue until Accept takes
  // it. It checks our certificate against the CA and the name localhost.
  PeerProcess Client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(Port), "-CAfile",
                      P("ca.pem"), "-verify_return_error", "-verify_hostname", "localhost", "-quiet"});
  TCustomWinSocket Listener;
  ws::TSocket H = Listener.Accept(L);
  ASSERT_NE(H, ws::INVALID_SOCKET);
  // The accepted handle is passed to a second socket object, which runs the session.
  TCustomWinSocket S(H);
  S.Timeout = 10000;
  ASSERT_GT(S.AcceptSSL(C), 0);
  ASSERT_TRUE(S.SendAll("from our server\n", 16));
  EXPECT_NE(Client.WaitFor("from our server"), "");
  Client.Write("from s_client\n");
  EXPECT_EQ(ReadUntil(S, "\n"), "from s_client\n");
  // The listening socket was opened directly and belongs to no object, so it is closed by hand.
  ws::closesocket(L);
}

TEST_F(TLSTest, TemporaryRSAKeysAreCachedPerSlot) {
  EVP_PKEY* A = TmpRSACallback(nullptr, 0, 512);
  ASSERT_NE(A, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(A), 512);
  // The second argument has no part in the choice of key; the same length gives the same pointer.
  EXPECT_EQ(TmpRSACallback(nullptr, 1, 512), A);
  EVP_PKEY* Other = TmpRSACallback(nullptr, 0, 768);
  ASSERT_NE(Other, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(Other), 768);
  // The order of the calls matters: 768 came first and filled the slot, so a request for 4096 bits
  // gets the 768-bit key.
  EXPECT_EQ(TmpRSACallback(nullptr, 0, 4096), Other) << "every other length shares the first key of its slot";
  EXPECT_NE(TmpRSACallback(nullptr, 0, 1024), A);
}

TEST_F(TLSTest, LockSlots) {
  // Creating a context loads the library and sets up the lock table that the calls below use.
  ASSERT_NE(Context(), nullptr);
  ASSERT_GE(TLSLockCount(), 2);
  // The locks are recursive and can be entered and left from one thread.
  TLSLockingCallback(CRYPTO_LOCK, 1, __FILE__, __LINE__);
  // Entering the same slot twice from one thread would hang if the lock were not recursive.
  TLSLockingCallback(CRYPTO_LOCK, 1, __FILE__, __LINE__);
  // A mode without the CRYPTO_LOCK bit leaves the lock; two leaves balance the two entries.
  TLSLockingCallback(0, 1, __FILE__, __LINE__);
  TLSLockingCallback(0, 1, __FILE__, __LINE__);
  TLSLockingCallback(CRYPTO_LOCK, 99, __FILE__, __LINE__);  // out of range: ignored
  EXPECT_NE(TLSThreadIdCallback(), 0ul);
  // TearDown calls this again, so shutting down twice has to work.
  DoneSSLUseUnit();
  EXPECT_EQ(TLSLockCount(), 0);
  EXPECT_FALSE(TLSInitialized);
}

}  // namespace
}  // namespace qz
