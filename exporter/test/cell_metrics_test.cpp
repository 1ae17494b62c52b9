// The metrics text from the remote methods' answers.
#include "cell_metrics.h"

#include <string>

#include <gtest/gtest.h>

namespace tolvan_metrics {
namespace {

using tq3_xmlrpc::Value;

// Builds a getStatus answer. With a success other than 1 it holds nothing else, and `status` and
// `activated` are ignored.
Value statusAnswer(int success, int status, int activated) {
  Value::Struct s{{"success", Value(Value::Int(success))}};
  if (success == 1) {
    s["status"] = Value(Value::Int(status));
    s["activated"] = Value(Value::Int(activated));
    s["mounted"] = Value(Value::Int(1));
  }
  return Value(s);
}

// Builds a statistics answer with fixed counters. p95 is twice p50, so 62.5 gives 125, and a
// negative p50 makes both negative, the mark for not measured. release_ms_last is -1 throughout,
// so no release series comes from it.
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

// Compares the whole text, which pins the families' order, their headers and the number format; a
// changed help text has to be changed here too. Times arrive in ms and are written in seconds:
// 62.5 becomes 0.0625, 125 becomes 0.125 and 70 becomes 0.07. The release family is missing,
// headers included, because its only value is -1.
TEST(CellMetrics, ACellThatAnswersHasEverySeriesItMeasured) {
  const std::string text =
      render({sampleFrom("", statusAnswer(1, 1, 1), statisticsAnswer(62.5, 70.0))});
  EXPECT_EQ(text,
            "# HELP tolvan_gripper_up Whether the controller answered the last poll (1) or not "
            "(0).\n"
            "# TYPE tolvan_gripper_up gauge\n"
            "tolvan_gripper_up 1\n"
            "# HELP tolvan_gripper_status Gripper status: 0 idle or not activated, 1 gripped, 2 "
            "no part, 3 released.\n"
            "# TYPE tolvan_gripper_status gauge\n"
            "tolvan_gripper_status 1\n"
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
            "tolvan_gripper_input_volts 23.75\n");
}

// Two cells under one scrape: each family once, the down cell only as up 0, nothing
// carried over from what it said before.
TEST(CellMetrics, ADownCellIsOnlyUpZero) {
  // cell-2 has statistics but no status answer: sampleFrom() still stores the figures, and the up
  // check in the writers must keep them out. cell-1 is up, with all its times at -1.
  const std::string text =
      render({sampleFrom("cell-1", statusAnswer(1, 3, 1), statisticsAnswer(-1.0, -1.0)),
              sampleFrom("cell-2", boost::none, statisticsAnswer(50.0, 50.0))});
  EXPECT_NE(text.find("tolvan_gripper_up{target=\"cell-1\"} 1\n"
                      "tolvan_gripper_up{target=\"cell-2\"} 0\n"),
            std::string::npos)
      << text;
  // Counts the places where `needle` starts, moving on by one character after each hit.
  const auto count = [&text](const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  };
  // The one hit is the up line; a leaked figure would add a second.
  EXPECT_EQ(count("target=\"cell-2\""), 1U) << text;
  // Times not measured yet are left out, not written as -1.
  EXPECT_EQ(text.find("build_up_seconds{"), std::string::npos) << text;
  EXPECT_EQ(text.find(" -1\n"), std::string::npos) << text;
  // The space after the name keeps a longer family name with the same beginning from being
  // counted.
  EXPECT_EQ(count("# TYPE tolvan_gripper_up "), 1U);
  EXPECT_EQ(count("# TYPE tolvan_gripper_status "), 1U);
}

TEST(CellMetrics, UnreadableStatusAndOddAnswersLeaveSeriesOut) {
  // The controller answered but reported success 0: that is up without a status, not down.
  const CellSample no_status = sampleFrom("x", statusAnswer(0, 0, 0), boost::none);
  EXPECT_TRUE(no_status.up);
  EXPECT_FALSE(no_status.status);
  EXPECT_FALSE(no_status.activated);
  EXPECT_FALSE(no_status.grips);

  // A string in place of the status struct still counts as an answer. In the statistics, success 0
  // means a monitor known not to run, while grips as text and volts as an integer fail the type
  // checks and stay unset.
  const CellSample odd = sampleFrom("x", Value("not a struct"),
                                    Value(Value::Struct{{"success", Value(Value::Int(0))},
                                                        {"grips", Value("seven")},
                                                        {"input_volts", Value(Value::Int(3))}}));
  EXPECT_TRUE(odd.up);
  EXPECT_FALSE(odd.status);
  // ASSERT ends the test here on failure, since the next line dereferences the optional.
  ASSERT_TRUE(odd.monitor_running);
  EXPECT_FALSE(*odd.monitor_running);
  EXPECT_FALSE(odd.grips);
  EXPECT_FALSE(odd.input_volts);
}

// The name holds a quote, a backslash and a real line break. Each becomes two characters in the
// output, which keeps the sample on one line; the expected literal doubles the backslashes once
// more for C++. With neither answer present, the up line is the only one to carry the label.
TEST(CellMetrics, LabelValuesAreEscaped) {
  const std::string text = render({sampleFrom("a\"b\\c\nd", boost::none, boost::none)});
  EXPECT_NE(text.find("tolvan_gripper_up{target=\"a\\\"b\\\\c\\nd\"} 0\n"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace tolvan_metrics
