/*
 * Keeps a display model of a validator up to date from its documents. fromJson sends the identity
 * fields to parseInfo and the state, slots and modules to parseStatus, and these call the setters.
 * Scalar setters go through changeProperty with their own signal. setState also emits
 * enabledChanged, since enabled follows it; the slot list and the modules are rebuilt on every
 * status.
 */
#include "cards/ValidatorRfid.h"

#include "cards/ChangeProperty.h"

ValidatorRfid::ValidatorRfid(QObject* parent)
    : QObject(parent)
{
}

bool ValidatorRfid::enabled() const
{
    // Only states 2 and 3 give true; "Idle", "Error" and "Unknown" give false.
    return m_state == QLatin1String("Searching") || m_state == QLatin1String("CardFound");
}

SAM* ValidatorRfid::sam() const
{
    // The first entry of the last "sams" array received.
    return m_sams.isEmpty() ? nullptr : m_sams.first();
}

void ValidatorRfid::fromJson(const QJsonObject& obj)
{
    // Both checks run, so one document can update both parts; a document with neither key changes
    // nothing.
    if (obj.contains(QLatin1String("firmware")))
        parseInfo(obj);
    if (obj.contains(QLatin1String("state")))
        parseStatus(obj);
}

QString ValidatorRfid::mapState(int state)
{
    switch (state) {
    case 0:
        return QStringLiteral("Init");
    case 1:
        return QStringLiteral("Idle");
    case 2:
        return QStringLiteral("Searching");
    case 3:
        return QStringLiteral("CardFound");
    case 4:
        return QStringLiteral("Updating");
    case 5:
        return QStringLiteral("Error");
    default:
        return QStringLiteral("Unknown");
    }
}

void ValidatorRfid::parseInfo(const QJsonObject& obj)
{
    // A missing key reads as an empty string, so it clears the value that was shown before.
    setFirmware(obj.value(QLatin1String("firmware")).toString());
    setModel(obj.value(QLatin1String("model")).toString());
    setManufacturer(obj.value(QLatin1String("manufacturer")).toString());
    setDeviceUid(obj.value(QLatin1String("uid")).toString());
}

void ValidatorRfid::parseStatus(const QJsonObject& obj)
{
    // A missing "active" reads as false.
    setActive(obj.value(QLatin1String("active")).toBool());
    setError(obj.value(QLatin1String("error")).toString());
    // A "state" that is not a number reads as 0, so it shows "Init", not "Unknown".
    setState(mapState(obj.value(QLatin1String("state")).toInt()));
    setSlots(obj.value(QLatin1String("slots")).toArray());
    setSams(obj.value(QLatin1String("sams")).toArray());
}

void ValidatorRfid::setActive(bool active)
{
    changeProperty(this, m_active, active, &ValidatorRfid::activeChanged);
}

void ValidatorRfid::setFirmware(const QString& firmware)
{
    changeProperty(this, m_firmware, firmware, &ValidatorRfid::firmwareChanged);
}

void ValidatorRfid::setVersion(const QString& version)
{
    changeProperty(this, m_version, version, &ValidatorRfid::versionChanged);
}

void ValidatorRfid::setManufacturer(const QString& manufacturer)
{
    changeProperty(this, m_manufacturer, manufacturer, &ValidatorRfid::manufacturerChanged);
}

void ValidatorRfid::setModel(const QString& model)
{
    changeProperty(this, m_model, model, &ValidatorRfid::modelChanged);
}

void ValidatorRfid::setDeviceUid(const QString& deviceUid)
{
    changeProperty(this, m_deviceUid, deviceUid, &ValidatorRfid::deviceUidChanged);
}

void ValidatorRfid::setError(const QString& error)
{
    changeProperty(this, m_error, error, &ValidatorRfid::errorChanged);
}

void ValidatorRfid::setState(const QString& state)
{
    if (state == m_state)
        return;
    m_state = state;
    emit stateChanged();
    // `enabled` follows the state.
    emit enabledChanged();
}

void ValidatorRfid::setSlots(const QJsonArray& slotList)
{
    // numberOfSlotsChanged is emitted on every status, even when the count stays the same.
    m_slots.clear();
    for (const QJsonValue& slot : slotList)
        m_slots.append(slot.toBool());
    emit numberOfSlotsChanged();
}

void ValidatorRfid::setSams(const QJsonArray& sams)
{
    // Deferred deletion: a display may still hold the old module while this signal travels.
    for (SAM* sam : qAsConst(m_sams))
        sam->deleteLater();
    m_sams.clear();
    // An entry that is not an object gives a module built from an empty object; each module is
    // parented to this object.
    for (const QJsonValue& sam : sams)
        m_sams.append(new SAM(sam.toObject(), this));
    emit samChanged();
}
