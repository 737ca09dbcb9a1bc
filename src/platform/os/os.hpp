// The few operating-system calls that the base library needs. They sit below everything else
// (no dependency, not even on base), so base can stay free of host differences.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace parlevo::platform::os {

// A moment split into calendar fields, in UTC or in the host's local time zone.
struct CivilTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int weekday = 4;        // 0 = Sunday
  long utc_offset = 0;    // seconds east of UTC; 0 for UTC
};
CivilTime Civil(int64_t unix_seconds, bool local);

// Writes data to path (created or truncated; mode applies to a new file on POSIX) and flushes
// it to the disk. Returns an empty string on success, else "<step> <path>: <reason>", and then
// leaves no file behind.
std::string WriteDurable(const std::string& path, std::string_view data, int mode);

// A new file written in pieces as its data arrives and flushed to the disk once, by Finish.
// Errors read as WriteDurable's. THREAD-SAFETY: one thread at a time.
class DurableFile {
 public:
  DurableFile() = default;
  ~DurableFile();  // closes a file that was not finished, leaving what was written
  DurableFile(const DurableFile&) = delete;
  DurableFile& operator=(const DurableFile&) = delete;

  // Creates path (mode applies on POSIX); an existing file is refused, or emptied with `replace`.
  std::string Create(const std::string& path, int mode, bool replace = false);
  std::string Write(std::string_view data);
  // Flushes the file to the disk and closes it.
  std::string Finish();

 private:
  intptr_t handle_ = -1;  // a descriptor, or a HANDLE on Windows
  std::string path_;
};

// Flushes to the disk what has been written to an existing file, through whichever handle wrote
// it. Returns "" on success or when there is no such file, else "sync <path>: <reason>".
std::string SyncExisting(const std::string& path);

// Replaces `to` with `from` in one step; an empty string on success, else the reason.
std::string MoveOver(const std::string& from, const std::string& to);

// Makes a rename inside dir survive a power cut, where the host needs that. Best effort.
void SyncDirectory(const std::string& dir);

// This process's ID, for names that must not collide between processes.
int64_t ProcessId();

}  // namespace parlevo::platform::os
