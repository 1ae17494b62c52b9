// Reading /proc about other processes and the flocks they hold.
#include "tolvan_gripper/process_info.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vomu_tolvan_gripper {
namespace {

// Fills `info` from the "Uid:" and "NSpid:" lines of DIR/status.
void readStatus(const std::string& dir, ProcessInfo* info) {
  std::ifstream status_file(dir + "/status");
  std::string line;
  while (std::getline(status_file, line)) {
    if (line.compare(0, 4, "Uid:") == 0) {
      std::istringstream ids(line.substr(4));
      unsigned long real = 0;
      unsigned long effective = 0;
      if (ids >> real >> effective) info->euid = static_cast<uid_t>(effective);
    } else if (line.compare(0, 6, "NSpid:") == 0) {
      std::istringstream ids(line.substr(6));
      for (long id = 0; ids >> id;) info->own_pid = static_cast<pid_t>(id);
    }
  }
}

}  // namespace

ProcessInfo readProcessAt(const std::string& dir) {
  ProcessInfo info;
  std::ifstream stat_file(dir + "/stat");
  std::string line;
  if (!std::getline(stat_file, line)) return info;
  // The command name (field 2) may hold spaces and parentheses: fields go on after the last ')'.
  const auto close_paren = line.rfind(')');
  if (close_paren == std::string::npos) return info;
  std::istringstream fields(line.substr(close_paren + 1));
  std::string field;
  std::vector<std::string> rest;
  while (fields >> field) rest.push_back(field);
  // rest[0] is field 3 (state), so field 9 (flags) is rest[6] and 22 (start time) rest[19].
  if (rest.size() < 20 || rest[0].empty()) return info;
  info.listed = true;
  constexpr unsigned long PF_EXITING_FLAG = 0x4;  // the kernel's PF_EXITING
  info.state = rest[0][0];
  info.start_time = std::strtoull(rest[19].c_str(), nullptr, 10);
  info.exists = info.state != 'Z' && info.state != 'X' && info.state != 'x';
  info.dying = (std::strtoul(rest[6].c_str(), nullptr, 10) & PF_EXITING_FLAG) != 0;
  readStatus(dir, &info);
  return info;
}

unsigned long long ownPidNamespace() {
  struct stat st {};
  return ::stat("/proc/self/ns/pid", &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

ProcessInfo readProcess(pid_t pid) {
  if (pid <= 0) return ProcessInfo();
  return readProcessAt("/proc/" + std::to_string(pid));
}

std::vector<pid_t> flockHolders(dev_t dev, ino_t ino, bool* readable) {
  std::vector<pid_t> holders;
  std::ifstream locks("/proc/locks");
  *readable = static_cast<bool>(locks);
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF"; a process still waiting for the
    // lock is listed as "1: -> FLOCK ..." and holds nothing.
    std::istringstream words(line);
    std::string number, type, advisory, access, pid, where;
    words >> number >> type;
    if (!(words >> advisory >> access >> pid >> where) || type != "FLOCK") continue;
    unsigned int major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3) {
      continue;
    }
    if (major_number == major(dev) && minor_number == minor(dev) && inode == ino) {
      holders.push_back(static_cast<pid_t>(std::strtol(pid.c_str(), nullptr, 10)));
    }
  }
  return holders;
}

}  // namespace vomu_tolvan_gripper
