/*
 * Swaps a pipe in for file descriptor 1 and has a thread cut what arrives into lines, write them
 * to the saved original output and explain known kinds through logLine. While saved_ is -1 nothing
 * is taken over and stop() does nothing. The thread ends when the last write end is closed, so
 * stop() also waits for other processes that still hold the pipe.
 */
#include "cli/plugin_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/log.h"
#include "tolvan_support/write_all.h"

namespace tolvan_sim {

PluginLines::PluginLines() {
  int fds[2];
  std::fflush(stdout);
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  // fd 1 itself stays inheritable: the clients write into the same pipe.
  if (saved_ < 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    if (saved_ >= 0) ::close(saved_);
    saved_ = -1;
    return;
  }
  ::close(fds[1]);
  reader_ = std::thread([this, in = fds[0]] { pass(in); });
}

void PluginLines::stop() {
  if (saved_ < 0) return;
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);  // closes this process's write end of the pipe
  // Must precede closing saved_, which the thread still writes to.
  if (reader_.joinable()) reader_.join();
  ::close(saved_);
  saved_ = -1;
}

void PluginLines::pass(int in) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      line(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  // An unfinished last line is passed on too, with a newline added.
  if (!pending.empty()) line(pending);
  ::close(in);
}

void PluginLines::line(const std::string& text) {
  const std::string out = text + "\n";
  tolvan_support::writeAll(saved_, out);
  for (Kind& kind : kinds_) {
    if (text.rfind(kind.start, 0) != 0) continue;
    if (kind.seen == 0) logLine(std::string("demo:   ^ standard output: ") + kind.meaning);
    if (kind.seen == 1 && kind.again != nullptr) {
      logLine(std::string("demo:   ^ standard output: ") + kind.again);
    }
    ++kind.seen;
    break;
  }
}

}  // namespace tolvan_sim
