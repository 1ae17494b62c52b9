// The payload between the host's Load and the shared load record's LoadData, kept apart
// from the records' layout so that a tool reading the records needs nothing of the host SDK.
#pragma once

#include "tolvan_gripper/records.h"
#include "tq3_program_api/content.h"

namespace vomu_tolvan_gripper {

/// The zero load as a platform Load: mass 0, centre (0, 0, 0), inertia diagonal 0.001.
inline tq3_program_api::Load zeroLoad() {
  using tq3_program_api::Imx;
  using tq3_program_api::Number;
  using tq3_program_api::Position;
  return tq3_program_api::Load(Number(0), Position(0.0, 0.0, 0.0),
                               Imx(0.001, 0.001, 0.001, 0.0, 0.0, 0.0));
}

/// The ten numbers of a Load, for the load record.
inline LoadData loadDataOf(const tq3_program_api::Load& load) {
  LoadData data;
  data.mass = load.mass(true).d(true);
  data.x = load.cog(true).x(true).d(true);
  data.y = load.cog(true).y(true).d(true);
  data.z = load.cog(true).z(true).d(true);
  data.xx = load.imx(true).xx(true).d(true);
  data.yy = load.imx(true).yy(true).d(true);
  data.zz = load.imx(true).zz(true).d(true);
  data.xy = load.imx(true).xy(true).d(true);
  data.xz = load.imx(true).xz(true).d(true);
  data.yz = load.imx(true).yz(true).d(true);
  return data;
}

/// The Load a load record's numbers describe.
inline tq3_program_api::Load toLoad(const LoadData& data) {
  const tq3_program_api::Imx imx(data.xx, data.yy, data.zz, data.xy, data.xz, data.yz);
  const tq3_program_api::Position cog(data.x, data.y, data.z);
  const tq3_program_api::Number number(data.mass);
  return tq3_program_api::Load(number, cog, imx);
}

}  // namespace vomu_tolvan_gripper
