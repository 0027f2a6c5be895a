// quillmere: makes Nextcloud rescan what people change over SMB.
//
// The watcher thread follows smbd's journal and marks the target each entry
// names; the dispatcher thread runs one occ scan per marked target, folding
// marks that arrive during a batch into one further scan.

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "configfilemanager.h"
#include "exitstatus.h"
#include "journalfollower.h"
#include "journalwatcher.h"
#include "output.h"
#include "scandispatcher.h"
#include "usermanager.h"

namespace {
constexpr const char* CONFIG_FILE_PATH = "./quillmere.config";
}

// Built in this order before main runs; a bad configuration ends the process
// in cfm's constructor, before anything else has happened.
configfilemanager cfm(CONFIG_FILE_PATH);
userManager manager;
std::mutex mtx;
std::condition_variable cv;
// Set under mtx by the watcher when the journal stream is gone.
bool journalEnded = false;
const std::string followerCommand = journalFollowerCommand(cfm);

void readingThreadFunc() { watchJournal(followerCommand.c_str(), manager, mtx, cv, journalEnded); }

void scannerThreadFunc() { dispatchScans(manager, cfm, mtx, cv, journalEnded); }

int main() {
  manager.tryAddUsersFromConfig(cfm);
  manager.tryAddGroupIDsFromConfig(cfm);
  std::thread watcher;
  std::thread dispatcher;
  try {
    watcher = std::thread(readingThreadFunc);
    dispatcher = std::thread(scannerThreadFunc);
  } catch (const std::system_error& error) {
    // Without both threads nothing would ever be scanned; leave at once
    // (a running watcher cannot be stopped) so the supervisor can retry.
    printErr("Cannot start a worker thread: ", error.what());
    std::_Exit(STATUS_TEMPORARY_FAILURE);
  }
  watcher.join();
  dispatcher.join();
  // Both threads end only when the journal is lost: a fresh follower may
  // well find it again, so the supervisor should restart us.
  return STATUS_TEMPORARY_FAILURE;
}
