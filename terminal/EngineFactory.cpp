#include "terminal/Engine.h"
#include "terminal/Terminal.h"

// The engine of each lane type, shared and without a Qt parent: IssueEngine at an entry lane, CollectEngine at an
// exit lane. None is made yet, and the readiness reports the lane's model as unsupported.
QSharedPointer<Engine> Terminal::createLaneEngine(Terminal* /*terminal*/, const QString& /*type*/)
{
    // The lead wires IssueEngine (EntryType) and CollectEngine (ExitType) here.
    return {};
}
