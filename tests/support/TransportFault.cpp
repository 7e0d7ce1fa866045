/*
 * Describes one transport fault on a service method and turns it either into a simulator control
 * command or into a canned reply on a FakeService. kinds() lists every fault except None, for
 * tests that loop over them, and kindName() labels each one.
 */
#include "support/TransportFault.h"

#include "support/FakeService.h"

#include <QJsonDocument>
#include <QJsonObject>

QList<TransportFault::Kind> TransportFault::kinds()
{
    return { NoReply, LateReply, MalformedReply, EmptyReply, Offline };
}

QString TransportFault::kindName(Kind kind)
{
    switch (kind) {
    case None:
        return QStringLiteral("none");
    case NoReply:
        return QStringLiteral("no reply");
    case LateReply:
        return QStringLiteral("late reply");
    case MalformedReply:
        return QStringLiteral("malformed reply");
    case EmptyReply:
        return QStringLiteral("empty reply");
    case Offline:
        return QStringLiteral("service offline");
    }
    return {};
}

QString TransportFault::command() const
{
    // Every command names the service; LateReply with lateMs 800 gives
    // {"cmd":"delayReplyNext","method":…,"ms":800,"service":…}.
    QJsonObject command { { QStringLiteral("service"), service } };
    switch (kind) {
    case None:
        // An empty command, which SimRig::run() takes as nothing to do.
        return {};
    case NoReply:
        command.insert(QStringLiteral("cmd"), QStringLiteral("noReplyNext"));
        break;
    case LateReply:
        command.insert(QStringLiteral("cmd"), QStringLiteral("delayReplyNext"));
        command.insert(QStringLiteral("ms"), lateMs);
        break;
    case MalformedReply:
        command.insert(QStringLiteral("cmd"), QStringLiteral("malformedReplyNext"));
        break;
    case EmptyReply:
        command.insert(QStringLiteral("cmd"), QStringLiteral("emptyReplyNext"));
        break;
    case Offline:
        // Offline takes the whole service down, so no method is added.
        command.insert(QStringLiteral("cmd"), QStringLiteral("online"));
        command.insert(QStringLiteral("value"), false);
        return QString::fromUtf8(QJsonDocument(command).toJson(QJsonDocument::Compact));
    }
    command.insert(QStringLiteral("method"), method);
    return QString::fromUtf8(QJsonDocument(command).toJson(QJsonDocument::Compact));
}

bool TransportFault::applyTo(FakeService& fake, const QByteArray& reply) const
{
    switch (kind) {
    case None:
        return true;
    case NoReply:
        // Each case sets the method's reply on the fake; None leaves it untouched.
        fake.onRequest(method, FakeService::Reply::none());
        return true;
    case LateReply:
        // The given reply is sent unchanged, after lateMs.
        fake.onRequest(method, FakeService::Reply::raw(reply, lateMs));
        return true;
    case MalformedReply:
        // As the simulated services break an answer: JSON cut short.
        fake.onRequest(method, FakeService::Reply::raw(QByteArrayLiteral("{\"completed\":tru")));
        return true;
    case EmptyReply:
        fake.onRequest(method, FakeService::Reply::raw(QByteArray()));
        return true;
    case Offline:
        fake.onRequest(method, FakeService::Reply::none());
        // Besides silencing the method, a retained status with "service" false is published, and
        // the publish's outcome is returned.
        return fake.publishDoc(QStringLiteral("/status"), QJsonObject { { QStringLiteral("service"), false } }, true);
    }
    // Reached only for a value outside the enum.
    return false;
}
