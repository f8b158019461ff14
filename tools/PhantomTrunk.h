// The trunk from the lower neck to the sacrum: vertebrae whose size and
// height follow their level, ribs, lungs, heart and great vessels, liver,
// spleen, stomach, kidneys, psoas, bowel and pelvis, and a cord that widens
// at its enlargements and ends at the conus, with only the nerve roots of the
// cauda equina in the dural sac below it.
#pragma once

#include "PhantomDrawing.h"

#include <memory>

namespace zevra::phantomkit {

std::unique_ptr<BodyModel> makeTrunkModel(const Phantom::Options& options);

} // namespace zevra::phantomkit
