#include "common/ConfigDefaults.h"

#include <QString>

#include <initializer_list>
#include <utility>

namespace ConfigDefaults {

namespace {

    QVariantMap build()
    {
        const QString none;
        const std::initializer_list<std::pair<const char*, QVariant>> entries = {
            { "log/level", 2 },
            { "log/syslog", true },
            { "log/stderr", false },
            { "log/color", false },

            { "mqtt/host", QStringLiteral("localhost") },
            { "mqtt/port", 1883 },
            { "mqtt/username", none },
            { "mqtt/password", none },
            { "mqtt/base", QStringLiteral("orvo/ui") },

            { "gui/settingsPin", QStringLiteral("8173") },
            { "gui/showCursor", true },
            { "gui/locale", QStringLiteral("el_GR") },
            { "gui/displayOffMin", 3 },
            { "gui/shutdownDelaySec", 60 },
            { "gui/showErrorDesc", false },
            { "gui/screenSaverBg", QStringLiteral("black") },
            { "gui/screenSaverImg", QStringLiteral("qrc:/qml/images/Icons/tevu-logo-top-gr.svg") },

            { "topics/update", QStringLiteral("orvo/update") },
            { "topics/inspector", QStringLiteral("orvo/inspector") },
            { "topics/network", QStringLiteral("orvo/network") },
            { "topics/rfid", QStringLiteral("orvo/rfid") },
            { "topics/dispenser", QStringLiteral("orvo/dispenser") },

            { "cameras/alpr1", none },
            { "cameras/alpr2", none },
            { "cameras/ccr1", none },
            { "cameras/ccr2", none },
            { "cameras/serverPort", 8000 },
            { "cameras/numberOfRetries", 3 },
            { "cameras/triggerDelayMsec", 0 },
            { "cameras/responseTimeoutMsec", 5000 },
            { "cameras/statusIntervalMsec", 60000 },
            { "cameras/settingsFile", QStringLiteral("./cameraSettings.json") },

            { "barrier/url", none },
            { "barrier/timeout", 1000 },
            { "barrier/retries", 3 },
            { "barrier/unitId", 1 },

            { "card-bo/url", none },
            { "card-bo/pubCert", QStringLiteral("/opt/certs/device.crt") },
            { "card-bo/privKey", QStringLiteral("/opt/certs/device.key") },
            { "card-bo/rootCA", QStringLiteral("/opt/certs/rootCA.crt") },
            { "card-bo/ignoreSslErrors", false },
            { "card-bo/hbIntervalSec", 60 },
            { "card-bo/hbPolicy", QStringLiteral("on-change") },
            { "card-bo/respTimeoutMsec", 5000 },

            { "terminal/deviceId", QStringLiteral("/etc/serialnumber") },
            { "terminal/customsId", QStringLiteral("/etc/customsId") },
            { "terminal/locationId", QStringLiteral("/etc/locationId") },
            { "terminal/collectTimeoutSec", 60 },
            { "terminal/storageBoxCapacity", 250 },
            { "terminal/cardReturnMode", QStringLiteral("auto") },

            { "esb/responseTimeoutMsec", 5000 },
            { "esb/hbIntervalSec", 60 },
            { "esb/ignoreSslErrors", false },
            { "esb/url", none },

            { "local/url", none },
            { "local/responseTimeoutMsec", 1000 },
            { "local/scaleId", none },
            { "local/ignoreSslErrors", false },

            { "zone/terminal", none },
            { "zone/occupancyTimeoutMin", 5 },
        };

        QVariantMap map;
        for (const auto& entry : entries)
            map.insert(QString::fromLatin1(entry.first), entry.second);
        return map;
    }

} // namespace

const QVariantMap& table()
{
    static const QVariantMap defaults = build();
    return defaults;
}

} // namespace ConfigDefaults
