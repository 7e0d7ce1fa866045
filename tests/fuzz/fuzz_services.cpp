// libFuzzer target for the documents of the local device services (RFID reader, card dispenser, network, system
// inspector, software update), as the shared MQTT client hands them to every service client. An input is up to eight
// messages split by the separator line; each message's first byte chooses the topic and the rest is its payload.
// Besides the sanitizers' findings it checks that a document a client refuses (one that does not parse, or whose known
// members have the wrong types) leaves every client as it was, and that the reader's active card, when there is one,
// is named by a plausible UID.
#include "FuzzSupport.h"

#include "cards/Dispenser.h"
#include "cards/RFID.h"
#include "common/MqttClient.h"
#include "system/Inspector.h"
#include "system/Network.h"
#include "system/Update.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <iterator>

namespace {

const QByteArray Separator = QByteArrayLiteral("\n--\n");

// The topics a message may come on: every document each client reads, and some it must leave alone.
const char* const Topics[] = {
    "orvo/rfid/info",
    "orvo/rfid/status",
    "orvo/rfid/card/found",
    "orvo/rfid/card/removed",
    "orvo/rfid/card/autoread",
    "orvo/rfid/card/read/response/1",
    "orvo/dispenser/info",
    "orvo/dispenser/status",
    "orvo/dispenser/card/inserted",
    "orvo/dispenser/card/removed",
    "orvo/dispenser/card/disposed",
    "orvo/dispenser/issue/response/1",
    "orvo/network/info",
    "orvo/network/status",
    "orvo/network/ethernet/state",
    "orvo/network/ethernet/config",
    "orvo/inspector/info",
    "orvo/inspector/status",
    "orvo/inspector/audio",
    "orvo/inspector/stats/cpu",
    "orvo/update/status",
    "orvo/update/progress",
    "site/orvo/rfid/status",
    "orvo/ui/status",
};
constexpr int TopicCount = int(std::size(Topics));

// The lines with which the clients refuse a document whole.
const char* const Refusals[] = {
    "Failed to parse JSON message",
    "Ignoring malformed document",
};

struct Clients
{
    manager::MqttClient mqtt;
    manager::RFID rfid { mqtt, QStringLiteral("orvo/rfid") };
    manager::Dispenser dispenser { mqtt, QStringLiteral("orvo/dispenser") };
    manager::Network network { mqtt, QStringLiteral("orvo/network") };
    manager::Inspector inspector { mqtt, QStringLiteral("orvo/inspector") };
    manager::Update update { mqtt, QStringLiteral("orvo/update") };

    QStringList shown() const
    {
        QStringList values;
        for (const QObject* client : { static_cast<const QObject*>(&rfid), static_cast<const QObject*>(&dispenser),
                 static_cast<const QObject*>(&network), static_cast<const QObject*>(&inspector),
                 static_cast<const QObject*>(&update) })
            values += fuzz::shown(client);
        values += QString::number(quintptr(rfid.activeCard().data()));
        values += inspector.info().keys();
        values += inspector.info().value(QStringLiteral("version")).toString();
        return values;
    }
};

bool plausibleUid(const QString& uid)
{
    return !uid.isEmpty() && uid.size() <= 64
        && std::all_of(uid.cbegin(), uid.cend(), [](QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7f; });
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Fresh clients for every input: what an input does depends on it alone.
    Clients clients;
    for (const QByteArray& message : fuzz::messages(data, size, Separator, 8)) {
        if (message.isEmpty())
            continue;
        const QByteArray topic(Topics[quint8(message.at(0)) % TopicCount]);
        const QByteArray payload = message.mid(1);

        fuzz::begin();
        const QStringList before = clients.shown();
        emit clients.mqtt.received(payload, topic);

        const bool refused = std::any_of(std::begin(Refusals), std::end(Refusals),
            [](const char* line) { return fuzz::log().contains(QLatin1String(line)); });
        if (refused)
            fuzz::check(clients.shown() == before, "a refused document changed a client");
        const Tag::Ptr card = clients.rfid.activeCard();
        fuzz::check(!card || plausibleUid(card->uid()), "the active card has no plausible UID");
    }
    QCoreApplication::processEvents();
    return 0;
}
