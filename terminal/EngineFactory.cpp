#include "terminal/CollectEngine.h"
#include "terminal/Engine.h"
#include "terminal/IssueEngine.h"
#include "terminal/Terminal.h"

// The engine of each lane type, shared and without a Qt parent: IssueEngine at an entry lane, CollectEngine at an
// exit lane; none for a type the terminal does not know, which the readiness reports as an unsupported model.
QSharedPointer<Engine> Terminal::createLaneEngine(Terminal* terminal, const QString& type)
{
    if (type == EntryType)
        return QSharedPointer<Engine>(new IssueEngine(terminal));
    if (type == ExitType)
        return QSharedPointer<Engine>(new CollectEngine(terminal));
    return {};
}
