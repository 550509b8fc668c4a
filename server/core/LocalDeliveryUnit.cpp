#include "server/core/LocalDeliveryUnit.h"

// Placeholder bodies: the delivery routines land with their own change.
namespace qz {

bool DeliverMessage(TSMTPConnection&, bool, bool, const std::string&, bool) { return false; }
bool DeliverToUnknownRecipient(TSMTPConnection&, const TShortString&, const TShortString&) { return false; }
bool DeliverToAddressList(TSMTPConnection&, const TShortString&, const TShortString&, bool) { return false; }
bool DeliverToFolder(TSMTPConnection&, const TShortString&, TAccountRecord&, bool, const TShortString&, int32_t,
                     bool) {
  return false;
}
bool DeliverToAccountFolder(TSMTPConnection&, const TShortString&, const TShortString&) { return false; }
bool CopyFileToFolder(const TShortString&, const TShortString&, TShortString&, bool, const std::string&, bool) {
  return false;
}
void ArchiveMessageCopy(const TShortString&, const TShortString&, bool, const std::string&) {}
void CopyMessageTo(TSMTPConnection*, TSMTPConnection&, const TShortString&, uint8_t) {}
bool CheckSizeLimit(TAccountRecord&, int64_t, const TShortString&, TDomainConfig*, bool) { return true; }
bool PrepareAccountDelivery(TSMTPConnection&, TAccountRecord&, const TShortString&) { return false; }
bool CopyToImapFile(const TShortString&, TSMTPConnection&) { return false; }
bool IsArchivedAccount(const TShortString&) { return false; }
void SetArchivedAccounts(const std::string&) {}
void InitLocalDeliveryUnit() {}
void DoneLocalDeliveryUnit() {}

}  // namespace qz
