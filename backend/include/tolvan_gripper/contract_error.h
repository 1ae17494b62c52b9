// The root of what the records' contract throws.
//
// Every exception the contract throws is a ContractError (or derives from it), so a tool
// that wants to tell the contract's failures from others catches that one type. Most calls
// of the contract report failures as results instead (a false return with the reason, a
// ControllerState); what does throw is setting up and mapping the records.
//
// A ContractError is a Boost interprocess exception, with its error code and, where there
// is one, the system error number: callers that catch boost::interprocess::
// interprocess_exception around the records keep catching it. (A root beside Boost's, such
// as std::runtime_error, would give these exceptions two std::exception bases, and a
// `catch (const std::exception&)` would no longer catch them.)
//
// Not derived from it: boost::interprocess::lock_exception, which a record's cell mutex
// throws as Boost's own mutexes do (shared_memory.h), and std::bad_alloc.
#pragma once

#include <string>

#include <boost/interprocess/errors.hpp>
#include <boost/interprocess/exceptions.hpp>

namespace vomu_tolvan_gripper {

/// A failure of the records' contract: what failed, and Boost's error code and system error
/// number of it.
class ContractError : public boost::interprocess::interprocess_exception {
 public:
  /// `error` with Boost's own text of it as what() (the system's message of the error
  /// number, where there is one). Any thread; throws nothing (Boost keeps an empty text
  /// when it cannot allocate one).
  explicit ContractError(const boost::interprocess::error_info& error);
  /// `error` with `text` as what(). Any thread; throws nothing.
  ContractError(const boost::interprocess::error_info& error, std::string text);
  ~ContractError() override;

  /// The text given at construction, else Boost's text of the error. Any thread.
  const char* what() const noexcept override;

 private:
  std::string text_;
};

}  // namespace vomu_tolvan_gripper
