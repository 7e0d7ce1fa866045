/*
 * Stores the peer's name once; meet does nothing unless a peer overrides it.
 */
#include "tools/SimPeer.h"

SimPeer::SimPeer(const QString& name, QObject* parent)
    : QObject(parent)
    , m_name(name)
{
}

void SimPeer::meet(const QList<SimPeer*>&) { }
