// Local delivery: a ready message to its recipients (local accounts through
// the account dispatch, unknown local recipients by their domain's rules,
// the rest to the outgoing queue), mailbox stores (plain ".tmp" copies,
// flagged ".imap" copies without dot-stuffing), archive copies, copies to
// folders and addresses, and the size limit of an account.
#pragma once

#include <cstdint>
#include <string>

#include "base/StringUnit.h"
#include "server/core/AccountUnit.h"
#include "server/core/DomainUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {

// Delivers Conn's ready message. DeleteAfter: the message file goes at the
// end; ResetAfter: Conn is reset at the end; Sender: whose statistics count
// the message ('' = MailFrom); NoQueue: never handed to the incoming queue.
bool DeliverMessage(TSMTPConnection& Conn, bool DeleteAfter, bool ResetAfter, const std::string& Sender,
                    bool NoQueue);
// A recipient User@Domain of a local domain without an account.
bool DeliverToUnknownRecipient(TSMTPConnection& Conn, const TShortString& User, const TShortString& Domain);
// Delivery to the ";"-list List (forwards, redirects, copies); Sender, when
// given, is the envelope sender of the remote items. True when every item
// was delivered.
bool DeliverToAddressList(TSMTPConnection& Conn, const TShortString& List, const TShortString& Sender, bool NoQueue);
// Stores the message in Folder ('' = the recipient's rule folder, else the
// default) of Account's mailbox. A folder another user shares is used only
// when its access list grants this recipient "w" or "i"; otherwise the
// message goes to the default folder.
bool DeliverToFolder(TSMTPConnection& Conn, const TShortString& Address, TAccountRecord& Account, bool ToSpam,
                     const TShortString& Folder, int32_t MessageFlags, bool IsSpam);
// The account of Address (domain aliases followed) stores the message in
// Folder; False when there is no such account.
bool DeliverToAccountFolder(TSMTPConnection& Conn, const TShortString& Address, const TShortString& Folder);
// Copies Source into the folder Dir as Target ('' = a new unique name with
// Ext).
bool CopyFileToFolder(const TShortString& Source, const TShortString& Dir, TShortString& Target, bool NoArchive,
                      const std::string& Ext, bool IsSpam);
// One archive copy of FileName, found in Folder, for Account ('' = none).
void ArchiveMessageCopy(const TShortString& FileName, const TShortString& Folder, bool ToImap,
                        const std::string& Account);
// Copies Source's message to the ";"-list Targets (folders and addresses);
// Conn may be nil; Kind: the mailbox type of the account that asks.
void CopyMessageTo(TSMTPConnection* Conn, TSMTPConnection& Source, const TShortString& Targets, uint8_t Kind);
// Whether a message of Size bytes passes Account's size limit (AnyLimit:
// whether there is no limit at all). Domain may be nil.
bool CheckSizeLimit(TAccountRecord& Account, int64_t Size, const TShortString& Address, TDomainConfig* Domain,
                    bool AnyLimit);
// The quota check and the account's own rules before a forwarded copy.
bool PrepareAccountDelivery(TSMTPConnection& Conn, TAccountRecord& Account, const TShortString& Address);
// Writes the IMAP copy of Conn's message file as Target.
bool CopyToImapFile(const TShortString& Target, TSMTPConnection& Conn);
// Whether Address matches a pattern of the archive account list.
bool IsArchivedAccount(const TShortString& Address);
// The archive account list (empty at start; tests set it).
void SetArchivedAccounts(const std::string& Patterns);

// Fills the delivery slots of CoreServiceHooks() (DeliverMessage,
// DeliverToAccountFolder, CopyMessageTo); Done empties them.
void InitLocalDeliveryUnit();
void DoneLocalDeliveryUnit();

}  // namespace qz
