/*
 * Takes a read-only copy of the four shared records and turns it into text lines or JSON, along
 * with whose records they are. readRecords opens one view per record, settles a single kind for
 * the whole attempt, and copies values only once all four are open and share an owner. The
 * resulting RecordsSnapshot goes with a ControllerState, which the caller obtains separately, to
 * recordsText or recordsJson, and both check the kind before using a record value. anySharedName
 * and sharedNamesForeign look at the records afresh rather than at a snapshot.
 */
#include "cli/shared_records.h"

#include <unistd.h>

#include <sys/stat.h>

#include <chrono>

#include "common/json_text.h"
#include "common/number_text.h"
#include "tolvan_gripper/record_reader.h"
#include "tolvan_gripper/records.h"

namespace tolvan_sim {
namespace {

namespace vtg = vomu_tolvan_gripper;

// A lock held longer than this by a writer is reported, not waited on: its holder is
// stopped or stuck, and a read-only command must not hang on it.
constexpr std::chrono::milliseconds HELD_LOCK_WAIT{500};

// Maps one record into view. On failure it appends exactly one line to problems, which readRecords
// relies on when it takes the first one as the error.
template <typename Record>
bool openRecord(vtg::RecordView<Record>& view, const char* suffix, RecordsSnapshot* snapshot,
                bool* any_missing) {
  std::string error;
  bool missing = false;
  if (view.open(suffix, &error, &missing)) return true;
  *any_missing = *any_missing || missing;
  snapshot->problems.push_back(missing ? vtg::recordName(suffix) + ": not found" : error);
  return false;
}

// Notes a copy taken while another process held the lock all through the wait.
template <typename Value>
Value settled(const vtg::CellCopy<Value>& copy, const char* what, RecordsSnapshot* snapshot) {
  // held_by is 0 when no lock stood in the way; otherwise the copied value is still returned and
  // the note tells the reader how it was obtained.
  if (copy.held_by != 0) {
    snapshot->held.push_back(std::string(what) + " record's lock is held by thread " +
                             std::to_string(copy.held_by) + " (a stopped or stuck process?)");
  }
  return copy.value;
}

// Takes the raw integer rather than the enum, since shared memory can hold a number that names no
// status; that case gets its own text.
const char* statusMeaning(std::int32_t status) {
  switch (status) {
    case vtg::IDLE_OR_ERROR:
      return "nothing published yet";
    case vtg::RELEASED:
      return "input 12.0 V or lower";
    case vtg::NO_PART:
      return "a grip ended with no part";
    case vtg::GRIPPED:
      return "input above 12.0 V";
    case vtg::STATUS_ERROR:
      return "the gripped input is not among the controller's records";
    default:
      return "not a status value";
  }
}

// What "getStatus" reports for a record value: a code, or {success: 0} for STATUS_ERROR. A
// plain pair rather than an optional, which GCC's sanitizer builds take for read
// uninitialised once inlined.
struct GetStatusAnswer {
  bool answers_code;
  std::int32_t code;
};

// STATUS_ERROR is singled out before the mapping because it has no code to report; the 0 beside
// false is a filler, so check answers_code before using code.
GetStatusAnswer getStatusCode(std::int32_t record_status) {
  if (record_status == vtg::STATUS_ERROR) return {false, 0};
  return {true, vtg::remoteStatusCode(static_cast<vtg::GripperStatus>(record_status))};
}

std::string statusLine(std::int32_t status) {
  const auto remote = getStatusCode(status);
  return "status: " + vtg::statusText(status) + " (" + statusMeaning(status) + "; record value " +
         std::to_string(status) + ", " +
         (!remote.answers_code ? std::string("getStatus answers success 0")
                               : "getStatus code " + std::to_string(remote.code)) +
         ")";
}

// Whose records these are, for a reader of another user.
std::string ownerLine(uid_t owner) {
  // recordsText asks for this line only when the owner is not the effective user, so a trusted
  // owner here is root.
  const std::string me = vtg::uidText(::geteuid());
  if (vtg::trustedOwner(owner)) {
    return "records: of " + vtg::uidText(owner) + ", read-only for this user (" + me +
           "): only their owner may post commands";
  }
  return "records: of " + vtg::uidText(owner) + ", not of this user (" + me +
         ") or root: not trusted (only records of this user or root are; these may be "
         "another user's forgery)";
}

}  // namespace

// Answers true for a snapshot that was not read, so a caller has to look at the kind as well
// before relying on the values.
bool recordsTrusted(const RecordsSnapshot& records) {
  return records.kind != RecordsSnapshot::READ || vtg::trustedOwner(records.owner);
}

std::string sharedStateOwner(uid_t owner) {
  return vtg::recordPath(vtg::LOAD_RECORD_SUFFIX) + " and the other three records belong to " +
         vtg::uidText(owner);
}

bool anySharedName() {
  for (const char* suffix : vtg::RECORD_SUFFIXES) {
    // lstat does not follow a symbolic link, so a dangling link under one of the names still
    // counts as existing. Any lstat failure counts as absent.
    struct stat st {};
    if (::lstat(vtg::recordPath(suffix).c_str(), &st) == 0) return true;
  }
  return false;
}

bool sharedNamesForeign() {
  const uid_t owner = vtg::recordsOwner();
  // An owner of -1 means there is none to compare with, which is not foreign. Root is exempt
  // whoever owns the records.
  return owner != static_cast<uid_t>(-1) && owner != ::geteuid() && ::geteuid() != 0;
}

RecordsSnapshot readRecords() {
  RecordsSnapshot snapshot;
  vtg::RecordView<vtg::LoadRecord> load;
  vtg::RecordView<vtg::StatusRecord> status;
  vtg::RecordView<vtg::ActionRecord> action;
  vtg::RecordView<vtg::CounterRecord> counter;
  bool missing = false;
  // The single & is deliberate: && would stop at the first failure, and problems would then lack a
  // line for the other records that cannot be opened.
  const bool opened = openRecord(load, vtg::LOAD_RECORD_SUFFIX, &snapshot, &missing) &
                      openRecord(status, vtg::STATUS_RECORD_SUFFIX, &snapshot, &missing) &
                      openRecord(action, vtg::ACTION_RECORD_SUFFIX, &snapshot, &missing) &
                      openRecord(counter, vtg::COUNTER_RECORD_SUFFIX, &snapshot, &missing);
  if (!opened) {
    snapshot.kind = RecordsSnapshot::FAILED;
    for (const auto& problem : snapshot.problems) {
      // The kind depends on wording inside the reader's error text, so changing that phrase there
      // turns PERMISSION_DENIED into FAILED here.
      if (problem.find("may not be opened") != std::string::npos) {
        snapshot.kind = RecordsSnapshot::PERMISSION_DENIED;
      }
    }
    // Runs last so that a missing record outranks the others: with one record absent and another
    // not permitted, the kind is MISSING.
    if (missing) snapshot.kind = RecordsSnapshot::MISSING;
    snapshot.error = snapshot.problems.front();
    return snapshot;
  }
  snapshot.owner = load.owner();
  // One owner field stands for all four records in every later trust decision, so a mixed set is
  // refused before anything is copied.
  if (status.owner() != snapshot.owner || action.owner() != snapshot.owner ||
      counter.owner() != snapshot.owner) {
    snapshot.kind = RecordsSnapshot::FAILED;
    snapshot.error = "the four records belong to different users: refused";
    return snapshot;
  }
  // The records are copied one after another, so the snapshot is not a single instant across them.
  // Each copy has its own wait of up to 500 ms, so four held locks can add up to about 2 s.
  const auto payload = load.copy<vtg::LoadData>(HELD_LOCK_WAIT);
  // A payload whose writer died holding its lock may be torn; the next process that takes
  // the lock resets it to the zero load, so that is what it reads as.
  snapshot.payload_reset = payload.owner_died;
  const vtg::LoadData data =
      payload.owner_died ? vtg::LoadData() : settled(payload, "payload", &snapshot);
  // This order is a contract: describeLoad picks values by index and recordsJson pairs them with
  // LOAD_FIELD_NAMES by index, so mass must stay at 0 and yz at 9.
  snapshot.payload = {data.mass, data.x,  data.y,  data.z,  data.xx,
                      data.yy,   data.zz, data.xy, data.xz, data.yz};
  snapshot.status = settled(status.copy<vtg::GripperStatus>(HELD_LOCK_WAIT), "status", &snapshot);
  snapshot.action = settled(action.copy<vtg::GripperAction>(HELD_LOCK_WAIT), "action", &snapshot);
  snapshot.request_increment =
      settled(counter.copy<std::uint64_t>(HELD_LOCK_WAIT), "request_increment", &snapshot);
  snapshot.kind = RecordsSnapshot::READ;
  return snapshot;
}

// The first nonzero answer wins, in the order released, gripped, no part, error. For example, 0,
// 1, 0, 0 gives the name of GRIPPED, and four zeros give UNKNOWN.
std::string statusFromQueries(double released, double gripped, double no_part, double error) {
  // isError answers 1 for IDLE_OR_ERROR only (STATUS_ERROR makes every query throw).
  if (released != 0) return vtg::statusName(vtg::RELEASED);
  if (gripped != 0) return vtg::statusName(vtg::GRIPPED);
  if (no_part != 0) return vtg::statusName(vtg::NO_PART);
  if (error != 0) return vtg::statusName(vtg::IDLE_OR_ERROR);
  return "UNKNOWN";
}

std::string describeLoad(const LoadValues& v) {
  const auto n = [](double x) { return formatNumber(x); };
  return "mass=" + n(v[0]) + " kg, cog x=" + n(v[1]) + " y=" + n(v[2]) + " z=" + n(v[3]) +
         " m, inertia xx=" + n(v[4]) + " yy=" + n(v[5]) + " zz=" + n(v[6]) + " xy=" + n(v[7]) +
         " xz=" + n(v[8]) + " yz=" + n(v[9]) + " kg·m²";
}

std::vector<std::string> recordsText(const RecordsSnapshot& records,
                                     const ControllerState& controller) {
  std::vector<std::string> lines;
  switch (records.kind) {
    case RecordsSnapshot::PERMISSION_DENIED:
      lines.push_back("records: permission denied (they belong to another user)");
      return lines;
    case RecordsSnapshot::MISSING:
      for (const auto& problem : records.problems) lines.push_back("missing: " + problem);
      lines.push_back(controller.alive() ? "records: none"
                                         : "records: none (no controller running)");
      lines.push_back("controller " + controller.describe(false));
      return lines;
    case RecordsSnapshot::FAILED:
      lines.push_back("records: reading failed: " + records.error);
      return lines;
    case RecordsSnapshot::READ:
      break;
  }
  lines.push_back("controller " + controller.describe(true));
  if (records.owner != ::geteuid()) lines.push_back(ownerLine(records.owner));
  lines.push_back(statusLine(records.status));
  std::string action = "action: " + vtg::actionText(records.action);
  // A posted action needs a running controller to be carried out, so the remark is added only when
  // one is posted and none runs.
  if (records.action != vtg::NONE && !controller.running()) {
    action += " (still posted; no monitor will carry it out)";
  }
  lines.push_back(action);
  lines.push_back("request_increment: " + std::to_string(records.request_increment));
  // The load record keeps what the last grip posted; the robot's payload variable is the
  // controller's and may hold the zero load since a release.
  lines.push_back("load record (payload of the last grip): " + describeLoad(records.payload));
  if (records.payload_reset) {
    lines.push_back(
        "note: the payload's last writer died holding its lock; the payload reads as the zero "
        "load, to which the next process that takes the lock resets it");
  }
  for (const auto& held : records.held)
    lines.push_back("note: the " + held + "; copied without it");
  return lines;
}

// Every key is present in each case, so a consumer need not test for it: pid becomes null when it
// is not positive, and activation_error is empty unless activation failed.
std::string controllerJson(const ControllerState& controller, bool records_exist) {
  JsonObject object;
  if (controller.pid > 0) {
    object.integer("pid", controller.pid);
  } else {
    object.null("pid");
  }
  object.boolean("running", controller.running());
  object.string("phase", controller.name());
  object.string("state", controller.describe(records_exist));
  object.string("activation_error",
                controller.kind == ControllerState::ACTIVATION_FAILED ? controller.reason : "");
  object.integer("xmlrpc_port", controller.xmlrpc_port);
  return object.str();
}

std::string recordsJson(const RecordsSnapshot& records, const ControllerState& controller) {
  JsonObject object;
  object.raw("controller", controllerJson(controller, records.kind != RecordsSnapshot::MISSING));
  // Indexed by the kind's numeric value, so the entries must follow the order of
  // RecordsSnapshot::Kind, from READ at 0 to FAILED at 3. A new kind needs its text added at the
  // same position.
  const char* kinds[] = {"read", "missing", "permission denied", "failed"};
  object.string("records", kinds[records.kind]);
  if (records.kind == RecordsSnapshot::FAILED) object.string("error", records.error);
  if (records.kind == RecordsSnapshot::READ) {
    std::vector<std::string> held = records.held;
    std::string list = "[";
    // The list starts as one bracket, so its size is 1 only before the first entry, which
    // therefore gets no comma; two entries a and b give ["a","b"].
    for (const auto& line : held) list += (list.size() > 1 ? "," : "") + jsonString(line);
    object.raw("held_locks", list + "]");
  }
  // Anything but READ ends here, leaving out the value keys instead of printing the snapshot's
  // defaults as if they had been read.
  if (records.kind != RecordsSnapshot::READ) return object.str();
  object.integer("owner", records.owner);
  object.boolean("owner_trusted", vtg::trustedOwner(records.owner));
  object.string("status", vtg::statusText(records.status));
  object.integer("status_value", records.status);
  const auto remote = getStatusCode(records.status);
  if (!remote.answers_code) {
    object.null("getstatus_code");
  } else {
    object.integer("getstatus_code", remote.code);
  }
  object.string("action", vtg::actionText(records.action));
  object.integer("action_value", records.action);
  object.integer("request_increment", static_cast<std::int64_t>(records.request_increment));
  JsonObject payload;
  for (std::size_t i = 0; i < records.payload.size(); ++i) {
    payload.number(LOAD_FIELD_NAMES[i], records.payload[i]);
  }
  object.raw("payload", payload.str());
  object.boolean("payload_reset", records.payload_reset);
  return object.str();
}

}  // namespace tolvan_sim
