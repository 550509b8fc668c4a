// The automatic answers local delivery owes a sender: the auto-responder's
// reply (an absence or information message sent always, once, or again
// after a number of days), the return receipt a message asks for, and the
// size notice a mailing list sends for a message over its limit.
//
// A message that may not be answered automatically (IsAutoReplyAllowed:
// the null sender, "Auto-Submitted:", "Precedence:" bulk, junk or list), a
// message classified as spam, a sender listed in the mailbox's
// norespond.dat, and a reply address that IsReplyAddressAcceptable refuses
// get nothing. Every reply carries "Auto-Submitted:" (auto-replied;
// auto-generated for the size notice).
//
// The reply history respond.dat of a mailbox folder holds one line per
// answered address: the lower-case address in angle brackets, ";", and the
// day of the last reply (whole days since 1899-12-30). Reads and rewrites
// run under a lock of the mailbox (a mutex of this process and an flock of
// respond.dat); the file is rewritten through respond.dat.new and a rename,
// so a failed rewrite keeps the history. It keeps at most
// MaxResponseHistory lines: the oldest days go first. A reply of modes 2
// and 3 notes its address in a file of its own beside respond.dat (one name
// per address, made exclusively under the lock, so a second delivery does
// not answer the address meanwhile), published with the delivery
// (TPublishKind::HistoryLine): the line joins the history at the commit, and
// an undone delivery leaves the address unanswered.
//
// responder.dat of a mailbox folder is the user's own text: it is expanded
// with the message variables only (no includes, no programs). A named
// responder file that lies inside the configuration folder is a template of
// the administrator's and runs as one.
#pragma once

#include <cstdint>
#include <string>

#include "base/StringUnit.h"
#include "server/core/AccountUnit.h"

namespace qz {

struct TSMTPConnection;

// The most lines respond.dat keeps.
inline constexpr size_t MaxResponseHistory = 10000;

// Kind 0: the size notice to Conn's envelope sender; kind 1: the responder's
// reply (responder mode 1 to 3) or the return receipt (mode 0) of Account
// for Conn's message, delivered to Recipient. Sends nothing (a log line)
// when no answer is owed or the reply file cannot be made.
void SendAutoReply(TSMTPConnection& Conn, TAccountRecord& Account, uint8_t Kind, const TShortString& Recipient);

// Whether respond.dat of the mailbox folder Folder (with its trailing "/")
// says not to answer Address again: a line for it exists and, with Mode 3
// and a day above 0, today is before that day + PeriodDays. A missing or
// unreadable file gives False.
bool HasResponded(const std::string& Address, const std::string& Folder, uint8_t Mode, int32_t PeriodDays);
// Notes in respond.dat of Folder that Address was answered today (under the
// mailbox's lock; the mailbox size accounted). False for "<>" and when the
// file could not be written anew (the history is then as it was).
bool RecordResponse(const std::string& Address, const std::string& Folder);
// Merges the line that LineFile holds ("<address>;day") into the history
// file History (under the mailbox's lock) and deletes LineFile. True when
// done or when LineFile is gone already; False (LineFile kept) when the
// history could not be written.
bool MergeHistoryLine(const std::string& LineFile, const std::string& History);

// Whether Sender (an envelope sender) is never answered from the mailbox
// folder Folder: True for '' and "<>"; otherwise whether a line of
// Folder's norespond.dat matches (a missing file matches nothing).
bool IsNoRespondSender(const std::string& Sender, const std::string& Folder);
// One norespond.dat line (comments already removed): a ";"-list of
// patterns; one starting with "@" loses it; one holding "@" is matched
// against Alias + "@" + Domain, the others against Domain; "*" and "?"
// wildcards, letter case ignored. True when any pattern matches.
bool MatchNoRespondLine(const std::string& Line, const std::string& Alias, const std::string& Domain);

// Path := the file of the named responder file Path for the recipient
// Domain: an absolute path as it stands; else ConfigPath + Domain +
// "/autoresp/" + Path, tried then for the domain an alias domain stands for
// and then for the parent a subdomain maps to. The last path tried when
// none exists.
void ResolveResponderFile(const TShortString& Domain, std::string& Path);

// Fills the SendAutoReply slot of CoreServiceHooks(); Done empties it.
void InitAutoResponderUnit();
void DoneAutoResponderUnit();

}  // namespace qz
