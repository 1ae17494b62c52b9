// The metrics text from the remote methods' answers.
#include "tolvan_wire/cell_metrics.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "tolvan_gripper/version.h"

namespace tolvan_metrics {
namespace {

using tq3_xmlrpc::Value;

// Builds a getStatus answer. Unless success is 1, the answer holds that one member, and status and
// activated are ignored.
Value statusAnswer(int success, int status, int activated) {
  Value::Struct s{{"success", Value(Value::Int(success))}};
  if (success == 1) {
    s["status"] = Value(Value::Int(status));
    s["activated"] = Value(Value::Int(activated));
    s["mounted"] = Value(Value::Int(1));
  }
  return Value(s);
}

// Builds a getGripStatistics answer with fixed counts and volts, so that tests vary only the
// build-up times. The p95 is twice the p50 (62.5 gives 125 ms), or -1 when the p50 is negative,
// and the release time is always -1, the mark for not measured.
Value statisticsAnswer(double p50, double last) {
  return Value(Value::Struct{{"success", Value(Value::Int(1))},
                             {"grips", Value(Value::Int(7))},
                             {"releases", Value(Value::Int(6))},
                             {"parts_lost", Value(Value::Int(1))},
                             {"grips_without_vacuum", Value(Value::Int(0))},
                             {"build_up_ms_last", Value(last)},
                             {"build_up_ms_p50", Value(p50)},
                             {"build_up_ms_p95", Value(p50 < 0 ? -1.0 : 2 * p50)},
                             {"release_ms_last", Value(-1.0)},
                             {"input_volts", Value(23.75)}});
}

// Compares the whole text, so the order of the families, their HELP words and the number format
// are all pinned: a new or reworded series must be entered here too. Times come in as milliseconds
// and go out as seconds: 62.5 becomes 0.0625, its p95 of 125 becomes 0.125 and 70 becomes 0.07.
// The empty target gives samples without a target label, and the release time of -1 gives no
// series.
TEST(CellMetrics, ACellThatAnswersHasEverySeriesItMeasured) {
  const std::string text =
      render({sampleFrom("", statusAnswer(1, 1, 1), statisticsAnswer(62.5, 70.0))});
  EXPECT_EQ(text,
            "# HELP tolvan_gripper_up Whether the controller answered the last poll with values "
            "a gripper can have (1) or not (0).\n"
            "# TYPE tolvan_gripper_up gauge\n"
            "tolvan_gripper_up 1\n"
            "# HELP tolvan_gripper_status Gripper status as a state set: 1 for the current "
            "state, 0 for the others.\n"
            "# TYPE tolvan_gripper_status gauge\n"
            "tolvan_gripper_status{state=\"idle\"} 0\n"
            "tolvan_gripper_status{state=\"gripped\"} 1\n"
            "tolvan_gripper_status{state=\"no_part\"} 0\n"
            "tolvan_gripper_status{state=\"released\"} 0\n"
            "tolvan_gripper_status{state=\"unreadable\"} 0\n"
            "# HELP tolvan_gripper_status_code Gripper status code: 0 idle or not activated, 1 "
            "gripped, 2 no part, 3 released.\n"
            "# TYPE tolvan_gripper_status_code gauge\n"
            "tolvan_gripper_status_code 1\n"
            "# HELP tolvan_gripper_activated Whether the device is activated (1) or not (0).\n"
            "# TYPE tolvan_gripper_activated gauge\n"
            "tolvan_gripper_activated 1\n"
            "# HELP tolvan_gripper_monitor_running Whether the answering process runs the "
            "gripper's monitor (1) or not (0).\n"
            "# TYPE tolvan_gripper_monitor_running gauge\n"
            "tolvan_gripper_monitor_running 1\n"
            "# HELP tolvan_gripper_grips_total Grips the monitor carried out.\n"
            "# TYPE tolvan_gripper_grips_total counter\n"
            "tolvan_gripper_grips_total 7\n"
            "# HELP tolvan_gripper_releases_total Releases the monitor carried out.\n"
            "# TYPE tolvan_gripper_releases_total counter\n"
            "tolvan_gripper_releases_total 6\n"
            "# HELP tolvan_gripper_parts_lost_total Parts lost: the input fell below the "
            "threshold while the grip was on.\n"
            "# TYPE tolvan_gripper_parts_lost_total counter\n"
            "tolvan_gripper_parts_lost_total 1\n"
            "# HELP tolvan_gripper_grips_without_vacuum_total Grips after which the input did "
            "not rise above the threshold within 2 s.\n"
            "# TYPE tolvan_gripper_grips_without_vacuum_total counter\n"
            "tolvan_gripper_grips_without_vacuum_total 0\n"
            "# HELP tolvan_gripper_build_up_seconds Vacuum build-up time over the last 100 "
            "grips, by quantile.\n"
            "# TYPE tolvan_gripper_build_up_seconds summary\n"
            "tolvan_gripper_build_up_seconds{quantile=\"0.5\"} 0.0625\n"
            "tolvan_gripper_build_up_seconds{quantile=\"0.95\"} 0.125\n"
            "# HELP tolvan_gripper_build_up_last_seconds Vacuum build-up time of the last "
            "grip.\n"
            "# TYPE tolvan_gripper_build_up_last_seconds gauge\n"
            "tolvan_gripper_build_up_last_seconds 0.07\n"
            "# HELP tolvan_gripper_input_volts The last reading of the gripped input.\n"
            "# TYPE tolvan_gripper_input_volts gauge\n"
            "tolvan_gripper_input_volts 23.75\n"
            "# HELP tolvan_gripper_build_info The version of the program serving these "
            "metrics; always 1.\n"
            "# TYPE tolvan_gripper_build_info gauge\n"
            "tolvan_gripper_build_info{version=\"" TOLVAN_GRIPPER_VERSION "\"} 1\n");
}

// Two cells under one scrape: each family once, the down cell only as up 0, nothing
// carried over from what it said before.
TEST(CellMetrics, ADownCellIsOnlyUpZero) {
  const std::string text =
      render({sampleFrom("cell-1", statusAnswer(1, 3, 1), statisticsAnswer(-1.0, -1.0)),
              downSample("cell-2", down_reason::TIMEOUT, "no answer to getStatus in time")});
  // The two samples must be adjacent, with no second HELP or TYPE between them, and in the order
  // the cells were passed.
  EXPECT_NE(text.find("tolvan_gripper_up{target=\"cell-1\"} 1\n"
                      "tolvan_gripper_up{target=\"cell-2\"} 0\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("tolvan_gripper_down{target=\"cell-2\",reason=\"timeout\"} 1\n"),
            std::string::npos)
      << text;
  // Counts matches by searching again from one character past the last one found, until find()
  // gives npos.
  const auto count = [&text](const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  };
  // Exactly two lines may name the down cell, its up and its down sample; any further series for
  // it would raise the count.
  EXPECT_EQ(count("target=\"cell-2\""), 2U) << text;
  // Times not measured yet are left out, not written as -1.
  EXPECT_EQ(text.find("build_up_seconds{"), std::string::npos) << text;
  // Matches a sample of any family whose value is -1, not only the build-up times.
  EXPECT_EQ(text.find(" -1\n"), std::string::npos) << text;
  // The space after the name keeps longer names out of the count: without it,
  // "tolvan_gripper_status" would also match the TYPE line of tolvan_gripper_status_code.
  EXPECT_EQ(count("# TYPE tolvan_gripper_up "), 1U);
  EXPECT_EQ(count("# TYPE tolvan_gripper_status "), 1U);
  EXPECT_EQ(count("tolvan_gripper_down{target=\"cell-1\""), 0U) << text;
}

// STATUS_ERROR answers getStatus with success 0: the cell answers, its state is
// "unreadable" and no code is made up.
TEST(CellMetrics, AnUnreadableStatusIsAStateOfItsOwn) {
  // With success 0 the answer has no status or activated member at all, and boost::none stands for
  // statistics that were not obtained.
  const CellSample no_status = sampleFrom("x", statusAnswer(0, 0, 0), boost::none);
  EXPECT_TRUE(no_status.up);
  EXPECT_TRUE(no_status.status_unreadable);
  // Checks that the optional is unset, which differs from a status of 0: that is a real code,
  // idle.
  EXPECT_FALSE(no_status.status);
  EXPECT_FALSE(no_status.activated);
  EXPECT_FALSE(no_status.grips);
  const std::string text = render({no_status});
  // The state set is still written in full, with "unreadable" at 1 and the others at 0, so the sum
  // over the states stays 1.
  EXPECT_NE(text.find("tolvan_gripper_status{target=\"x\",state=\"unreadable\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("tolvan_gripper_status{target=\"x\",state=\"idle\"} 0\n"), std::string::npos)
      << text;
  // Searches for the bare name, so a HELP or TYPE line without samples would fail here too.
  EXPECT_EQ(text.find("tolvan_gripper_status_code"), std::string::npos) << text;
}

TEST(CellMetrics, MembersOfAnotherTypeAreLeftOut) {
  // The statistics here are a valid struct with success 0, a string where a count belongs and an
  // integer where statisticsAnswer() gives a double. None of this makes the cell down, unlike the
  // values in ImpossibleValuesMakeTheCellDown.
  const CellSample odd = sampleFrom("x", statusAnswer(1, 3, 1),
                                    Value(Value::Struct{{"success", Value(Value::Int(0))},
                                                        {"grips", Value("seven")},
                                                        {"input_volts", Value(Value::Int(3))}}));
  EXPECT_TRUE(odd.up);
  // ASSERT rather than EXPECT, because the next line dereferences the optional and must not run
  // when it is unset. Set and false means that the answer said no monitor runs.
  ASSERT_TRUE(odd.monitor_running);
  EXPECT_FALSE(*odd.monitor_running);
  EXPECT_FALSE(odd.grips);
  EXPECT_FALSE(odd.input_volts);
  // A plug-in without statistics (the call answered with a fault) still has its status.
  const CellSample old_plugin = sampleFrom("x", statusAnswer(1, 3, 1), boost::none);
  EXPECT_TRUE(old_plugin.up);
  EXPECT_EQ(old_plugin.status.value_or(-1), 3);
  // Unset, not false: without an answer to the statistics call nothing is known of the monitor.
  EXPECT_FALSE(old_plugin.monitor_running);
}

// Values no gripper can have fail the cell's poll, naming the member, instead of reaching
// Prometheus as a negative counter or a build-up of 1e305 s.
TEST(CellMetrics, ImpossibleValuesMakeTheCellDown) {
  // One bad pair of answers. detail is the text that down_detail must contain: the name of the
  // member at fault, or of the remote method when its whole answer has the wrong type.
  struct Case {
    const char* name;
    Value status;
    boost::optional<Value> statistics;
    const char* detail;
  };
  // Copies a good statistics answer and replaces one member, so that nothing else in the case can
  // be the cause of the failure.
  const auto with = [](const char* member, Value value) {
    Value::Struct s = statisticsAnswer(50.0, 50.0).asStruct();
    s[member] = std::move(value);
    return Value(s);
  };
  // Both start from a good status and break one member: 7 lies outside the codes 0 to 3, and -1 is
  // no flag, although it is a permitted value for times.
  Value::Struct bad_code = statusAnswer(1, 1, 1).asStruct();
  bad_code["status"] = Value(Value::Int(7));
  Value::Struct bad_flag = statusAnswer(1, 1, 1).asStruct();
  bad_flag["activated"] = Value(Value::Int(-1));
  // The limits are probed from several sides. 1e308 ms is finite, so a test for infinity and NaN
  // alone would let it pass, and -0.5 shows that -1 is the one negative time accepted. The count
  // cases use both integer types, Int and I8.
  const Case cases[] = {
      {"i8 minimum count", statusAnswer(1, 1, 1),
       with("grips", Value(Value::I8(std::numeric_limits<std::int64_t>::min()))), "grips"},
      {"negative int count", statusAnswer(1, 1, 1), with("parts_lost", Value(Value::Int(-1))),
       "parts_lost"},
      {"absurd time", statusAnswer(1, 1, 1), with("build_up_ms_p95", Value(1e308)),
       "build_up_ms_p95"},
      {"infinite time", statusAnswer(1, 1, 1),
       with("release_ms_last", Value(std::numeric_limits<double>::infinity())), "release_ms_last"},
      {"NaN time", statusAnswer(1, 1, 1),
       with("build_up_ms_last", Value(std::numeric_limits<double>::quiet_NaN())),
       "build_up_ms_last"},
      {"negative time other than -1", statusAnswer(1, 1, 1), with("build_up_ms_p50", Value(-0.5)),
       "build_up_ms_p50"},
      {"absurd volts", statusAnswer(1, 1, 1), with("input_volts", Value(1e9)), "input_volts"},
      {"status code beyond 3", Value(bad_code), boost::none, "status"},
      {"flag other than 0 or 1", Value(bad_flag), boost::none, "activated"},
      {"success other than 0 or 1", statusAnswer(1, 1, 1), with("success", Value(Value::Int(2))),
       "success"},
      {"status not a struct", Value("not a struct"), boost::none, "getStatus"},
      {"statistics not a struct", statusAnswer(1, 1, 1), Value(Value::Int(1)), "getGripStatistics"},
  };
  for (const Case& c : cases) {
    const CellSample cell = sampleFrom("x", c.status, c.statistics);
    EXPECT_FALSE(cell.up) << c.name;
    EXPECT_EQ(cell.down_reason, down_reason::IMPOSSIBLE_VALUE) << c.name;
    EXPECT_NE(cell.down_detail.find(c.detail), std::string::npos)
        << c.name << ": " << cell.down_detail;
    // Most of these cases carry a valid grips count of 7 beside the bad member; it must not be
    // written either, since one impossible value discards the whole poll.
    const std::string text = render({cell});
    EXPECT_EQ(text.find("grips_total"), std::string::npos) << c.name;
  }
  // The edges that are possible: zero counts, -1 times, the i8 maximum.
  const CellSample edge =
      sampleFrom("x", statusAnswer(1, 0, 0),
                 with("grips", Value(Value::I8(std::numeric_limits<std::int64_t>::max()))));
  // The down_detail in the message names the member that was refused, should one of these edges
  // stop being accepted.
  EXPECT_TRUE(edge.up) << edge.down_detail;
}

// The last grip's and release's times: when a poll first saw the count change; unknown
// until then, kept while the count stays, per cell.
TEST(CellMetrics, EventClockStampsTheFirstPollThatSawAChange) {
  // The clock remembers a cell for 100 s. The polls of "a" below are at most 20 s apart until the
  // jump from 1080 to 1300, which is meant to exceed that.
  EventClock clock(std::chrono::seconds(100));
  // Each poll starts from a fresh sample with its counts overwritten, so a time found in the
  // result can only have been put there by the clock.
  const auto poll = [&clock](const std::string& key, std::int64_t grips, std::int64_t releases,
                             double now) {
    CellSample cell = sampleFrom(key, statusAnswer(1, 1, 1), statisticsAnswer(50.0, 50.0));
    cell.grips = grips;
    cell.releases = releases;
    clock.stamp(key, cell, now);
    return cell;
  };
  // The first poll only sets the baseline: five grips have happened, but nothing tells when.
  EXPECT_FALSE(poll("a", 5, 5, 1000.0).last_grip_time);
  EXPECT_FALSE(poll("a", 5, 5, 1015.0).last_grip_time);
  CellSample a = poll("a", 6, 5, 1030.0);
  // The count went from 5 to 6 between the polls at 1015 and 1030; the stamp is the time of the
  // later poll, not of the grip itself. The releases stayed at 5, so their time is still unknown.
  EXPECT_EQ(a.last_grip_time.value_or(-1), 1030.0);
  EXPECT_FALSE(a.last_release_time);
  a = poll("a", 6, 6, 1045.0);
  // Only the releases changed at 1045, so the two times move independently and the grip keeps its
  // 1030.
  EXPECT_EQ(a.last_grip_time.value_or(-1), 1030.0);
  EXPECT_EQ(a.last_release_time.value_or(-1), 1045.0);
  // A restarted plug-in counts from 0 again: a change too.
  EXPECT_EQ(poll("a", 0, 6, 1060.0).last_grip_time.value_or(-1), 1060.0);
  // Another cell has its own.
  EXPECT_FALSE(poll("b", 6, 6, 1060.0).last_grip_time);
  // A down poll neither stamps nor forgets.
  CellSample down = downSample("a", down_reason::TIMEOUT, "");
  clock.stamp("a", down, 1070.0);
  EXPECT_FALSE(down.last_grip_time);
  // The count is still the 0 seen at 1060, so that time comes back. A clock that forgot the cell
  // on the down poll would give none, and one that took the missing count for a change would give
  // a later time.
  EXPECT_EQ(poll("a", 0, 6, 1080.0).last_grip_time.value_or(-1), 1060.0);
  // A cell not polled for longer than the clock remembers starts unknown again.
  EXPECT_FALSE(poll("a", 1, 6, 1300.0).last_grip_time);
  // The poll at 1300 set a new baseline of 1 grip, so the step to 2 at 1315 is a change again and
  // is stamped 1315.
  const std::string text = render({poll("a", 2, 6, 1315.0)});
  EXPECT_NE(text.find("tolvan_gripper_last_grip_timestamp_seconds{target=\"a\"} 1315\n"),
            std::string::npos)
      << text;
}

TEST(CellMetrics, ExtraLabelsFollowTheTarget) {
  // Site comes before robot in the expected text, so the labels keep the order given here and are
  // not sorted by name. The quote in the robot's value checks that extra labels are escaped as
  // well.
  CellSample cell = sampleFrom("cell-1", statusAnswer(1, 3, 1), boost::none);
  cell.labels = {{"site", "hall 2"}, {"robot", "r\"7"}};
  const std::string text = render({cell});
  EXPECT_NE(text.find("tolvan_gripper_up{target=\"cell-1\",site=\"hall 2\",robot=\"r\\\"7\"} 1\n"),
            std::string::npos)
      << text;
  // A family's own label, here state, comes after the target and the extra labels.
  EXPECT_NE(text.find("tolvan_gripper_status{target=\"cell-1\",site=\"hall 2\",robot=\"r\\\"7\","
                      "state=\"released\"} 1\n"),
            std::string::npos)
      << text;
}

// Covers the three characters that the Prometheus text format escapes in a label value: quote,
// backslash and newline. Each becomes two characters; a raw newline would split the sample over
// two lines.
TEST(CellMetrics, LabelValuesAreEscaped) {
  const std::string text = render({downSample("a\"b\\c\nd", down_reason::CONNECT, "")});
  EXPECT_NE(text.find("tolvan_gripper_up{target=\"a\\\"b\\\\c\\nd\"} 0\n"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace tolvan_metrics
