// The server's account database library "db.dll", bound at run time. The
// library lies outside the system: this unit finds and loads it, resolves
// its exports by name and offers them to the server side, which owns their
// arguments and results. Missing is its normal state.
//
// LoadDBLibrary tries, in order, the server's base folder + "db.dll", the base
// folder + "lib/db.dll", and "db.dll" by the library search order (the
// program's folder, the system folder, the current folder; see DynLib.h). The
// base folder is the text the library's own DBLoadConfig fills in, so it is
// empty before the first successful load. A failed load is reported through
// the LogAPIError slot and not remembered: the next call tries again. Once
// loaded, the library stays bound for the process.
//
// An export the library lacks stays unresolved; CallDBExport fails such a
// call instead of calling it. All routines are safe to call from several
// threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

namespace qz {

// Every export, in the order the binding resolves them.
#define QZ_DB_EXPORTS(X) \
  X(DBGetErrorString) \
  X(DBCheckConnection) \
  X(DBDoneConnection) \
  X(DBSetConnection) \
  X(DBGetConnection) \
  X(DBCreateTables) \
  X(DBDropTables) \
  X(DBSaveUsers) \
  X(DBDeleteUsers) \
  X(DBGetLocalUser) \
  X(DBAuthenticateUser) \
  X(DBAuthenticateNext) \
  X(DBAuthenticateDone) \
  X(DBFindUserString) \
  X(DBGetTotalUsers) \
  X(DBGetUsers) \
  X(DBGetUsersReal) \
  X(DBGetUsersIndex) \
  X(DBInitUsers) \
  X(DBNextUser) \
  X(DBDoneUsers) \
  X(DBCheckNewAlias) \
  X(DBCheckForMailbox) \
  X(DBMigrateDatabase) \
  X(DBGetDomain) \
  X(DBSetDomain) \
  X(DBGetDomains) \
  X(DBGetDomainCount) \
  X(DBAddDomain) \
  X(DBRenameDomain) \
  X(DBDeleteDomain) \
  X(DBSetDomainIP) \
  X(DBMakeDomainPrimary) \
  X(DBEmailFile) \
  X(DBRemoveEmailList) \
  X(DBDoLog) \
  X(DBCreateLogTables) \
  X(DBDropLogTables) \
  X(DBLoadConfig) \
  X(DBGLDeleteOld) \
  X(DBGLGet) \
  X(DBGLSet) \
  X(DBConvertStorage) \
  X(DBSenderChallenge) \
  X(DBAddSenderChallenge) \
  X(DBSetSenderChallenge) \
  X(DBGetChallengeOlderFolders) \
  X(DBDeleteChallengeFolder) \
  X(DBChallengeCreateTables) \
  X(DBChallengeDropTables) \
  X(DBChallengeGetList) \
  X(DBFreeList) \
  X(DBChallengeDeleteEmail) \
  X(DBUpdateDB) \
  X(DBGetChallengeFolder) \
  X(DBGLGetList) \
  X(DBChallengeUpdateUser) \
  X(DBChallengeDeleteDomain) \
  X(DBChallengeRenameDomain) \
  X(DBProcessQuery)

enum class TDBExport : int32_t {
#define QZ_DB_EXPORT_ENUM(Name) Name,
  QZ_DB_EXPORTS(QZ_DB_EXPORT_ENUM)
#undef QZ_DB_EXPORT_ENUM
  Count
};

constexpr int32_t kDBExportCount = static_cast<int32_t>(TDBExport::Count);

// The exact export name ("DBProcessQuery").
const char* DBExportName(TDBExport Export);

// Calling forms of the exports the server runtime and the server log call:
// DBSetConnection(settings block, its size): True when the library took it.
using TDBSetConnection = bool (*)(const void* Settings, int32_t SettingsSize);
// DBLoadConfig(buffer, its size): fills the server's base folder as a
// zero-terminated text (with a trailing "/"); True on success.
using TDBLoadConfig = bool (*)(char* BaseFolder, int32_t BaseFolderSize);
// DBDoLog(settings block, size, service, level, instance suffix, account,
// thread id in hexadecimal, 'yyyy-mm-dd hh:nn:ss', first line of the text).
using TDBDoLog = bool (*)(const void* Settings, int32_t SettingsSize, int32_t Service, int32_t Level,
                          const char* Suffix, const char* Account, const char* ThreadId, const char* Time,
                          const char* Text);

// The challenge store. Every call first gets the connection text of the
// store; short strings travel as 256-byte buffers, a length byte and up to
// 255 characters.
// DBSenderChallenge(connection, sender, recipient, status out, folder out,
// recipient again): the number of stored challenges of the pair (0 none,
// below 0 an error); Status and Folder of the first.
using TDBSenderChallenge = int32_t (*)(const char* Connection, const char* Sender, const char* Recipient,
                                       unsigned char* Status, unsigned char* Folder, const char* Recipient2);
// DBAddSenderChallenge(connection, sender, recipient, state, folder, client
// IP, code, subject): True when the challenge was stored.
using TDBAddSenderChallenge = bool (*)(const char* Connection, const char* Sender, const char* Recipient,
                                       const char* State, const char* Folder, const char* ClientIP,
                                       const char* Code, const char* Subject);
// DBGetChallengeFolder(connection, folder, other out, recipient out): True
// when a challenge holds the folder.
using TDBGetChallengeFolder = bool (*)(const char* Connection, const char* Folder, unsigned char* Other,
                                       unsigned char* Recipient);

// The members of database mailing lists. Texts travel zero-terminated.
// DBEmailFile(connection, query, file name, fields): writes the query's rows
// into the file, one member line ("address;flags;fields") per row; Fields,
// nil for none, is the ";"-list of the field names wanted as member fields.
// True when the file was written.
using TDBEmailFile = bool (*)(const char* Connection, const char* Query, const char* FileName, const char* Fields);
// DBRemoveEmailList(connection, query, address): takes Address out of the
// list that the query reads; True when the removal ran.
using TDBRemoveEmailList = bool (*)(const char* Connection, const char* Query, const char* Address);

// True when the library is bound (loading it now when needed).
bool LoadDBLibrary();
// True when the library is bound; never loads.
bool DBLibraryLoaded();
// The address of an export; nullptr when the library is not bound or lacks it.
void* DBExportAddress(TDBExport Export);

// Calls an export through the calling form F. Without the export nothing is
// called: a call with a result gives std::nullopt, a call without one False.
template <typename F, typename... A>
auto CallDBExport(TDBExport Export, A&&... Args) {
  using R = std::invoke_result_t<F, A...>;
  F Entry = reinterpret_cast<F>(DBExportAddress(Export));
  if constexpr (std::is_void_v<R>) {
    if (Entry == nullptr) return false;
    Entry(std::forward<A>(Args)...);
    return true;
  } else {
    if (Entry == nullptr) return std::optional<R>();
    return std::optional<R>(Entry(std::forward<A>(Args)...));
  }
}

// The server's base folder ("" until the library's DBLoadConfig filled it).
std::string DBBaseFolder();
void SetDBBaseFolder(const std::string& Folder);

// Slots that later layers fill at start-up; an empty slot does nothing.
struct TDBLibraryHooks {
  // The server log's API error entry (FunctionName, Arguments, NoQuotes,
  // ErrorCode; 0 = the thread's last error).
  std::function<void(const std::string& FunctionName, const std::string& Arguments, bool NoQuotes,
                     int32_t ErrorCode)>
      LogAPIError;
};
TDBLibraryHooks& DBLibraryHooks();

// Unbinds the library and clears the base folder. Only for process end and
// tests: no export may be in use at the same time.
void DoneDBLibrary();

}  // namespace qz
