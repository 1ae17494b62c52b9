/*
 * Holds the number, position, inertia and load values with their validity rules. Accessors take a
 * `checked` flag: true throws PlatformError when the whole object is invalid, false hands out the
 * number as stored. A Load either keeps its own value or is bound to an owner, whose value it
 * shares under the owner's mutex. read() and write() hide that difference, and the Load accessors
 * and assignment go through them.
 */
#include "tq3_program_api/content.h"

#include <cmath>
#include <string>

#include "tq3_program_api/platform_error.h"

namespace tq3_program_api {
namespace {

template <std::size_t N>
bool allFinite(const std::array<double, N>& values) {
  for (double v : values) {
    if (!std::isfinite(v)) {
      return false;
    }
  }
  return true;
}

// These positions must agree with the initializer list in Load's constructor and with the field
// table of the argument reader.
constexpr std::size_t MASS = 0, X = 1, Y = 2, Z = 3, XX = 4, YY = 5, ZZ = 6, XY = 7, XZ = 8, YZ = 9;

}  // namespace

// --- Number, Position, Imx ---

double Number::d(bool checked) const {
  if (checked && !valid()) {
    throw PlatformError("number is not finite: " + std::to_string(value_));
  }
  return value_;
}

bool Number::valid() const { return std::isfinite(value_); }

bool Position::valid() const { return allFinite(std::array<double, 3>{x_, y_, z_}); }

// The check covers all three coordinates: x(true) throws even if only z is NaN.
Number Position::x(bool checked) const {
  if (checked && !valid()) {
    throw PlatformError("position is not finite");
  }
  return Number(x_);
}

Number Position::y(bool checked) const {
  if (checked && !valid()) {
    throw PlatformError("position is not finite");
  }
  return Number(y_);
}

Number Position::z(bool checked) const {
  if (checked && !valid()) {
    throw PlatformError("position is not finite");
  }
  return Number(z_);
}

bool Imx::valid() const { return allFinite(v_); }

// `i` must lie in 0..5, in the order the accessors below use. One non-finite term makes a checked
// read of any term throw.
Number Imx::at(int i, bool checked) const {
  if (checked && !valid()) {
    throw PlatformError("inertia matrix is not finite");
  }
  return Number(v_[static_cast<std::size_t>(i)]);
}

Number Imx::xx(bool checked) const { return at(0, checked); }
Number Imx::yy(bool checked) const { return at(1, checked); }
Number Imx::zz(bool checked) const { return at(2, checked); }
Number Imx::xy(bool checked) const { return at(3, checked); }
Number Imx::xz(bool checked) const { return at(4, checked); }
Number Imx::yz(bool checked) const { return at(5, checked); }

// --- Load ---

Load::Load() = default;

// Loads built from the same owner see one shared value. A null owner gives an ordinary unbound
// load.
Load::Load(boost::shared_ptr<LoadOwner> owner) : owner_(std::move(owner)) {}

Load::Load(const Number& mass, const Position& cog, const Imx& imx) {
  own_.has_value = true;
  // Read unchecked, so non-finite parts do not throw here; valid() reports them later.
  own_.v = {mass.d(false),          cog.x(false).d(false),  cog.y(false).d(false),
            cog.z(false).d(false),  imx.xx(false).d(false), imx.yy(false).d(false),
            imx.zz(false).d(false), imx.xy(false).d(false), imx.xz(false).d(false),
            imx.yz(false).d(false)};
}

// A copy takes the current value and is never bound: owner_ stays null.
Load::Load(const Load& other) : own_(other.read()) {}

// Assigns the value, not the binding: a bound target stays bound and passes the new value to its
// owner.
Load& Load::operator=(const Load& other) {
  // Read first, then write: each takes its own owner's lock, never both at once.
  write(other.read());
  return *this;
}

Load::~Load() = default;

Load::Value Load::read() const {
  if (!owner_) {
    return own_;
  }
  // Flag and numbers are copied under one lock, so they belong to the same write.
  std::lock_guard<std::mutex> lock(owner_->mutex_);
  Value value;
  value.has_value = owner_->has_value_;
  value.v = owner_->v_;
  return value;
}

void Load::write(const Value& value) {
  if (!owner_) {
    own_ = value;
    return;
  }
  std::lock_guard<std::mutex> lock(owner_->mutex_);
  owner_->has_value_ = value.has_value;
  owner_->v_ = value.v;
}

namespace {

bool validValue(bool has_value, const std::array<double, 10>& v) {
  // A mass of 0 is valid, -0.1 is not; the other nine numbers need only be finite.
  return has_value && allFinite(v) && v[MASS] >= 0.0;
}

}  // namespace

Load::Value Load::readChecked(bool checked) const {
  // Both checks and the result use this one copy, so a concurrent write to the owner cannot slip
  // in an unchecked value.
  const Value value = read();
  if (checked && !value.has_value) {
    throw PlatformError("load holds no value");
  }
  if (checked && !validValue(value.has_value, value.v)) {
    throw PlatformError("load is not valid (non-finite number or negative mass)");
  }
  return value;
}

Number Load::mass(bool checked) const { return Number(readChecked(checked).v[MASS]); }

Position Load::cog(bool checked) const {
  const Value value = readChecked(checked);
  return Position(value.v[X], value.v[Y], value.v[Z]);
}

Imx Load::imx(bool checked) const {
  const Value value = readChecked(checked);
  return Imx(value.v[XX], value.v[YY], value.v[ZZ], value.v[XY], value.v[XZ], value.v[YZ]);
}

bool Load::valid() const {
  const Value value = read();
  return validValue(value.has_value, value.v);
}

bool Load::hasValue() const { return read().has_value; }

// Gives the numbers unchecked, in the index order above; hasValue() tells whether they mean
// anything.
std::array<double, 10> Load::values() const { return read().v; }

Load Load::fromValues(const std::array<double, 10>& v) {
  Load load;
  // A default-made load has no owner, so its own value can be set directly, without a lock.
  load.own_.has_value = true;
  load.own_.v = v;
  return load;
}

}  // namespace tq3_program_api
