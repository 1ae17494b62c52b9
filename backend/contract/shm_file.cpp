// Opening files in /dev/shm that another local user may have planted, and showing what
// they hold.
#include "tolvan_gripper/shm_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "contract_text.h"

namespace vomu_tolvan_gripper {
namespace contract_detail {

std::string errnoText(int error) {
  char buffer[128] = {};
  // The GNU strerror_r may return a static string instead of filling the buffer.
  return ::strerror_r(error, buffer, sizeof buffer);
}

// Each shift brings one octal digit down and the mask drops the file type and set-id bits: 0100644
// gives 6, 4, 4.
std::string modeText(mode_t mode) {
  return std::to_string((mode >> 6) & 7) + std::to_string((mode >> 3) & 7) +
         std::to_string(mode & 7);
}

}  // namespace contract_detail

namespace {

// Why open() refused `path`, for the caller's message.
std::string openRefusal(const std::string& path, int failure) {
  struct stat link {};
  // O_NOFOLLOW makes open() fail with ELOOP on a link; lstat also finds a link when open() failed
  // for another reason, such as EEXIST from an exclusive create.
  if (failure == ELOOP || (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))) {
    return path + " is a symbolic link: refused";
  }
  if (failure == EACCES && ::lstat(path.c_str(), &link) == 0 && link.st_uid != ::geteuid()) {
    return path + " belongs to uid " + std::to_string(link.st_uid) +
           " and may not be opened by this user (uid " + std::to_string(::geteuid()) + ")";
  }
  if (failure == ENXIO) return path + " is a FIFO or socket, not a regular file: refused";
  return "cannot open " + path + ": " + contract_detail::errnoText(failure);
}

// Why an opened file is not one to trust; empty when it is.
std::string fileRefusal(int fd, struct stat* st) {
  // Examines the descriptor, not the path, so the checks concern the very file that was opened
  // even if the name is replaced meanwhile. It also fills *st for the caller.
  if (::fstat(fd, st) != 0) return "cannot be examined: " + contract_detail::errnoText(errno);
  if (!S_ISREG(st->st_mode)) return "is not a regular file";
  // A second hard link means the file is reachable under another name; a count of 0 means it was
  // unlinked after the open.
  if (st->st_nlink != 1) return "has " + std::to_string(st->st_nlink) + " hard links";
  if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "is writable by other users (mode " + contract_detail::modeText(st->st_mode) + ")";
  }
  return "";
}

// The length of the valid UTF-8 sequence at text[i] that is not a control character
// (U+0080..U+009F), or 0.
std::size_t printableSequence(const std::string& text, std::size_t i) {
  // Reading past the end yields 0, which is no continuation byte, so a sequence cut off by the end
  // of the text fails without a separate length check.
  const auto byte = [&text](std::size_t at) {
    return at < text.size() ? static_cast<unsigned char>(text[at]) : 0u;
  };
  const unsigned lead = byte(i);
  const auto continuation = [&byte](std::size_t at) { return (byte(at) & 0xC0u) == 0x80u; };
  // Leads 0xC0 and 0xC1 could only begin overlong forms. C2 85 is the control U+0085 and gives 0,
  // while C3 A9 gives 2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    return continuation(i + 1) && !(lead == 0xC2 && byte(i + 1) < 0xA0) ? 2 : 0;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned second = byte(i + 1);
    if (!continuation(i + 1) || !continuation(i + 2)) return 0;
    // E0 with a second byte under A0 is overlong; ED with A0 or above would encode a surrogate,
    // U+D800 to U+DFFF.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0)) return 0;
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned second = byte(i + 1);
    if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return 0;
    // F0 with a second byte under 90 is overlong; F4 with 90 or above lies beyond U+10FFFF.
    if ((lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second >= 0x90)) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

int openShmFile(const std::string& path, int flags, mode_t mode, struct stat* st,
                std::string* error) {
  // O_NONBLOCK keeps the open from waiting on a FIFO for its other end, before fileRefusal can
  // reject it.
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) {
    const int failure = errno;
    *error = openRefusal(path, failure);
    // Building the message calls lstat, which may change errno; readStateFile and RecordFile::open
    // read it afterwards to recognise ENOENT.
    errno = failure;
    return -1;
  }
  const std::string reason = fileRefusal(fd, st);
  if (!reason.empty()) {
    ::close(fd);
    *error = path + " " + reason + ": refused";
    // A refused file exists, so errno must not look like ENOENT to those callers.
    errno = EPERM;
    return -1;
  }
  return fd;
}

bool trustedOwner(uid_t owner) { return owner == ::geteuid() || owner == 0; }

std::string uidText(uid_t uid) {
  return "uid " + std::to_string(uid) + (uid == 0 ? " (root)" : "");
}

std::string printableText(const std::string& text) {
  static const char* const HEX = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      // Doubling a backslash keeps text that already contains \x0a distinct from an escaped
      // newline.
      if (byte == '\\') out += '\\';
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    const std::size_t length = byte >= 0x80 ? printableSequence(text, i) : 0;
    if (length > 0) {
      out.append(text, i, length);
      i += length;
      continue;
    }
    // Escapes one byte and resumes at the next, so a bad lead byte does not swallow valid text
    // after it. Byte 0x1b becomes \x1b.
    out += "\\x";
    out += HEX[byte >> 4];
    out += HEX[byte & 0xF];
    ++i;
  }
  return out;
}

}  // namespace vomu_tolvan_gripper
