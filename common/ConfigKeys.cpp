#include "common/ConfigKeys.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace ConfigKeys {

namespace {

    enum class Type { Number, Boolean, Text };

    // One row of the table, as written below.
    struct Row
    {
        const char* name;
        Type type;
        int number; // the default of a number, or of a boolean as 1 or 0
        const char* text; // the default of a text
        Range range;
        Flags flags;
    };

    constexpr Row number(const char* name, int value, Range range, Flags flags = {})
    {
        return { name, Type::Number, value, "", range, flags };
    }

    constexpr Row boolean(const char* name, bool value, Flags flags = {})
    {
        return { name, Type::Boolean, value ? 1 : 0, "", { 0, 0 }, flags };
    }

    constexpr Row text(const char* name, const char* value, Flags flags = {})
    {
        return { name, Type::Text, 0, value, { 0, 0 }, flags };
    }

    // Lower ends: an interval or a time limit of 0 spins or waits for ever, and one under a second loses answers that
    // are merely slow; 0 stays where it means something (no delay, no display-off, no retry, no zone time-out, a
    // listener port the system picks, no limit on the driver's wait, a box never full, heartbeats at the back office's
    // default pace, no camera polls). Upper ends: what a passage can wait out, and what a timer, a Modbus unit byte or
    // a box holds.
    constexpr Row rows[] = {
        number("log/level", 2, { 0, 4 }),
        boolean("log/syslog", true),
        boolean("log/stderr", false),
        boolean("log/color", false),

        text("mqtt/host", "localhost", BrokerAddress | NotBlank),
        number("mqtt/port", 1883, { 1, 65535 }, BrokerAddress | Port),
        text("mqtt/username", ""),
        text("mqtt/password", "", Secret | BrokerPassword),
        text("mqtt/base", "orvo/ui", Topic),

        text("gui/settingsPin", "8173", Secret | Pin),
        boolean("gui/showCursor", true),
        text("gui/locale", "el_GR"),
        number("gui/displayOffMin", 3, { 0, 86400 }), // the display page's spin box
        number("gui/shutdownDelaySec", 60, { 0, 3600 }),
        boolean("gui/showErrorDesc", false),
        text("gui/screenSaverBg", "black"),
        text("gui/screenSaverImg", "qrc:/qml/images/Icons/tevu-logo-top-gr.svg"),

        text("topics/update", "orvo/update"),
        text("topics/inspector", "orvo/inspector"),
        text("topics/network", "orvo/network"),
        text("topics/rfid", "orvo/rfid"),
        text("topics/dispenser", "orvo/dispenser"),

        text("cameras/alpr1", "", Reported),
        text("cameras/alpr2", "", Reported),
        text("cameras/ccr1", "", Reported),
        text("cameras/ccr2", "", Reported),
        // 0: a free port, told to the cameras.
        number("cameras/serverPort", 8000, { 0, 65535 }, Reported | Port),
        number("cameras/numberOfRetries", 3, { 0, 10, false, Hold::Ends }, Reported),
        number("cameras/triggerDelayMsec", 0, { 0, 30000 }, Reported),
        number("cameras/responseTimeoutMsec", 5000, { 1000, 30000, false, Hold::NotPositive }, Reported),
        // 0: the cameras' status is never polled; a poll more often than each second would keep them busy.
        number("cameras/statusIntervalMsec", 60000, { 1000, 3600000, true, Hold::Frequent }, Reported),
        text("cameras/settingsFile", "./cameraSettings.json", Reported | FileOnly),

        text("barrier/url", "", Reported),
        // From the lane's default of one second to the ten seconds an open command has to show the boom moving
        // (Barrier::OpenConfirmTimeoutMs): a poll that waits longer could never confirm it.
        number("barrier/timeout", 1000, { 1000, 10000, false, Hold::NotPositive }, Reported),
        number("barrier/retries", 3, { 0, 10, false, Hold::Ends }, Reported),
        number("barrier/unitId", 1, { 0, 255 }, Reported),

        text("card-bo/url", "", Https),
        text("card-bo/pubCert", "/opt/certs/device.crt", FileOnly),
        text("card-bo/privKey", "/opt/certs/device.key", FileOnly),
        text("card-bo/rootCA", "/opt/certs/rootCA.crt", FileOnly),
        boolean("card-bo/ignoreSslErrors", false, TlsSwitch),
        number("card-bo/hbIntervalSec", 60, { 0, 3600 }, Reported), // 0: every 30 s
        text("card-bo/hbPolicy", "on-change", Reported),
        number("card-bo/respTimeoutMsec", 5000, { 1000, 60000 }), // not read

        text("terminal/deviceId", "/etc/serialnumber", Identity),
        text("terminal/customsId", "/etc/customsId", Identity),
        text("terminal/locationId", "/etc/locationId", Identity),
        // 0: the driver's wait has no limit.
        number("terminal/collectTimeoutSec", 60, { 0, 600 }, Reported),
        number("terminal/storageBoxCapacity", 250, { 0, 10000 }), // 0: never full
        text("terminal/cardReturnMode", "auto"),

        // 0: no time-out, and a bus that never answers would hold the passage.
        number("esb/responseTimeoutMsec", 5000, { 1000, 60000, false, Hold::NotPositiveLongest }),
        number("esb/hbIntervalSec", 60, { 1, 3600, false, Hold::NotPositive }),
        boolean("esb/ignoreSslErrors", false, TlsSwitch),
        text("esb/url", ""),

        text("local/url", ""),
        // 0: no time-out; the weighing report is not waited on.
        number("local/responseTimeoutMsec", 1000, { 1000, 60000 }),
        text("local/scaleId", ""),
        boolean("local/ignoreSslErrors", false, TlsSwitch),

        text("zone/terminal", ""),
        number("zone/occupancyTimeoutMin", 5, { 0, 1440 }),
    };

