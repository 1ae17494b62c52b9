// A written incident read back and turned into what the replay plays: both file forms read
// the same, and the timeline the monitor meets.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "cli/replay_driver.h"
#include "model/trace_file.h"

namespace tolvan_sim {
namespace {

const char* const CSV =
    "t_ms,readings,volts,status,grip,release,action,request\n"
    "-5000,300,0,1,0,0,2,4\n"
    "-2000,1,0,1,1,0,0,5\n"
    "-1990,1,12.5,3,1,0,2,5\n"
    "-1980,2,-1,4,1,0,2,5\n"
    "0,100,0.25,1,1,0,2,5\n";

// The same rows as getIncidentTrace answers them, members in another order.
const char* const JSON =
    "{\"id\": 3, \"period_ms\": 10, \"reason\": \"part_lost\", \"time\": 1.7e9, \"rows\": [\n"
    "{\"action\": 2, \"grip\": 0, \"readings\": 300, \"release\": 0, \"request\": 4,"
    " \"status\": 1, \"t_ms\": -5000, \"volts\": 0},\n"
    "{\"action\": 0, \"grip\": 1, \"readings\": 1, \"release\": 0, \"request\": 5,"
    " \"status\": 1, \"t_ms\": -2000, \"volts\": 0},\n"
    "{\"action\": 2, \"grip\": 1, \"readings\": 1, \"release\": 0, \"request\": 5,"
    " \"status\": 3, \"t_ms\": -1990, \"volts\": 12.5},\n"
    "{\"action\": 2, \"grip\": 1, \"readings\": 2, \"release\": 0, \"request\": 5,"
    " \"status\": 4, \"t_ms\": -1980, \"volts\": -1},\n"
    "{\"action\": 2, \"grip\": 1, \"readings\": 100, \"release\": 0, \"request\": 5,"
    " \"status\": 1, \"t_ms\": 0, \"volts\": 0.25}]}";

TEST(TraceFile, BothFormsReadTheSameRows) {
  const RecordedTrace csv = parseTraceCsv(CSV, "a.csv");
  const RecordedTrace json = parseTraceJson(JSON, "a.json");
  ASSERT_EQ(csv.rows.size(), 5U);
  ASSERT_EQ(json.rows.size(), csv.rows.size());
  EXPECT_EQ(json.reason, "part_lost");
  for (std::size_t i = 0; i < csv.rows.size(); ++i) {
    const RecordedRow& a = csv.rows[i];
    const RecordedRow& b = json.rows[i];
    EXPECT_EQ(a.t_ms, b.t_ms);
    EXPECT_EQ(a.readings, b.readings);
    EXPECT_EQ(a.volts, b.volts);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.grip, b.grip);
    EXPECT_EQ(a.release, b.release);
    EXPECT_EQ(a.action, b.action);
    EXPECT_EQ(a.request, b.request);
  }
  // Columns in another order, blank lines and CR line ends are read as well.
  const RecordedTrace shuffled = parseTraceCsv(
      "\r\nvolts,t_ms,readings,status,grip,release,action,request\r\n12.5,-1990,1,3,1,0,2,5\r\n\n",
      "b.csv");
  ASSERT_EQ(shuffled.rows.size(), 1U);
  EXPECT_EQ(shuffled.rows[0].volts, 12.5);
  EXPECT_EQ(shuffled.rows[0].t_ms, -1990.0);
}

TEST(TraceFile, OutOfRangeFieldsAreNamed) {
  const std::string header = "t_ms,readings,volts,status,grip,release,action,request\n";
  const struct {
    const char* row;
    const char* message;
  } cases[] = {
      {"0,0,0,1,0,0,2,0", "x.csv:2: readings: 0 is not a whole number from 1"},
      {"0,1.5,0,1,0,0,2,0", "x.csv:2: readings: 1.5 is not a whole number"},
      {"0,1,0,5,0,0,2,0", "x.csv:2: status: 5 is not a whole number from 0 to 4"},
      {"0,1,0,1,2,0,2,0", "x.csv:2: grip: 2 is not a whole number from 0 to 1"},
      {"0,1,0,1,0,0,2,-1", "x.csv:2: request: -1 is not"},
      {"nan,1,0,1,0,0,2,0", "x.csv:2: t_ms: 'nan' is not a finite number"},
      {"0,1,inf,1,0,0,2,0", "x.csv:2: volts: 'inf' is not a finite number"},
      {"0,1,,1,0,0,2,0", "x.csv:2: volts: '' is not a finite number"},
      {"0,1,0,1,0,0,2,0,9", "x.csv:2: 9 fields, the header has 8"},
  };
  for (const auto& c : cases) {
    try {
      parseTraceCsv(header + c.row + "\n", "x.csv");
      ADD_FAILURE() << c.row << " was read";
    } catch (const TraceFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.row << ": " << e.what();
    }
  }
  EXPECT_THROW(parseTraceJson("{\"period_ms\": 0, \"rows\": []}", "p.json"), TraceFileError);
  EXPECT_THROW(parseTraceJson("{\"rows\": []}", "e.json"), TraceFileError);
  EXPECT_THROW(parseTraceCsv("", "e.csv"), TraceFileError);
}

// The lead-in is cut to a second, every level and command comes half a period early, a row
// without the input has no record, and the replay ends when the last run's readings do.
TEST(ReplayPlan, TimelineTheMonitorMeets) {
  const ReplayPlan plan = ReplayPlan::fromTrace(parseTraceCsv(CSV, "a.csv"), "a.csv");
  // origin: max(-5000, -2000 - 1000) = -3000
  ASSERT_EQ(plan.levels.size(), 5U);
  EXPECT_EQ(plan.levels[0].at_ms, 0.0);
  EXPECT_EQ(plan.levels[1].at_ms, 995.0);
  EXPECT_EQ(plan.levels[2].at_ms, 1005.0);
  EXPECT_TRUE(std::isnan(plan.levels[3].volts));
  EXPECT_EQ(plan.levels[4].at_ms, 2995.0);
  ASSERT_EQ(plan.commands.size(), 1U);
  EXPECT_EQ(plan.commands[0].at_ms, 995.0);
  EXPECT_TRUE(plan.commands[0].grip);
  // The input waits before the grip row's next level until the monitor has taken it.
  EXPECT_EQ(plan.commands[0].level_after_ms, 1005.0);
  EXPECT_EQ(plan.end_ms, 3000.0 + 100 * 10.0);
  EXPECT_EQ(plan.last_volts, 0.25);

  EXPECT_EQ(*plan.levelAt(0.0), 0.0);
  EXPECT_EQ(*plan.levelAt(1004.9), 0.0);
  EXPECT_EQ(*plan.levelAt(1005.0), 12.5);
  EXPECT_TRUE(std::isnan(*plan.levelAt(1020.0)));
  EXPECT_EQ(*plan.levelAt(3999.0), 0.25);
  EXPECT_FALSE(plan.levelAt(4000.0));
}

TEST(ReplayPlan, ATraceThatBeginsWithAnOutputOnPostsItsCommandAtTheStart) {
  const ReplayPlan plan =
      ReplayPlan::fromTrace(parseTraceCsv("t_ms,readings,volts,status,grip,release,action,request\n"
                                          "-1500,20,23.9,3,0,1,2,8\n"
                                          "-1300,10,8.0,1,0,1,2,8\n",
                                          "r.csv"),
                            "r.csv");
  ASSERT_EQ(plan.commands.size(), 1U);
  EXPECT_EQ(plan.commands[0].at_ms, 0.0);
  EXPECT_FALSE(plan.commands[0].grip);
  EXPECT_EQ(plan.commands[0].level_after_ms, 195.0);
  EXPECT_EQ(plan.levels[1].at_ms, 195.0);
}

}  // namespace
}  // namespace tolvan_sim
