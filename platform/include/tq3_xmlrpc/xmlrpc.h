// The host's XML-RPC layer: values, parameters, methods and the process-wide registry.
// A transport (HTTP) calls Registry::dispatch; devices register through XmlRpcServer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace tq3_xmlrpc {

/// An XML-RPC value: nil, bool, 32-bit int, 64-bit int, double, string, array or struct.
class Value {
 public:
  enum class Type { NIL, BOOL, INT, I8, DOUBLE, STRING, ARRAY, STRUCT };
  /// Tag types that pick the integer width explicitly.
  struct Int {
    explicit Int(std::int32_t v) : value(v) {}
    std::int32_t value;
  };
  struct I8 {
    explicit I8(std::int64_t v) : value(v) {}
    std::int64_t value;
  };
  using Array = std::vector<Value>;
  /// Members ordered by name.
  using Struct = std::map<std::string, Value>;

  Value();  ///< nil
  Value(Int v);
  Value(I8 v);
  explicit Value(bool v);
  explicit Value(double v);
  explicit Value(std::string v);
  explicit Value(const char* v);
  explicit Value(Array v);
  explicit Value(Struct v);

  Type type() const { return type_; }
  /// Typed access; throws std::invalid_argument when the value has another type.
  bool asBool() const;
  std::int32_t asInt() const;
  std::int64_t asI8() const;
  double asDouble() const;
  const std::string& asString() const;
  const Array& asArray() const;
  const Struct& asStruct() const;

  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }

 private:
  Type type_ = Type::NIL;
  bool b_ = false;
  std::int64_t i_ = 0;
  double d_ = 0.0;
  std::string s_;
  Array a_;
  Struct m_;
};

/// Name of a value type ("bool", "int", "i8", "double", "string", "array", "struct", "nil").
const char* toString(Value::Type type);

/// A parameter that is missing or of the wrong type. Transports answer it with a fault.
class ParamError : public std::invalid_argument {
 public:
  explicit ParamError(const std::string& message) : std::invalid_argument(message) {}
};

/// The parameters of one call.
class Params {
 public:
  Params() = default;
  explicit Params(std::vector<Value> values) : values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const Value& at(std::size_t i) const;  ///< throws ParamError when missing
  /// Typed reads; throw ParamError for a missing parameter or another type,
  /// e.g. "parameter 0: expected bool, got int".
  bool getBool(std::size_t i) const;
  std::int32_t getInt(std::size_t i) const;
  double getDouble(std::size_t i) const;
  std::string getString(std::size_t i) const;

 private:
  std::vector<Value> values_;
};

class Method {
 public:
  virtual ~Method() = default;
  virtual Value execute(const Params& a_params) = 0;
};

/// No method is registered under the name.
class UnknownMethod : public std::runtime_error {
 public:
  explicit UnknownMethod(const std::string& name) : std::runtime_error("unknown method: " + name) {}
};

/// The process-wide method registry. Thread-safe; calls may run concurrently.
class Registry {
 public:
  /// The registry. Stays usable while libraries are unloaded at process exit.
  static Registry& instance();

  /// Registers a method under a name, replacing any earlier registration of the name.
  void add(const std::string& name, boost::shared_ptr<Method> method);
  /// Removes the name. With `expected`, only if the name is still registered to that method
  /// (so a newer registration stays). Waits for calls of the removed method in flight,
  /// except a call made on this thread. Returns true if something was removed.
  bool remove(const std::string& name, const Method* expected = nullptr);
  /// Registered names, sorted.
  std::vector<std::string> names() const;
  bool contains(const std::string& name) const;

  /// Calls the method registered under the name. Throws UnknownMethod, and passes on
  /// whatever the method throws.
  Value dispatch(const std::string& name, const Params& params);

 private:
  struct Entry {
    boost::shared_ptr<Method> method;
  };
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::map<std::string, Entry> methods_;
  /// Calls running, per method and calling thread, so remove() can skip its own thread's.
  /// A few at a time: a flat list whose room stays, so a call allocates nothing here.
  struct InFlightCalls {
    const Method* method;
    std::thread::id thread;
    int count;
  };
  std::vector<InFlightCalls> in_flight_;
};

/// A handle on the registry without state of its own; registrations outlive it.
class XmlRpcServer {
 public:
  void addMethod(const std::string& name, boost::shared_ptr<Method> method);
  void removeMethod(const std::string& name);
  /// Removes the name only while it is registered to `expected` (see Registry::remove).
  void removeMethod(const std::string& name, const Method* expected);
};

}  // namespace tq3_xmlrpc