    Key keyOf(const Row& row)
    {
        QVariant value;
        switch (row.type) {
        case Type::Number:
            value = row.number;
            break;
        case Type::Boolean:
            value = row.number != 0;
            break;
        case Type::Text:
            // Null, as the text read for a key that is not set.
            value = *row.text ? QString::fromLatin1(row.text) : QString();
            break;
        }
        return { QString::fromLatin1(row.name), value, row.range, row.flags };
    }

    QString groupOf(const QString& name)
    {
        return name.section(QLatin1Char('/'), 0, 0);
    }

    // A group whose keys are all reported is reported whole, as the expression "group\/.+"; another reported key as
    // its name. Both match anywhere in a key.
    QList<QRegularExpression> reportedPatterns()
    {
        QSet<QString> partial;
        for (const Key& key : all())
            if (!key.flags.testFlag(Reported))
                partial.insert(groupOf(key.name));
        QStringList patterns;
        for (const Key& key : all()) {
            if (!key.flags.testFlag(Reported))
                continue;
            const QString group = groupOf(key.name);
            const QString pattern = partial.contains(group)
                ? QRegularExpression::escape(key.name)
                : QRegularExpression::escape(group) + QStringLiteral("\\/.+");
            if (!patterns.contains(pattern))
                patterns.append(pattern);
        }
        QList<QRegularExpression> expressions;
        for (const QString& pattern : qAsConst(patterns))
            expressions.append(QRegularExpression(pattern));
        return expressions;
    }

} // namespace

const QList<Key>& all()
{
    static const QList<Key> keys = [] {
        QList<Key> list;
        for (const Row& row : rows)
            list.append(keyOf(row));
        return list;
    }();
    return keys;
}

const Key* find(const QString& name)
{
    static const QHash<QString, const Key*> index = [] {
        QHash<QString, const Key*> byName;
        for (const Key& key : all())
            byName.insert(key.name, &key);
        return byName;
    }();
    return index.value(name, nullptr);
}

bool has(const QString& name, Flag flag)
{
    const Key* key = find(name);
    return key && key->flags.testFlag(flag);
}

QVariantMap defaults()
{
    QVariantMap map;
    for (const Key& key : all())
        map.insert(key.name, key.defaultValue);
    return map;
}

bool isReported(const QString& name)
{
    static const QList<QRegularExpression> patterns = reportedPatterns();
    return std::any_of(patterns.cbegin(), patterns.cend(),
        [&name](const QRegularExpression& pattern) { return pattern.match(name).hasMatch(); });
}

} // namespace ConfigKeys
