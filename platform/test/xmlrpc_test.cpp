/*
 * Tests the XML-RPC layer from the bottom up: typed values, positional parameters, then the
 * registry that maps names to methods and dispatches calls to them. The registry is a single
 * instance shared by the tests and by XmlRpcServer, so its fixture removes the names they use. The
 * threaded tests hold calls open with gates or a shared counter to check how removal and dispatch
 * behave while a method is running.
 */
#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "test_support.h"
#include "tq3_xmlrpc/xmlrpc.h"

namespace {

using platform_test::Gate;
using tq3_xmlrpc::ParamError;
using tq3_xmlrpc::Params;
using tq3_xmlrpc::Registry;
using tq3_xmlrpc::Value;

TEST(ValueTest, TypedAccessRefusesOtherTypes) {
  // Paired by position with the readers below: the value at index i may be read only by the
  // accessor at index i, and each other combination must throw.
  const std::vector<Value> values = {Value(),
                                     Value(true),
                                     Value(Value::Int(-5)),
                                     Value(Value::I8(1LL << 40)),
                                     Value(2.5),
                                     Value("text"),
                                     Value(Value::Array{Value(1.0)}),
                                     Value(Value::Struct{{"k", Value(false)}})};
  const std::vector<std::function<void(const Value&)>> readers = {
      [](const Value&) {},  // nil has no accessor
      [](const Value& v) { v.asBool(); },
      [](const Value& v) { v.asInt(); },
      [](const Value& v) { v.asI8(); },
      [](const Value& v) { v.asDouble(); },
      [](const Value& v) { v.asString(); },
      [](const Value& v) { v.asArray(); },
      [](const Value& v) { v.asStruct(); }};
  for (std::size_t v = 0; v < values.size(); ++v) {
    // Starts at 1 because reader 0 is an empty placeholder for nil and would never throw.
    for (std::size_t r = 1; r < readers.size(); ++r) {
      if (v == r) {
        EXPECT_NO_THROW(readers[r](values[v])) << toString(values[v].type());
      } else {
        EXPECT_THROW(readers[r](values[v]), std::invalid_argument)
            << toString(values[v].type()) << " read by accessor " << r;
      }
    }
  }
  EXPECT_EQ(values[2].asInt(), -5);
  EXPECT_EQ(values[3].asI8(), 1LL << 40);
  EXPECT_EQ(values[5].asString(), "text");
  EXPECT_EQ(values[7].asStruct().at("k"), Value(false));
}

TEST(ValueTest, EqualityComparesTypeAndContent) {
  EXPECT_EQ(Value(Value::Int(1)), Value(Value::Int(1)));
  // The number is the same, but the types differ, and that alone makes them unequal.
  EXPECT_NE(Value(Value::Int(1)), Value(Value::I8(1)));
  EXPECT_NE(Value(1.0), Value(true));
  EXPECT_EQ(Value(), Value());
  EXPECT_EQ(Value(Value::Array{Value("a"), Value(Value::Int(2))}),
            Value(Value::Array{Value("a"), Value(Value::Int(2))}));
  EXPECT_NE(Value(Value::Array{Value("a")}), Value(Value::Array{Value("b")}));
  EXPECT_NE(Value(Value::Struct{{"a", Value(1.0)}}), Value(Value::Struct{{"b", Value(1.0)}}));
}

TEST(ParamsTest, TypedGettersNameTheParameter) {
  const Params params({Value(Value::Int(3)), Value(true), Value(0.5), Value("s")});
  EXPECT_EQ(params.getInt(0), 3);
  EXPECT_TRUE(params.getBool(1));
  EXPECT_EQ(params.getDouble(2), 0.5);
  EXPECT_EQ(params.getString(3), "s");

  // The texts are compared exactly, so a change of wording in the library needs a change here.
  // Index 4 is the first one past the four parameters.
  const std::vector<std::pair<std::function<void()>, std::string>> errors = {
      {[&] { params.getBool(0); }, "parameter 0: expected bool, got int"},
      {[&] { params.getInt(2); }, "parameter 2: expected int, got double"},
      {[&] { params.getString(1); }, "parameter 1: expected string, got bool"},
      {[&] { params.getDouble(4); }, "parameter 4: missing"},
      {[&] { params.at(9); }, "parameter 9: missing"},
  };
  for (const auto& [call, message] : errors) {
    try {
      call();
      ADD_FAILURE() << "no error, expected: " << message;
    } catch (const ParamError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

/// A method that runs a function.
class FnMethod : public tq3_xmlrpc::Method {
 public:
  explicit FnMethod(std::function<Value(const Params&)> fn) : fn_(std::move(fn)) {}
  Value execute(const Params& params) override { return fn_(params); }

 private:
  std::function<Value(const Params&)> fn_;
};

// The number tells the tests which of several registered methods answered.
boost::shared_ptr<FnMethod> returning(int n) {
  return boost::make_shared<FnMethod>([n](const Params&) { return Value(Value::Int(n)); });
}

class RegistryTest : public ::testing::Test {
 protected:
  // The registry outlives each test, so a name left behind would leak into the next one. A test
  // that registers a new name must add it to this list; removing an absent name just returns
  // false.
  void TearDown() override {
    for (const char* name : {"test.a", "test.b", "test.self"}) {
      registry_.remove(name);
    }
  }
  Registry& registry_ = Registry::instance();
};

TEST_F(RegistryTest, AddDispatchAndReplace) {
  registry_.add("test.a", returning(1));
  EXPECT_TRUE(registry_.contains("test.a"));
  EXPECT_EQ(registry_.dispatch("test.a", Params()), Value(Value::Int(1)));
  registry_.add("test.a", returning(2));
  EXPECT_EQ(registry_.dispatch("test.a", Params()), Value(Value::Int(2)));
  const auto names = registry_.names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::count(names.begin(), names.end(), "test.a"), 1);
  EXPECT_THROW(registry_.dispatch("test.none", Params()), tq3_xmlrpc::UnknownMethod);
  EXPECT_THROW(registry_.add("test.b", nullptr), std::invalid_argument);
}

TEST_F(RegistryTest, PassesOnWhatTheMethodThrows) {
  registry_.add("test.a", boost::make_shared<FnMethod>(
                              [](const Params& p) { return Value(Value::Int(p.getInt(0))); }));
  EXPECT_THROW(registry_.dispatch("test.a", Params()), ParamError);
}

TEST_F(RegistryTest, RemoveWithExpectedLeavesANewerRegistration) {
  const auto old_method = returning(1);
  const auto new_method = returning(2);
  registry_.add("test.a", old_method);
  registry_.add("test.a", new_method);

  // The expected pointer is compared with the registered method, so an owner that was replaced
  // cannot remove its successor.
  EXPECT_FALSE(registry_.remove("test.a", old_method.get()));
  EXPECT_EQ(registry_.dispatch("test.a", Params()), Value(Value::Int(2)));
  EXPECT_TRUE(registry_.remove("test.a", new_method.get()));
  EXPECT_FALSE(registry_.contains("test.a"));
  EXPECT_FALSE(registry_.remove("test.a"));

  tq3_xmlrpc::XmlRpcServer server;
  server.addMethod("test.b", old_method);
  server.removeMethod("test.b", new_method.get());
  EXPECT_TRUE(registry_.contains("test.b"));
  // Passing null is not the same as leaving the argument out: null matches no method and removes
  // nothing, while the call without it below removes whatever is registered.
  server.removeMethod("test.b", nullptr);
  EXPECT_TRUE(registry_.contains("test.b")) << "a null expected method matches nothing";
  server.removeMethod("test.b");
  EXPECT_FALSE(registry_.contains("test.b"));
}

TEST_F(RegistryTest, RemoveWaitsForACallInFlight) {
  Gate entered, release;
  std::atomic<bool> call_done{false};
  registry_.add("test.a", boost::make_shared<FnMethod>([&](const Params&) {
                  entered.open();
                  release.wait();
                  call_done = true;
                  return Value();
                }));
  std::thread caller([&] { registry_.dispatch("test.a", Params()); });
  // Removal may start only once the call is inside the method; otherwise it could finish first and
  // prove nothing.
  ASSERT_TRUE(entered.wait());

  std::atomic<bool> removed{false};
  bool done_when_removed = false;
  std::thread remover([&] {
    registry_.remove("test.a");
    // Read right after remove() returns, so it records whether the call had finished by then.
    done_when_removed = call_done;
    removed = true;
  });
  // The name disappears before remove() returns: new calls are shut out first, then the running
  // one is waited for.
  ASSERT_TRUE(platform_test::eventually([&] { return !registry_.contains("test.a"); }));
  EXPECT_FALSE(removed);  // it cannot return while the call is held
  // Must come before the joins, as both threads are held up by this gate.
  release.open();
  remover.join();
  caller.join();
  EXPECT_TRUE(done_when_removed);
}

TEST_F(RegistryTest, AMethodMayRemoveItself) {
  // Removal waits for running calls, but here the running call is the one removing. Waiting for
  // itself would never end, so remove() has to return true from inside.
  registry_.add("test.self", boost::make_shared<FnMethod>([this](const Params&) {
                  return Value(registry_.remove("test.self"));
                }));
  EXPECT_EQ(registry_.dispatch("test.self", Params()), Value(true));
  EXPECT_FALSE(registry_.contains("test.self"));
}

TEST_F(RegistryTest, CallsRunConcurrently) {
  // Each call waits until both are inside: only possible if dispatch holds no lock.
  std::atomic<int> inside{0};
  registry_.add("test.a", boost::make_shared<FnMethod>([&](const Params&) {
                  ++inside;
                  // The counter never goes down, so both calls can see 2. If dispatch ran them one
                  // after the other, the first would give up at the deadline and return false.
                  return Value(platform_test::eventually([&] { return inside.load() >= 2; }));
                }));
  // Sized before the threads start, so the element each one writes to stays in place.
  std::vector<Value> results(2);
  std::vector<std::thread> callers;
  callers.reserve(results.size());
  for (auto& result : results) {
    callers.emplace_back([&] { result = registry_.dispatch("test.a", Params()); });
  }
  for (auto& c : callers) {
    c.join();
  }
  EXPECT_EQ(results[0], Value(true));
  EXPECT_EQ(results[1], Value(true));
}

}  // namespace
