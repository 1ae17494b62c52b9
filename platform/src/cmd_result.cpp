/*
 * Maps a result kind to a constant string; values outside the three cases give "UNKNOWN".
 */
#include "tq3_program_api/cmd_result.h"

namespace tq3_program_api {

const char* toString(ResultKind kind) {
  switch (kind) {
    case OK:
      return "OK";
    case EXCEPTION:
      return "EXCEPTION";
    case ERROR:
      return "ERROR";
  }
  return "UNKNOWN";
}

}  // namespace tq3_program_api
