/*
 * Creates TLS contexts and runs the handshakes, reads and writes of their sessions. The first
 * CreateSSLContext loads the library and sets up the lock slots; each session then comes from a
 * context and ends in FreeTLSSession. Handshakes, reads and writes go through RunTLSCall, which
 * turns every result that is not positive into 0 plus an error code, and the wrappers decide how
 * much of that code the caller sees. The temporary keys form a separate cache under its own mutex.
 */
#include "base/SSLUseUnit.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "base/FileUnit.h"
#include "base/SSLUnit.h"
#include "base/SocketsUnit.h"
#include "base/SystemUnit.h"
#include "base/TimeOut.h"

namespace qz {

bool TLSInitialized = false;

namespace {

// Every library call of a session wrapper runs under a deadline this far ahead.
constexpr uint32_t TLSCallDeadline = 300000;

// The mutexes are held by pointer because a mutex cannot be moved when the vector grows.
std::vector<std::unique_ptr<std::recursive_mutex>> TLSLocks;

std::mutex KeyCacheLock;
std::array<EVP_PKEY*, 4> TmpKeys{};  // 512, 1024, 2048, any other length

// The loop includes N, so there is one slot more than the library reports. With OpenSSL 3, where
// CRYPTO_num_locks() is the constant 1, that makes two. OpenSSL 3 does its own locking and its
// macros for setting these callbacks do nothing.
void CreateLocks() {
  int N = CRYPTO_num_locks();
  if (N <= 0) return;
  TLSLocks.clear();
  for (int I = 0; I <= N; ++I) TLSLocks.push_back(std::make_unique<std::recursive_mutex>());
  CRYPTO_set_locking_callback(TLSLockingCallback);
  CRYPTO_set_id_callback(TLSThreadIdCallback);
}

// The CA names the context sends to the peer: every file of CAPath, then
// CAFile, gathered in a temporary file that exists only while it is read.
STACK_OF(X509_NAME) * LoadCAList(const std::string& CAFile, const std::string& CAPath) {
  std::error_code Ec;
  if (CAPath.empty() || !std::filesystem::is_directory(CAPath, Ec)) return SSL_load_client_CA_file(CAFile.c_str());
  std::vector<std::string> Files;
  for (const auto& Entry : std::filesystem::directory_iterator(CAPath, Ec)) {
    std::error_code E2;
    if (!Entry.is_directory(E2)) Files.push_back(Entry.path().string());
  }
  // Directory order is unspecified; sorting keeps the order of the names the same from run to run.
  std::sort(Files.begin(), Files.end());
  std::string All;
  for (const std::string& F : Files) {
    std::string Text;
    // The line break keeps the END line of a file without a final newline apart from the BEGIN
    // line of the next.
    if (ReadWholeFile(F, Text)) All += Text + "\r\n";
  }
  std::string CAText;
  ReadWholeFile(CAFile, CAText);
  All += "\r\n" + CAText;

  std::string Folder = GetTempDir(false, true);
  if (Folder.empty()) return nullptr;
  if (Folder.back() != '/') Folder += '/';
  std::string Template = Folder + "XXXXXX$temp.cer";
  std::vector<char> Name(Template.begin(), Template.end());
  Name.push_back('\0');
  // 9 is the length of the suffix "$temp.cer". mkstemps replaces the six X characters before it in
  // place, so it needs this writable, zero-terminated copy.
  int Fd = ::mkstemps(Name.data(), 9);
  if (Fd < 0) return nullptr;
  bool Written = true;
  size_t Off = 0;
  // write may take fewer bytes than offered. If 4096 of 10000 bytes are taken, the next round
  // starts at offset 4096 with 5904 left. After an error the incomplete file is not parsed.
  while (Off < All.size()) {
    ssize_t W = ::write(Fd, All.data() + Off, All.size() - Off);
    if (W <= 0) {
      Written = false;
      break;
    }
    Off += static_cast<size_t>(W);
  }
  ::close(Fd);
  STACK_OF(X509_NAME)* List = Written ? SSL_load_client_CA_file(Name.data()) : nullptr;
  ::unlink(Name.data());
  return List;
}

void SetUpVerification(TSSLContext Context, const std::string& CAFile, const std::string& CAPath) {
  // The context takes ownership of the list, so it is not freed here.
  SSL_CTX_set_client_CA_list(Context, LoadCAList(CAFile, CAPath));
  ERR_clear_error();  // a CA list that could not be read shows at handshake time
  std::error_code Ec;
  bool FileThere = !CAFile.empty() && std::filesystem::is_regular_file(CAFile, Ec);
  // The library needs at least one of the two locations; a null pointer stands for the one not
  // given.
  if (FileThere || !CAPath.empty())
    SSL_CTX_load_verify_locations(Context, FileThere ? CAFile.c_str() : nullptr,
                                  CAPath.empty() ? nullptr : CAPath.c_str());
  ERR_clear_error();
  // Set whether or not the locations could be loaded, so certificates that could not be read lead
  // to failed handshakes and not to unchecked peers. The second flag matters only on the accepting
  // side; a client ignores it.
  SSL_CTX_set_verify(Context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
}

// Runs one library call of a session under its deadline; r above 0 is the
// result, else the library's error code decides.
template <typename Call>
int32_t RunTLSCall(TTLSSession Session, Call&& Fn, int& Error) {
  // Preset so that the early returns below report a failure and not a retry.
  Error = SSL_ERROR_SSL;
  if (Session == nullptr) return 0;
  platform::TDateTime Deadline;
  SetDeadline(TLSCallDeadline, Deadline);
  if (DeadlineReached(Deadline)) return 0;
  // SSL_get_error also looks at this thread's error queue, so an entry left by an earlier call
  // could falsify its answer.
  ERR_clear_error();
  int R = Fn();
  if (R > 0) {
    Error = SSL_ERROR_NONE;
    return R;
  }
  // Must follow the call directly, on the same thread and before the queue is emptied.
  Error = SSL_get_error(Session, R);
  ERR_clear_error();
  return 0;
}

}  // namespace

bool CreateSSLContext(uint8_t Method, TSSLContext& Context, const std::string& CertFile, bool Verify,
                      const std::string& CAFile, const std::string& CAPath, bool Server) {
  Context = nullptr;
  // TLSInitialized is set only after a successful load, so a failed one is tried again by the next
  // call.
  if (!TLSInitialized) {
    if (!LoadOpenSSL()) return false;
    SSL_library_init();
    CreateLocks();
    TLSInitialized = true;
  }
  if (Method > 3) return false;
  TSSLContext Ctx = SSL_CTX_new(Server ? TLS_server_method() : TLS_client_method());
  if (Ctx == nullptr) {
    ERR_clear_error();
    return false;
  }
  SSL_CTX_set_session_cache_mode(Ctx, SSL_SESS_CACHE_OFF);
  if (!CertFile.empty()) {
    // Key and chain come from the same file, and the first step that fails ends the test. Ctx has
    // not been handed out yet, so it is freed here.
    if (SSL_CTX_use_PrivateKey_file(Ctx, CertFile.c_str(), SSL_FILETYPE_PEM) <= 0 ||
        SSL_CTX_use_certificate_chain_file(Ctx, CertFile.c_str()) <= 0 || SSL_CTX_check_private_key(Ctx) <= 0) {
      SSL_CTX_free(Ctx);
      ERR_clear_error();
      return false;
    }
  }
  if (Verify && (!CAFile.empty() || !CAPath.empty())) SetUpVerification(Ctx, CAFile, CAPath);
  // Assigned only once everything has succeeded; after False the caller holds null and has nothing
  // to release.
  Context = Ctx;
  return true;
}

// The session takes its own reference to the context, so the creator may release the context while
// sessions are still open.
TTLSSession NewTLSSession(TSSLContext Context) {
  if (Context == nullptr) return nullptr;
  try {
    return SSL_new(Context);
  } catch (...) {
    return nullptr;
  }
}

// Call this before the handshake, because the name is compared while the peer's certificate is
// being verified.
bool TLSSetVerifyHost(TTLSSession Session, const std::string& Host) {
  if (Session == nullptr) return false;
  if ((SSL_get_verify_mode(Session) & SSL_VERIFY_PEER) == 0 || Host.empty()) return true;
  return SSL_set1_host(Session, Host.c_str()) == 1;
}

// A handshake that stops because a non-blocking socket has no data yet also gives 0; the
// wanted-read code is not passed on.
int32_t TLSConnect(TTLSSession Session) {
  int Error;
  int32_t R = RunTLSCall(Session, [&] { return SSL_connect(Session); }, Error);
  if (R > 0) return R;
  return Error == SSL_ERROR_NONE ? 1 : 0;
}

int32_t TLSAccept(TTLSSession Session) {
  int Error;
  int32_t R = RunTLSCall(Session, [&] { return SSL_accept(Session); }, Error);
  if (R > 0) return R;
  return Error == SSL_ERROR_NONE ? 1 : 0;
}

int32_t TLSWrite(TTLSSession Session, const void* Buf, int32_t Len) {
  if (Len <= 0) return 0;
  int Error;
  return RunTLSCall(Session, [&] { return SSL_write(Session, Buf, Len); }, Error);
}

// May deliver fewer bytes than Len, so a caller that needs a fixed amount must loop.
int32_t TLSRead(TTLSSession Session, void* Buf, int32_t Len) {
  if (Len <= 0) return 0;
  int Error;
  return RunTLSCall(Session, [&] { return SSL_read(Session, Buf, Len); }, Error);
}

int32_t TLSReadAvailable(TTLSSession Session, void* Buf, int32_t Len, bool& Retry) {
  Retry = false;
  if (Len <= 0) return 0;
  int Error;
  int32_t R = RunTLSCall(Session, [&] { return SSL_read(Session, Buf, Len); }, Error);
  if (R > 0) return R;
  // A peer that closes the session properly gives SSL_ERROR_ZERO_RETURN, which leaves Retry false.
  Retry = Error == SSL_ERROR_WANT_READ || Error == SSL_ERROR_WANT_WRITE;
  return 0;
}

int32_t TLSPending(TTLSSession Session) { return Session == nullptr ? 0 : SSL_pending(Session); }

bool TLSWaitReadable(TTLSSession Session, uint32_t Milliseconds) {
  if (Session == nullptr) return false;
  try {
    // With read-ahead the library may hold raw bytes of further records that
    // the socket no longer shows: waiting on the socket then could wait for
    // bytes that have already arrived.
    if (SSL_pending(Session) > 0 || SSL_has_pending(Session) == 1) return true;
    // A readable socket may hold only part of a record, so a TLSReadAvailable after True can still
    // return 0 with Retry set.
    return WaitSocketRead(SSL_get_fd(Session), Milliseconds) > 0;
  } catch (...) {
    return false;
  }
}

void FreeTLSSession(TTLSSession Session) {
  if (Session == nullptr) return;
  try {
    ERR_clear_error();
    // Sends the closing alert without waiting for the peer's answer, so the socket must still be
    // open here. SSL_free does not close a socket attached with SSL_set_fd.
    SSL_shutdown(Session);
    SSL_free(Session);
    ERR_clear_error();
  } catch (...) {
  }
}

EVP_PKEY* TmpRSACallback(TTLSSession /*Session*/, int32_t /*IsExport*/, int32_t KeyLength) {
  try {
    // Lengths other than the three named share slot 3, which keeps the key of whichever was asked
    // for first.
    size_t Slot = KeyLength == 512 ? 0 : KeyLength == 1024 ? 1 : KeyLength == 2048 ? 2 : 3;
    // Held during generation too, so two threads cannot both create a key for one slot. A failed
    // generation leaves the slot null and the next demand tries again.
    std::lock_guard<std::mutex> Guard(KeyCacheLock);
    if (TmpKeys[Slot] == nullptr) {
      TmpKeys[Slot] = EVP_RSA_gen(static_cast<unsigned int>(KeyLength));
      ERR_clear_error();
    }
    return TmpKeys[Slot];
  } catch (...) {
    return nullptr;
  }
}

int32_t TLSLockCount() { return static_cast<int32_t>(TLSLocks.size()); }

void TLSLockingCallback(int32_t Mode, int32_t Index, const char* /*File*/, int32_t /*Line*/) {
  // Indexes outside the slots are ignored, which also covers calls made before the locks exist.
  if (Index < 0 || static_cast<size_t>(Index) >= TLSLocks.size()) return;
  if (Mode & CRYPTO_LOCK)
    TLSLocks[static_cast<size_t>(Index)]->lock();
  else
    TLSLocks[static_cast<size_t>(Index)]->unlock();
}

unsigned long TLSThreadIdCallback() { return static_cast<unsigned long>(::gettid()); }

void DoneSSLUseUnit() {
  if (!TLSLocks.empty()) {
    // The callbacks are withdrawn before the mutexes they use are destroyed. No slot may be held
    // at this point.
    CRYPTO_set_locking_callback(nullptr);
    CRYPTO_set_id_callback(nullptr);
    TLSLocks.clear();
  }
  {
    std::lock_guard<std::mutex> Guard(KeyCacheLock);
    for (EVP_PKEY*& K : TmpKeys) {
      // Freeing null does nothing, so unused slots need no test. K refers to the slot itself, so a
      // later demand generates a new key.
      EVP_PKEY_free(K);
      K = nullptr;
    }
  }
  // The next CreateSSLContext loads the library and builds the locks again.
  TLSInitialized = false;
}

}  // namespace qz
