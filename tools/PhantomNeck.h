// The neck: body outline, neck muscles, airway, oesophagus, thyroid, carotid
// and jugular vessels, and a cervical spine whose levels repeat with a
// random period, around an elliptical cord.
#pragma once

#include "PhantomDrawing.h"

#include <memory>

namespace zevra::phantomkit {

std::unique_ptr<BodyModel> makeNeckModel(const Phantom::Options& options);

} // namespace zevra::phantomkit
