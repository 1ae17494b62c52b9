// The plug-in's diagnostic lines on standard output:
//   "[ERROR] [VQ_LINE] " or "[INFO] [VQ_LINE] ", the function name, " (", the line, "): ",
//   the message, a flushed line end.
#pragma once

#include <sstream>
#include <string>

namespace vomu_tolvan_gripper {
namespace detail {

/// Hands one whole line to the log sink (standard output, flushed, unless redirected with
/// setLogSink). Lines from several threads never interleave.
void writeLine(const std::string& line);

inline std::string formatLine(const char* level, const char* function, int line,
                              const std::string& message) {
  std::ostringstream out;
  out << level << function << " (" << line << "): " << message;
  return out.str();
}

}  // namespace detail
}  // namespace vomu_tolvan_gripper

#define VQ_LOG_AT(level, stream_expr) VQ_LOG_AS(level, __func__, stream_expr)

// A line under the name of `function`: a helper that logs for the call it serves keeps that
// call's name in the line.
#define VQ_LOG_AS(level, function, stream_expr)                                                   \
  do {                                                                                            \
    std::ostringstream vq_message_;                                                               \
    vq_message_ << stream_expr; /* a << chain: NOLINT(bugprone-macro-parentheses) */              \
    ::vomu_tolvan_gripper::detail::writeLine(                                                     \
        ::vomu_tolvan_gripper::detail::formatLine(level, function, __LINE__, vq_message_.str())); \
  } while (false)

#define VQ_ERROR(stream_expr) VQ_LOG_AT("[ERROR] [VQ_LINE] ", stream_expr)
#define VQ_INFO(stream_expr) VQ_LOG_AT("[INFO] [VQ_LINE] ", stream_expr)
#define VQ_ERROR_AS(function, stream_expr) VQ_LOG_AS("[ERROR] [VQ_LINE] ", function, stream_expr)
#define VQ_INFO_AS(function, stream_expr) VQ_LOG_AS("[INFO] [VQ_LINE] ", function, stream_expr)
