#pragma once

#include "common/QDeferredWait.h"

namespace Utils {

// Turns the first firing of an object's signal into a resolved deferred, or its absence within timeoutMsec into a
// rejected one; a time-out of 0 or less waits for the signal alone. The signal's arguments are ignored. The wait also
// ends, rejected from the event loop, when the object is destroyed first.
template<class Sender, class Signal> QDeferred<> waitSignal(Sender* object, Signal signal, int timeoutMsec)
{
    return QDeferredWait<>::forSignal(object, signal, timeoutMsec);
}

} // namespace Utils
