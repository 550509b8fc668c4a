// A message to a mailing list (an account of a list kind that is not a list
// server): the size limit, the members-only test, password moderation (an
// "X-Approved:" header or the password in the subject), messages held on
// the server for the owner's approval and the owner's approval replies, then
// distribution to the members (DistributeListMessage) with the list's
// archive copy, and the copies to the owner or back to the sender.
//
// Held messages lie in the list's folder (MailPath + domain + "/" + primary
// alias + "/") under unique ".tmp" names; that name is the id an approval
// reply carries in its subject as "$$msg-id:" + name + "$$". Only such bare
// names count as ids: anything else names no held message. A held message
// is stored, and released or deleted by an approval reply, with the calling
// thread's delivery transaction (TDeliveryTransaction): an undone delivery
// holds nothing new and keeps what it had released. The reply claims the
// held file first by a hard link under a unique ".rel" name beside it, and
// only a claim that finds no other link of the file goes on, so two replies
// at once never release it twice (one that does not go on goes back to its
// sender).
//
// The list works on a private copy of the message in the delivery's
// temporary folder (DeliveryTempFolder); the message file as received is
// never changed, and the caller's FileName
// is put back before returning. Its copies there are announced to the
// delivery (NoteDeliveryWorkFile), whose recovery removes what a killed
// delivery left. Nothing raises; failures are logged.
#pragma once

#include <cstdint>
#include <string>

#include "base/StringUnit.h"
#include "server/core/AccountUnit.h"

namespace qz {

struct TSMTPConnection;

// The message of Conn reached List as Recipient. Always True.
bool ProcessMailingListMessage(TSMTPConnection& Conn, TAccountRecord& List, const TShortString& Recipient);
// The members-only test: whether the sender of Conn may post to List (by
// the list's member source: the member file or the database query, whose
// matching line must carry the post flag 2 unless the list is of kind 7; or
// the sender's own account for the domain-user sources).
bool IsListPoster(TSMTPConnection& Conn, TAccountRecord& List, const TShortString& Recipient);

// The held message an approval subject names: the text after "$$msg-id:"
// (any letter case) up to the next "$$", trimmed, when it is a bare held
// name (digits and ".tmp"); '' otherwise.
std::string ApprovalMessageId(const std::string& Subject);

// Helpers the list server shares.
// The first ";"-item of the account's aliases.
std::string PrimaryListAlias(const TAccountRecord& Account);
// The decoded (UTF-8) first value of Header ("Subject: ") of the file.
std::string DecodedHeader(const std::string& FileName, const std::string& Header);

// Fills the ProcessMailingListMessage slot of CoreServiceHooks(); Done
// empties it.
void InitMailingListProcessUnit();
void DoneMailingListProcessUnit();

}  // namespace qz
