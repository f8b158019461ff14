#include "HOGCompute.h"

namespace zevra {

HOGCompute::HOGCompute() = default;

HOGCompute::~HOGCompute() = default;

} // namespace zevra
