/*
 * Holds typed XML-RPC values, reads them as call parameters and runs named methods from one
 * process-wide registry. Value accessors convert nothing: the stored type has to match.
 * Registry::dispatch() finds the method and marks the call in flight under the mutex, then runs
 * execute() without it, so calls can overlap and a method may use the registry itself. remove()
 * withdraws the name first and then waits on those marks, which every finishing call updates.
 */
#include "tq3_xmlrpc/xmlrpc.h"

#include <algorithm>
#include <utility>

namespace tq3_xmlrpc {
namespace {

std::invalid_argument typeError(Value::Type wanted, Value::Type actual) {
  return std::invalid_argument(std::string("XML-RPC value: expected ") + toString(wanted) +
                               ", got " + toString(actual));
}

}  // namespace

// --- Value ---

Value::Value() = default;
Value::Value(Int v) : type_(Type::INT), i_(v.value) {}
Value::Value(I8 v) : type_(Type::I8), i_(v.value) {}
Value::Value(bool v) : type_(Type::BOOL), b_(v) {}
Value::Value(double v) : type_(Type::DOUBLE), d_(v) {}
Value::Value(std::string v) : type_(Type::STRING), s_(std::move(v)) {}
// Without this overload a string literal would pick the bool constructor, because a pointer
// converts to bool in preference to std::string. Null becomes an empty string.
Value::Value(const char* v) : type_(Type::STRING), s_(v != nullptr ? v : "") {}
Value::Value(Array v) : type_(Type::ARRAY), a_(std::move(v)) {}
Value::Value(Struct v) : type_(Type::STRUCT), m_(std::move(v)) {}

bool Value::asBool() const {
  if (type_ != Type::BOOL) throw typeError(Type::BOOL, type_);
  return b_;
}

// An I8 is refused even when its number would fit: both integer types share i_, and only the tag
// tells them apart.
std::int32_t Value::asInt() const {
  if (type_ != Type::INT) throw typeError(Type::INT, type_);
  return static_cast<std::int32_t>(i_);
}

std::int64_t Value::asI8() const {
  if (type_ != Type::I8) throw typeError(Type::I8, type_);
  return i_;
}

double Value::asDouble() const {
  if (type_ != Type::DOUBLE) throw typeError(Type::DOUBLE, type_);
  return d_;
}

const std::string& Value::asString() const {
  if (type_ != Type::STRING) throw typeError(Type::STRING, type_);
  return s_;
}

const Value::Array& Value::asArray() const {
  if (type_ != Type::ARRAY) throw typeError(Type::ARRAY, type_);
  return a_;
}

const Value::Struct& Value::asStruct() const {
  if (type_ != Type::STRUCT) throw typeError(Type::STRUCT, type_);
  return m_;
}

bool Value::operator==(const Value& other) const {
  // INT 5 and I8 5 are unequal, although both keep 5 in i_.
  if (type_ != other.type_) {
    return false;
  }
  switch (type_) {
    case Type::NIL:
      return true;
    case Type::BOOL:
      return b_ == other.b_;
    case Type::INT:
    case Type::I8:
      return i_ == other.i_;
    case Type::DOUBLE:
      return d_ == other.d_;
    case Type::STRING:
      return s_ == other.s_;
    case Type::ARRAY:
      return a_ == other.a_;
    case Type::STRUCT:
      return m_ == other.m_;
  }
  return false;
}

const char* toString(Value::Type type) {
  switch (type) {
    case Value::Type::NIL:
      return "nil";
    case Value::Type::BOOL:
      return "bool";
    case Value::Type::INT:
      return "int";
    case Value::Type::I8:
      return "i8";
    case Value::Type::DOUBLE:
      return "double";
    case Value::Type::STRING:
      return "string";
    case Value::Type::ARRAY:
      return "array";
    case Value::Type::STRUCT:
      return "struct";
  }
  return "unknown";
}

// --- Params ---

const Value& Params::at(std::size_t i) const {
  if (i >= values_.size()) {
    throw ParamError("parameter " + std::to_string(i) + ": missing");
  }
  return values_[i];
}

namespace {

// Checks the type ahead of the accessor, whose own error can't name the index. Reading a string at
// index 1 with getInt() gives "parameter 1: expected int, got string".
const Value& typed(const Params& params, std::size_t i, Value::Type wanted) {
  const Value& v = params.at(i);
  if (v.type() != wanted) {
    throw ParamError("parameter " + std::to_string(i) + ": expected " + toString(wanted) +
                     ", got " + toString(v.type()));
  }
  return v;
}

}  // namespace

bool Params::getBool(std::size_t i) const { return typed(*this, i, Value::Type::BOOL).asBool(); }

std::int32_t Params::getInt(std::size_t i) const {
  return typed(*this, i, Value::Type::INT).asInt();
}

double Params::getDouble(std::size_t i) const {
  return typed(*this, i, Value::Type::DOUBLE).asDouble();
}

std::string Params::getString(std::size_t i) const {
  return typed(*this, i, Value::Type::STRING).asString();
}

// --- Registry ---

Registry& Registry::instance() {
  // Never destroyed: plug-ins withdraw their methods from static destructors at exit.
  static Registry* const registry = new Registry();
  return *registry;
}

// Registering a name again replaces its method without waiting for calls still running on the old
// one; each of them holds its own reference.
void Registry::add(const std::string& name, boost::shared_ptr<Method> method) {
  if (!method) {
    throw std::invalid_argument("XML-RPC registry: null method for " + name);
  }
  boost::shared_ptr<Method> replaced;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = methods_[name];
    replaced = std::move(entry.method);
    entry.method = std::move(method);
  }
  // `replaced` may be the last owner; its destructor runs outside the lock.
}

