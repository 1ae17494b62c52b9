// inspect's diagnostics line from getGripStatistics answers.
#include "cli/grip_diagnostics.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvan_sim {
namespace {

using tq3_xmlrpc::Value;

// Feeds hand-made statistics values to the text and JSON formatters and compares the complete
// output. Both formatters get the same value in a row, so a change to the reported fields must
// update both expected strings. A negative time or voltage means there is no figure, shown as "-"
// in the text and null in the JSON.
Value answer(int success, int grips, double build_up, double input) {
  // One build_up serves as last and median, and p95 lies 10 above it, so 61.25 gives 71.25, while
  // a negative one stays -1. parts_lost is 1 only above one grip, which lets the rows cover
  // singular and plural wording.
  return Value(Value::Struct{{"success", Value(Value::Int(success))},
                             {"grips", Value(Value::Int(grips))},
                             {"releases", Value(Value::Int(grips))},
                             {"parts_lost", Value(Value::Int(grips > 1 ? 1 : 0))},
                             {"grips_without_vacuum", Value(Value::Int(0))},
                             {"build_up_ms_last", Value(build_up)},
                             {"build_up_ms_p50", Value(build_up)},
                             {"build_up_ms_p95", Value(build_up < 0 ? -1.0 : build_up + 10)},
                             {"release_ms_last", Value(-1.0)},
                             {"input_volts", Value(input)}});
}

struct Case {
  const char* name;
  // A plain Value rather than a struct, so a row can hold an answer of the wrong type.
  Value statistics;
  std::string text;
  std::string json;
};

TEST(GripDiagnostics, TextAndJsonOfAnAnswer) {
  // The text rounds and the JSON does not: 23.971 prints as 23.97 V, and 61.25, an exact tie in
  // binary, goes to the even digit as 61.2. An answer that is not a struct must not throw; its
  // counts become "-" or null, not 0.
  const std::vector<Case> cases = {
      {"measured", answer(1, 12, 61.25, 23.971),
       "diagnostics: 12 grips, 12 releases, 1 part lost, 0 grips without vacuum; build-up last "
       "61.2 ms, median 61.2 ms, p95 71.2 ms; release last -; input 23.97 V",
       "{\"diagnostics\": {\"grips\": 12, \"releases\": 12, \"parts_lost\": 1, "
       "\"grips_without_vacuum\": 0, \"build_up_ms_last\": 61.25, \"build_up_ms_p50\": 61.25, "
       "\"build_up_ms_p95\": 71.25, \"release_ms_last\": null, \"input_volts\": 23.971, "
       "\"monitor_running\": true}}"},
      {"nothing yet, no monitor", answer(0, 1, -1.0, -1.0),
       "diagnostics: monitor not running; 1 grip, 1 release, 0 parts lost, 0 grips without "
       "vacuum; build-up last -, median -, p95 -; release last -; input -",
       "{\"diagnostics\": {\"grips\": 1, \"releases\": 1, \"parts_lost\": 0, "
       "\"grips_without_vacuum\": 0, \"build_up_ms_last\": null, \"build_up_ms_p50\": null, "
       "\"build_up_ms_p95\": null, \"release_ms_last\": null, \"input_volts\": null, "
       "\"monitor_running\": false}}"},
      {"not a struct", Value("odd"),
       "diagnostics: monitor not running; - grips, - releases, - parts lost, - grips without "
       "vacuum; build-up last -, median -, p95 -; release last -; input -",
       "{\"diagnostics\": {\"grips\": null, \"releases\": null, \"parts_lost\": null, "
       "\"grips_without_vacuum\": null, \"build_up_ms_last\": null, \"build_up_ms_p50\": null, "
       "\"build_up_ms_p95\": null, \"release_ms_last\": null, \"input_volts\": null, "
       "\"monitor_running\": false}}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(diagnosticsText(c.statistics), c.text) << c.name;
    EXPECT_EQ(diagnosticsJson(c.statistics), c.json) << c.name;
  }
}

TEST(GripDiagnostics, NoPortOrNoAnswerPrintsNothing) {
  // Port 0 names no server to ask, so the call must return false.
  EXPECT_FALSE(printGripDiagnostics(0, false));
}

}  // namespace
}  // namespace tolvan_sim
