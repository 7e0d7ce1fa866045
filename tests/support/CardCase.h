#pragma once

#include "support/CardRig.h"
#include "support/ClientCase.h"
#include "support/IssuerRig.h"

// The ground of a test file of the card clients against the simulated card devices: one broker for the file and a
// fresh, started CardRig for each test function, gone after it. A test class derives from it and declares only its
// test functions.
using CardCase = RigCaseOf<CardRig>;

// The same for the card issuer: a fresh lane with a few blank cards in its cartridge for each test function (the
// test sets another count or its settings, then starts it).
using IssuerCase = RigCaseOf<IssuerRig, false>;
