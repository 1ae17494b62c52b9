// Program-interface content types: Number, Position, Imx, Load.
//
// Every getter takes a flag `checked`. With true, reading content that is not valid
// throws PlatformError; with false it returns the stored numbers (zeros for a Load that
// holds no value) without checking.
#pragma once

#include <array>
#include <mutex>

#include <boost/shared_ptr.hpp>

namespace tq3_program_api {

/// A number. Valid when finite.
class Number {
 public:
  Number() = default;
  explicit Number(double value) : value_(value) {}
  explicit Number(long value) : value_(static_cast<double>(value)) {}
  explicit Number(int value) : value_(static_cast<double>(value)) {}

  double d(bool checked) const;
  bool valid() const;

 private:
  double value_ = 0.0;
};

/// A position (x, y, z). Valid when all three are finite.
class Position {
 public:
  Position() = default;
  Position(double x, double y, double z) : x_(x), y_(y), z_(z) {}

  Number x(bool checked) const;
  Number y(bool checked) const;
  Number z(bool checked) const;
  bool valid() const;

 private:
  double x_ = 0.0, y_ = 0.0, z_ = 0.0;
};

/// An inertia matrix, given as xx, yy, zz, xy, xz, yz. Valid when all six are finite.
class Imx {
 public:
  Imx() = default;
  Imx(double xx, double yy, double zz, double xy, double xz, double yz)
      : v_{xx, yy, zz, xy, xz, yz} {}

  Number xx(bool checked) const;
  Number yy(bool checked) const;
  Number zz(bool checked) const;
  Number xy(bool checked) const;
  Number xz(bool checked) const;
  Number yz(bool checked) const;
  bool valid() const;

 private:
  Number at(int i, bool checked) const;
  std::array<double, 6> v_{};
};

/// Shared storage behind a live program variable. Hosts create it through Variables.
class LoadOwner;

/// A load: mass, centre of gravity and inertia.
///
/// A Load either holds its own value or is bound to a live program variable (an owner).
/// - `valid()` is true when the load holds a value (built from a Number, Position and Imx,
///   copied from such a load, or bound to a variable that was assigned one) whose numbers
///   are all finite and whose mass is not negative.
/// - A Load built with a null owner, or default-constructed, holds no value: not valid.
/// - Copying a Load copies its current value; the copy is never bound.
/// - Assigning to a bound Load sets the variable (thread-safe); assigning to an unbound
///   Load replaces its value.
class Load {
 public:
  Load();
  explicit Load(boost::shared_ptr<LoadOwner> owner);
  Load(const Number& mass, const Position& cog, const Imx& imx);
  Load(const Load& other);
  Load& operator=(const Load& other);
  ~Load();

  Number mass(bool checked) const;
  Position cog(bool checked) const;
  Imx imx(bool checked) const;
  bool valid() const;
  /// True if the load holds a value (valid or not).
  bool hasValue() const;

  /// The ten numbers in the order mass, x, y, z, xx, yy, zz, xy, xz, yz.
  std::array<double, 10> values() const;
  /// A load holding these ten numbers, in the order of values().
  static Load fromValues(const std::array<double, 10>& v);

 private:
  struct Value {
    bool has_value = false;
    std::array<double, 10> v{};
  };
  Value read() const;
  void write(const Value& value);
  /// One consistent read; with `checked`, throws PlatformError unless the value is valid.
  Value readChecked(bool checked) const;

  Value own_;
  boost::shared_ptr<LoadOwner> owner_;
};

/// The storage of one live Load variable.
class LoadOwner {
 public:
  LoadOwner() = default;

 private:
  friend class Load;
  mutable std::mutex mutex_;
  bool has_value_ = false;
  std::array<double, 10> v_{};
};

}  // namespace tq3_program_api
