/*
 * Connects the service units to the core at startup and disconnects them at shutdown. The core
 * reaches their functions through one shared table of hooks, which is filled before the mail queue
 * and list distribution are initialised. Shutdown ends the threads first, then empties the table,
 * then closes the mail queue.
 */
#include "server/services/ServicesStartupUnit.h"

#include "server/core/CoreServicesUnit.h"
#include "server/services/DomainKeysUnit.h"
#include "server/services/IMUnit.h"
#include "server/services/MailQueueUnit.h"
#include "server/services/MailingListUnit.h"
#include "server/services/NotificationMessagesUnit.h"
#include "server/services/SIPUnit.h"
#include "server/services/SMIMEUnit.h"
#include "server/services/SPFSRSUnit.h"
#include "server/services/UserStatisticsUnit.h"

namespace qz {

void InitServicesUnit() {
  // Must stay a reference: a copy would leave the core's own table unfilled.
  TCoreServiceHooks& Hooks = CoreServiceHooks();
  Hooks.ReplaceHeaderField = ReplaceHeaderField;
  Hooks.SRSForward = SRSForward;
  Hooks.IsSRSAddress = IsSRSAddress;
  Hooks.SRSReverse = SRSReverse;
  Hooks.SignWithDomainKey = SignWithDomainKey;
  Hooks.SMIMEEncryptFile = SMIMEEncryptFile;
  Hooks.SendChangeNotification = SendChangeNotification;
  Hooks.UpdateUserStatistics = UpdateUserStatistics;
  Hooks.SendIMMessage = SendIMMessage;
  Hooks.BuildQueueFileName = BuildQueueFileName;
  Hooks.CountTmpFiles = CountTmpFiles;
  InitMailQueueUnit();
  InitListDistribution();
}

void DoneServicesUnit() {
  // The queue threads end first: they start list jobs and use every slot.
  // Queueing still works while the list threads end; what they queue waits.
  StopIncomingQueueThreads();
  // Comes before the hooks are cleared and the mail queue is closed, since ending list threads may
  // still queue mail.
  DoneListDistribution();
  TCoreServiceHooks& Hooks = CoreServiceHooks();
  // A hook added in InitServicesUnit needs its reset here as well.
  Hooks.ReplaceHeaderField = nullptr;
  Hooks.SRSForward = nullptr;
  Hooks.IsSRSAddress = nullptr;
  Hooks.SRSReverse = nullptr;
  Hooks.SignWithDomainKey = nullptr;
  Hooks.SMIMEEncryptFile = nullptr;
  Hooks.SendChangeNotification = nullptr;
  Hooks.UpdateUserStatistics = nullptr;
  Hooks.SendIMMessage = nullptr;
  Hooks.BuildQueueFileName = nullptr;
  Hooks.CountTmpFiles = nullptr;
  DoneMailQueueUnit();
  DoneNotificationMessages();
}

}  // namespace qz
