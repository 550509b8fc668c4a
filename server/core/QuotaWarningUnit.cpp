/*
 * Composes a short plain-text notice in memory, writes it to a claimed temporary file and passes
 * that file to delivery on a connection record local to the call. The file must be completely
 * written before SendToRecipients runs, and a failure before that ends the call without sending.
 * The Init and Done routines set and clear the hook slot.
 */
#include "server/core/QuotaWarningUnit.h"

#include <fstream>

#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/SystemUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/DomainUnit.h"
#include "server/core/HandOffUnit.h"
#include "server/core/MessageHeaderUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {
namespace {

bool WriteFile(const std::string& FileName, const std::string& Text) {
  std::ofstream Out(FileName, std::ios::binary | std::ios::trunc);
  if (!Out) return false;
  Out << Text;
  // Closing comes before the test because buffered bytes may reach the disk only now; a failure
  // here still turns the result to False.
  Out.close();
  return static_cast<bool>(Out);
}

}  // namespace

void SendQuotaWarning(TSMTPConnection* Conn, const TShortString& Address, bool Mailbox) {
  TSMTPConnection Reply;
  if (Conn != nullptr)
    DeriveConnection(*Conn, Reply, TDerivedKind::Notice);
  else
    NewSessionID(Reply.SessionID);
  // By SMTP convention mail from the null sender is not bounced, so an undeliverable notice starts
  // no further notice.
  Reply.MailFrom = "<>";
  ClaimDeliveryTempFile(Reply.FileName);
  if (Reply.FileName.empty()) return;

  std::string Text;
  WriteMessageHeaders(Text, PostmasterAddress(), Address,
                      Mailbox ? "Warning: mailbox close to quota" : "Warning: domain close to quota", nullptr, false,
                      false, true);
  Text += "\r\n";
  Text += Mailbox ? "Your mailbox is close to its quota. Please, empty your mailbox or you will not be able to "
                    "receive new messages."
                  : "Your domain is close to its quota. Please, empty some mailboxes or this domain will not be "
                    "able to receive new messages.";
  Text += "\r\n";
  // The first failure may just mean the folder is missing: it is created and the write tried once
  // more before giving up.
  if (!WriteFile(Reply.FileName, Text)) {
    const size_t Slash = Reply.FileName.find_last_of('/');
    if (Slash != std::string::npos) ForceDirs(Reply.FileName.substr(0, Slash + 1), false);
    if (!WriteFile(Reply.FileName, Text)) {
      DeliveryFileWritten(Reply.FileName, false, "the quota warning");
      return;
    }
  }
  SendToRecipients(Reply, Address, true, false);
  ResetConnection(Reply, false);
}

void InitQuotaWarningUnit() { CoreServiceHooks().SendQuotaWarning = SendQuotaWarning; }

void DoneQuotaWarningUnit() { CoreServiceHooks().SendQuotaWarning = nullptr; }

}  // namespace qz
