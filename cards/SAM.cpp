#include "cards/SAM.h"

namespace {

template<typename T, typename Signal> void update(SAM* sam, T& member, const T& value, Signal signal)
{
    if (member == value)
        return;
    member = value;
    emit(sam->*signal)();
}

} // namespace

SAM::SAM(QObject* parent)
    : QObject(parent)
{
}

SAM::SAM(const QJsonObject& obj, QObject* parent)
    : QObject(parent)
{
    fromJson(obj);
}

void SAM::fromJson(const QJsonObject& obj)
{
    update(this, m_slot, obj.value(QLatin1String("slot")).toInt(), &SAM::slotChanged);
    update(this, m_enabled, obj.value(QLatin1String("enabled")).toBool(), &SAM::enabledChanged);
    update(this, m_unlocked, obj.value(QLatin1String("unlocked")).toBool(), &SAM::unlockedChanged);
    update(this, m_atr, obj.value(QLatin1String("atr")).toString(), &SAM::atrChanged);
    update(this, m_batch, obj.value(QLatin1String("batch")).toString(), &SAM::batchChanged);
    update(this, m_mode, obj.value(QLatin1String("mode")).toString(), &SAM::modeChanged);
    update(this, m_name, obj.value(QLatin1String("name")).toString(), &SAM::nameChanged);
    QDate production
        = QDate::fromString(obj.value(QLatin1String("production")).toString(), QStringLiteral("yyyy-MM-dd"));
    if (!production.isValid())
        production = QDate();
    update(this, m_production, production, &SAM::productionChanged);
    update(this, m_uid, obj.value(QLatin1String("uid")).toString(), &SAM::uidChanged);
    update(this, m_vendor, obj.value(QLatin1String("vendor")).toString(), &SAM::vendorChanged);
    update(this, m_version, obj.value(QLatin1String("version")).toString(), &SAM::versionChanged);
}
