// Whether the headless node's standard error is the systemd journal. systemd sets
// $JOURNAL_STREAM to "device:inode" of the stream it connected; a child that inherited the
// variable but writes its stderr elsewhere (a pipe, a file) must not take it for the journal.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace Journal {

// True when journalStream ("device:inode", decimal) names the file with that device and inode.
bool StreamIs(std::string_view journalStream, dev_t device, ino_t inode);

// True when $JOURNAL_STREAM names the file that descriptor 2 refers to.
bool StderrIsJournal();

}  // namespace Journal