// Returns false when the name is absent or now belongs to a method other than `expected`, so an
// owner that has been replaced can't withdraw its successor. A null `expected` matches whatever is
// registered.
bool Registry::remove(const std::string& name, const Method* expected) {
  boost::shared_ptr<Method> removed;
  std::unique_lock<std::mutex> lock(mutex_);
  const auto it = methods_.find(name);
  if (it == methods_.end() || (expected != nullptr && it->second.method.get() != expected)) {
    return false;
  }
  removed = std::move(it->second.method);
  // Erased before the wait: dispatch() can't find this entry any more, so no new call through it
  // prolongs the wait.
  methods_.erase(it);

  const Method* const key = removed.get();
  const auto self = std::this_thread::get_id();
  // Marks are matched by object, so calls made through a second name of the same method count too.
  // Calls on this thread are left out, or a method removing itself would wait for its own return.
  // The wait releases the mutex, which finishing calls need.
  idle_.wait(lock, [&] {
    return std::none_of(in_flight_.begin(), in_flight_.end(), [&](const InFlightCalls& calls) {
      return calls.method == key && calls.thread != self && calls.count > 0;
    });
  });
  lock.unlock();
  removed.reset();  // may destroy the method; not under the lock
  return true;
}

std::vector<std::string> Registry::names() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  names.reserve(methods_.size());
  for (const auto& entry : methods_) {
    names.push_back(entry.first);
  }
  return names;
}

bool Registry::contains(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return methods_.count(name) != 0;
}

// Runs the method on the calling thread and lets its exceptions through. The reference taken under
// the lock keeps the method alive if it is replaced meanwhile.
Value Registry::dispatch(const std::string& name, const Params& params) {
  boost::shared_ptr<Method> method;
  const auto self = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = methods_.find(name);
    if (it == methods_.end()) {
      throw UnknownMethod(name);
    }
    method = it->second.method;
    // One entry per method and thread: a method that dispatches itself raises the count to 2, and
    // the end of the inner call lowers it to 1.
    const auto mine = std::find_if(in_flight_.begin(), in_flight_.end(), [&](const auto& calls) {
      return calls.method == method.get() && calls.thread == self;
    });
    if (mine != in_flight_.end()) {
      ++mine->count;
    } else {
      in_flight_.push_back({method.get(), self, 1});
    }
  }

  // Ends the in-flight mark however execute() leaves, then wakes remove().
  struct InFlight {
    Registry& registry;
    const Method* key;
    std::thread::id thread;
    ~InFlight() {
      {
        std::lock_guard<std::mutex> lock(registry.mutex_);
        auto& calls = registry.in_flight_;
        const auto mine = std::find_if(calls.begin(), calls.end(), [&](const auto& entry) {
          return entry.method == key && entry.thread == thread;
        });
        // The entry is there: dispatch() made it, and only a count of zero drops it. Order is
        // irrelevant, so the last entry fills the gap.
        if (--mine->count == 0) {
          *mine = calls.back();
          calls.pop_back();
        }
      }
      registry.idle_.notify_all();
    }
  };
  const InFlight in_flight{*this, method.get(), self};
  return method->execute(params);
}

// --- XmlRpcServer ---

void XmlRpcServer::addMethod(const std::string& name, boost::shared_ptr<Method> method) {
  Registry::instance().add(name, std::move(method));
}

void XmlRpcServer::removeMethod(const std::string& name) { Registry::instance().remove(name); }

void XmlRpcServer::removeMethod(const std::string& name, const Method* expected) {
  // A null expected would remove any registration; the two-argument form never does.
  if (expected == nullptr) {
    return;
  }
  Registry::instance().remove(name, expected);
}

}  // namespace tq3_xmlrpc
