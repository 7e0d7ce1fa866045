/*
 * Keeps each endpoint's per-method queues of faults. The adders map a method to its key, refuse
 * methods the endpoint does not know, and append to the queue. takeFault hands the faults out
 * first in, first out as messages arrive. Every change to a queue calls faultsChanged, so a
 * subclass can react to it.
 */
#include "tools/SimEndpoint.h"

QString SimFault::kindName(Kind kind)
{
    switch (kind) {
    case ErrorReply:
        return QStringLiteral("errorReply");
    case NoReply:
        return QStringLiteral("noReply");
    case LateReply:
        return QStringLiteral("lateReply");
    case MalformedReply:
        return QStringLiteral("malformedReply");
    case EmptyReply:
        return QStringLiteral("emptyReply");
    }
    // Reached only with a value outside the enum, which gives an empty name.
    return {};
}

QJsonObject SimFault::toJson() const
{
    // Only the members that matter for the kind are written. For example, late(250) shows {kind:
    // "lateReply", ms: 250}, while noReply and emptyReply show the kind alone.
    QJsonObject json { { QStringLiteral("kind"), kindName(kind) } };
    if (kind == ErrorReply) {
        json.insert(QStringLiteral("code"), code);
        json.insert(QStringLiteral("text"), text);
    } else if (kind == LateReply) {
        json.insert(QStringLiteral("ms"), delayMs);
    } else if (kind == MalformedReply) {
        json.insert(QStringLiteral("payload"), QString::fromUtf8(payload));
    }
    return json;
}

SimEndpoint::~SimEndpoint() = default;

bool SimEndpoint::addFault(const QString& method, const SimFault& fault)
{
    const QString key = methodKey(method);
    // The check runs on the mapped key, before anything changes, so a refused method leaves the
    // queue as it was and sends no notification.
    if (!methods().contains(key))
        return false;
    m_faults[key].append(fault);
    faultsChanged();
    return true;
}

bool SimEndpoint::failNext(const QString& method, int code, const QString& text)
{
    return addFault(method, SimFault::error(code, text));
}

bool SimEndpoint::noReplyNext(const QString& method)
{
    return addFault(method, SimFault::noReply());
}

bool SimEndpoint::delayReplyNext(const QString& method, int delayMs)
{
    return addFault(method, SimFault::late(delayMs));
}

bool SimEndpoint::malformedReplyNext(const QString& method, const QByteArray& payload)
{
    return addFault(method, SimFault::malformed(payload.isEmpty() ? malformedPayload() : payload));
}

bool SimEndpoint::emptyReplyNext(const QString& method)
{
    return addFault(method, SimFault::empty());
}

void SimEndpoint::clearFaults()
{
    m_faults.clear();
    faultsChanged();
}

std::optional<SimFault> SimEndpoint::takeFault(const QString& method)
{
    auto it = m_faults.find(method);
    if (it == m_faults.end() || it->isEmpty())
        return std::nullopt;
    const SimFault fault = it->takeFirst();
    // An emptied list is removed, so pendingFaults never shows a method with no faults left.
    if (it->isEmpty())
        m_faults.erase(it);
    faultsChanged();
    return fault;
}
