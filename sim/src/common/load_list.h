// The ten-number load lists of the command line and standard input.
#pragma once

#include <array>
#include <string>

#include "tq3_program_api/content.h"

namespace tolvan_sim {

/// mass, x, y, z, xx, yy, zz, xy, xz, yz
using LoadValues = std::array<double, 10>;

/// Parses "m,x,y,z,xx,yy,zz,xy,xz,yz": exactly ten comma-separated finite decimal numbers,
/// no blanks, mass not negative. Throws UsageError saying what is wrong.
LoadValues parseLoadList(const std::string& text);

/// "m,x,...,yz", each number in the shortest form that reads back the same (formatNumber).
std::string formatLoadList(const LoadValues& values);

/// The values of a load; ten zeros for a load that holds no value.
LoadValues valuesOf(const tq3_program_api::Load& load);

/// The names of the ten numbers, in order.
extern const std::array<const char*, 10> LOAD_FIELD_NAMES;

}  // namespace tolvan_sim
