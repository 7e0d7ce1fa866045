/*
 * Holds the description of a SAM as read from a JSON object: fromJson hands each member, with its
 * own change signal, to changeProperty. The JSON constructor fills the object through the same
 * path.
 */
#include "cards/SAM.h"

#include "cards/ChangeProperty.h"

SAM::SAM(QObject* parent)
    : QObject(parent)
{
}

SAM::SAM(const QJsonObject& obj, QObject* parent)
    : QObject(parent)
{
    // Runs while the object is being built, so nothing is connected yet to hear the change
    // signals.
    fromJson(obj);
}

void SAM::fromJson(const QJsonObject& obj)
{
    // A missing or wrongly typed member reads as 0, false or an empty string.
    changeProperty(this, m_slot, obj.value(QLatin1String("slot")).toInt(), &SAM::slotChanged);
    changeProperty(this, m_enabled, obj.value(QLatin1String("enabled")).toBool(), &SAM::enabledChanged);
    changeProperty(this, m_unlocked, obj.value(QLatin1String("unlocked")).toBool(), &SAM::unlockedChanged);
    changeProperty(this, m_atr, obj.value(QLatin1String("atr")).toString(), &SAM::atrChanged);
    changeProperty(this, m_batch, obj.value(QLatin1String("batch")).toString(), &SAM::batchChanged);
    changeProperty(this, m_mode, obj.value(QLatin1String("mode")).toString(), &SAM::modeChanged);
    changeProperty(this, m_name, obj.value(QLatin1String("name")).toString(), &SAM::nameChanged);
    QDate production
        = QDate::fromString(obj.value(QLatin1String("production")).toString(), QStringLiteral("yyyy-MM-dd"));
    // A text that does not parse as yyyy-MM-dd, or is absent, is stored as the null date.
    if (!production.isValid())
        production = QDate();
    changeProperty(this, m_production, production, &SAM::productionChanged);
    changeProperty(this, m_uid, obj.value(QLatin1String("uid")).toString(), &SAM::uidChanged);
    changeProperty(this, m_vendor, obj.value(QLatin1String("vendor")).toString(), &SAM::vendorChanged);
    changeProperty(this, m_version, obj.value(QLatin1String("version")).toString(), &SAM::versionChanged);
}
