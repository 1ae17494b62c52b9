// Reading /proc about other processes and the flocks they hold.
#include "tolvan_gripper/process_info.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace vomu_tolvan_gripper {
namespace {

// Plain stdio and strto* instead of streams: a client reads these on every start, and a
// stream's locale set-up costs more than the parsing.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

/// Reads lines of a text file whole, however long.
class LineReader {
 public:
  explicit LineReader(const std::string& path) : file_(std::fopen(path.c_str(), "re")) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() { std::free(line_); }

  bool opened() const { return file_ != nullptr; }
  /// The next line without its newline, or nullptr at the end.
  const char* next() {
    if (!file_) return nullptr;
    const ssize_t length = ::getline(&line_, &capacity_, file_.get());
    if (length < 0) return nullptr;
    if (length > 0 && line_[length - 1] == '\n') line_[length - 1] = '\0';
    return line_;
  }

 private:
  File file_;
  char* line_ = nullptr;
  std::size_t capacity_ = 0;
};

/// Splits `text` at blanks (as a stream's >> does) into `words`.
void splitWords(const char* text, std::vector<std::string>* words) {
  const char* const blanks = " \t\n\v\f\r";
  for (const char* at = text + std::strspn(text, blanks); *at != '\0';
       at += std::strspn(at, blanks)) {
    const std::size_t length = std::strcspn(at, blanks);
    words->emplace_back(at, length);
    at += length;
  }
}

/// The numbers of `text` in a row from its start, as a stream's >> reads them: up to the
/// first word that is not one.
template <typename Number, typename Convert>
std::vector<Number> leadingNumbers(const char* text, Convert convert) {
  std::vector<Number> numbers;
  for (char* end = nullptr;; text = end) {
    errno = 0;
    const Number number = convert(text, &end, 10);
    if (end == text || errno == ERANGE || (*end != '\0' && !std::strchr(" \t\n\v\f\r", *end))) {
      break;
    }
    numbers.push_back(number);
  }
  return numbers;
}

// Fills `info` from the "Uid:" and "NSpid:" lines of DIR/status.
void readStatus(const std::string& dir, ProcessInfo* info) {
  LineReader status_file(dir + "/status");
  while (const char* line = status_file.next()) {
    if (std::strncmp(line, "Uid:", 4) == 0) {
      const auto ids = leadingNumbers<unsigned long>(line + 4, std::strtoul);
      if (ids.size() >= 2) info->euid = static_cast<uid_t>(ids[1]);
    } else if (std::strncmp(line, "NSpid:", 6) == 0) {
      const auto ids = leadingNumbers<long>(line + 6, std::strtol);
      if (!ids.empty()) info->own_pid = static_cast<pid_t>(ids.back());
    }
  }
}

}  // namespace

ProcessInfo readProcessAt(const std::string& dir) {
  ProcessInfo info;
  LineReader stat_file(dir + "/stat");
  const char* line = stat_file.next();
  if (line == nullptr) return info;
  // The command name (field 2) may hold spaces and parentheses: fields go on after the last ')'.
  const char* close_paren = std::strrchr(line, ')');
  if (close_paren == nullptr) return info;
  std::vector<std::string> rest;
  splitWords(close_paren + 1, &rest);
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

namespace {

/// Whether a line of /proc/locks (or of an fdinfo's "lock:" lines, without that prefix)
/// tells a FLOCK held on the file (dev, ino); its holder's pid in *holder.
bool flockOn(const char* line, dev_t dev, ino_t ino, std::vector<std::string>* words,
             pid_t* holder) {
  // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF"; a process still waiting for the
  // lock is listed as "1: -> FLOCK ..." and holds nothing.
  words->clear();
  splitWords(line, words);
  if (words->size() < 6 || (*words)[1] != "FLOCK") return false;
  unsigned int major_number = 0, minor_number = 0;
  unsigned long long inode = 0;
  if (std::sscanf((*words)[5].c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3) {
    return false;
  }
  if (major_number != major(dev) || minor_number != minor(dev) || inode != ino) return false;
  *holder = static_cast<pid_t>(std::strtol((*words)[4].c_str(), nullptr, 10));
  return true;
}

}  // namespace

std::vector<pid_t> flockHolders(dev_t dev, ino_t ino, bool* readable) {
  std::vector<pid_t> holders;
  LineReader locks("/proc/locks");
  *readable = locks.opened();
  std::vector<std::string> words;
  pid_t holder = 0;
  while (const char* line = locks.next()) {
    if (flockOn(line, dev, ino, &words, &holder)) holders.push_back(holder);
  }
  return holders;
}

bool holdsFlock(pid_t pid, dev_t dev, ino_t ino) {
  if (pid <= 0) return false;
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir((dir + "/fd").c_str()), ::closedir);
  if (!fds) return false;  // gone, or not this user's to look at
  std::vector<std::string> words;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): a DIR of its own, read by this thread only
  while (const struct dirent* entry = ::readdir(fds.get())) {
    struct stat st {};
    if (entry->d_name[0] == '.' || ::fstatat(::dirfd(fds.get()), entry->d_name, &st, 0) != 0 ||
        st.st_dev != dev || st.st_ino != ino) {
      continue;
    }
    LineReader info(dir + "/fdinfo/" + entry->d_name);
    pid_t holder = 0;
    while (const char* line = info.next()) {
      if (std::strncmp(line, "lock:", 5) == 0 && flockOn(line + 5, dev, ino, &words, &holder) &&
          holder == pid) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace vomu_tolvan_gripper
