// The controller's state file: its text, and reading it safely.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "tolvan_gripper/controller_state.h"

namespace vomu_tolvan_gripper {
namespace {

// The largest state file read; a longer one is not a state file.
constexpr std::size_t MAX_STATE_TEXT = 4096;

// Fills `record` from one key; sets *state_seen for a known state.
void parseKey(const std::string& key, const std::string& value, StateRecord* record,
              bool* format_seen, bool* state_seen) {
  // Keys that match no branch are ignored, and a repeated key overrides the earlier one; a later
  // format line other than 1 clears *format_seen again.
  if (key == "format") {
    *format_seen = value == "1";
  } else if (key == "pid") {
    // Text that is no number gives 0, which parse() then rejects through its pid > 0 test.
    record->pid = static_cast<pid_t>(std::strtol(value.c_str(), nullptr, 10));
  } else if (key == "start_time") {
    record->start_time = std::strtoull(value.c_str(), nullptr, 10);
  } else if (key == "xmlrpc_port") {
    record->xmlrpc_port = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
  } else if (key == "reason") {
    record->reason = value;
  } else if (key == "pid_ns") {
    record->pid_ns = std::strtoull(value.c_str(), nullptr, 10);
  } else if (key == "state") {
    // Compares with phaseName, the same spelling format() writes, so a renamed phase stays
    // readable. A new phase must be added to this list too, or its files fail to parse.
    for (auto candidate :
         {ControllerPhase::STARTING, ControllerPhase::RUNNING, ControllerPhase::ACTIVATION_FAILED,
          ControllerPhase::STOPPING, ControllerPhase::EXITED}) {
      if (value == phaseName(candidate)) {
        record->phase = candidate;
        *state_seen = true;
      }
    }
  }
}

}  // namespace

const char* phaseName(ControllerPhase phase) noexcept {
  switch (phase) {
    case ControllerPhase::STARTING:
      return "starting";
    case ControllerPhase::RUNNING:
      return "running";
    case ControllerPhase::ACTIVATION_FAILED:
      return "activation-failed";
    case ControllerPhase::STOPPING:
      return "stopping";
    case ControllerPhase::EXITED:
      break;
  }
  return "exited";
}

std::string StateRecord::format() const {
  // The limit counts bytes, so it may split a UTF-8 character; printableText later shows the
  // leftover bytes escaped.
  std::string one_line = reason.substr(0, MAX_REASON);
  for (char& c : one_line) {
    // parse() splits at newlines: a reason of "x\npid=1" left as it is would add a pid line that
    // overrides the real one.
    if (c == '\n' || c == '\r') c = ' ';
  }
  return "format=1\npid=" + std::to_string(pid) + "\nstart_time=" + std::to_string(start_time) +
         "\nstate=" + phaseName(phase) + "\nxmlrpc_port=" + std::to_string(xmlrpc_port) +
         "\nreason=" + one_line + "\npid_ns=" + std::to_string(pid_ns) + "\n";
}

// Fields whose key is absent keep the value they had, so pass a fresh record. Only format, state
// and a positive pid are required, and a false return may leave the record partly filled.
bool StateRecord::parse(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  bool format_seen = false;
  bool state_seen = false;
  while (std::getline(lines, line)) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    // Splits at the first '=' only, so "reason=a=b" keeps "a=b" as its value.
    parseKey(line.substr(0, equals), line.substr(equals + 1), this, &format_seen, &state_seen);
  }
  return format_seen && state_seen && pid > 0;
}

// On false, *missing separates an absent file from one that was refused or could not be parsed.
// *owner is set as soon as the file is opened, before its text is judged.
bool readStateFile(StateRecord* record, uid_t* owner, bool* missing, std::string* error) {
  const std::string path = controllerStatePath();
  *missing = false;
  struct stat st {};
  const int fd = openShmFile(path, O_RDONLY, 0, &st, error);
  if (fd < 0) {
    *missing = errno == ENOENT;
    return false;
  }
  *owner = st.st_uid;
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no end of file, so the read is repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || text.size() > MAX_STATE_TEXT) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!record->parse(text)) {
    *error = path + " is not a controller state file";
    return false;
  }
  return true;
}

}  // namespace vomu_tolvan_gripper
