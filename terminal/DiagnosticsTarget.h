#pragma once

#include "terminal/Session.h"

#include <QString>

namespace manager {
class CardIssuer;
class MIOBoard;
class Network;
} // namespace manager

// What the diagnostics need of the lane: whether a truck is being served, holding the lane for a card-path test and
// letting it go again, the card issuer that runs the tests, the network and board clients and the serial number for
// the report. The terminal implements it; a test may hand the diagnostics a small lane of its own.
class DiagnosticsTarget
{
public:
    virtual ~DiagnosticsTarget() = default;

    virtual Session::State sessionState() const = 0;
    // Stops the engine and holds it stopped; false when the lane cannot be held now.
    virtual bool pause() = 0;
    virtual void resume() = 0;
    // Null where there is none.
    virtual manager::CardIssuer* cardIssuer() = 0;
    virtual manager::Network* network() = 0;
    virtual manager::MIOBoard* board() = 0;
    virtual QString serialNum() const = 0;
};
