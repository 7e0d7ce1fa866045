#include "tools/CardDevicesSim.h"
#include "tools/SimBarrier.h"
#include "tools/SimCameras.h"
#include "tools/SimCardBo.h"
#include "tools/SimEsb.h"
#include "tools/SimGps.h"
#include "tools/SimInspector.h"
#include "tools/SimNetwork.h"
#include "tools/SimRegistry.h"
#include "tools/SimUpdate.h"
#include "tools/SimWeighing.h"

// Every peer lane-sim can run, in the order of its help. A new peer registers here, with one line.
const SimRegistry& SimRegistry::builtin()
{
    static const SimRegistry registry({
        CardDevicesSim::type(),
        SimNetwork::type(),
        SimInspector::type(),
        SimUpdate::type(),
        SimGps::type(),
        SimBarrier::type(),
        SimCameras::type(),
        SimCardBo::type(),
        SimEsb::type(),
        SimWeighing::type(),
    });
    return registry;
}
