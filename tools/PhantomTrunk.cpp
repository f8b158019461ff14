#include "PhantomTrunk.h"

namespace zevra::phantomkit {

std::unique_ptr<BodyModel> makeTrunkModel(const Phantom::Options&)
{
    throw std::runtime_error("not yet");
}

} // namespace zevra::phantomkit
