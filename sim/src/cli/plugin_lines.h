// The demo's standard output: what the plug-in and the clients write there, passed through
// with a word on whose line is whose.
#pragma once

#include <string>
#include <thread>

namespace tolvan_sim {

/// Passes what the plug-in and the clients write on standard output through, and says
/// once per kind of line what it is, so a first reader knows whose line is whose. Standard
/// output is a pipe read by a thread of its own from construction to stop().
class PluginLines {
 public:
  /// Takes standard output over; leaves it as it is when a pipe cannot be made.
  PluginLines();
  ~PluginLines() { stop(); }
  PluginLines(const PluginLines&) = delete;
  PluginLines& operator=(const PluginLines&) = delete;

  /// Gives standard output back and waits until everything written was passed on.
  void stop();

 private:
  struct Kind {
    const char* start;
    const char* meaning;
    const char* again;  ///< said at the second line of the kind, if not null
    int seen;
  };

  void pass(int in);
  void line(const std::string& text);

  int saved_ = -1;
  std::thread reader_;
  Kind kinds_[5] = {
      {"is_gripped_duid_ = ",
       "the plug-in's own log: a generation-2 activation names the id of the gripped input it "
       "will poll (the one plug-in line without a [INFO]/[ERROR] prefix)",
       "the same line again: the controller's hardware-ready signal made the device apply its "
       "stored activation once more",
       0},
      {"[INFO] [VQ_LINE] ", "an info line of the plug-in: function (source line): message", nullptr,
       0},
      {"[ERROR] [VQ_LINE] ", "an error line of the plug-in: function (source line): message",
       nullptr, 0},
      {"status: ", "the client's answer: the status by name and the four status queries (1 = true)",
       nullptr, 0},
      {"result=",
       "the client's result: OK, ERROR or EXCEPTION, the code and the message of its command "
       "(its exit code says the same: 0, 3 or 4)",
       nullptr, 0},
  };
};

}  // namespace tolvan_sim
