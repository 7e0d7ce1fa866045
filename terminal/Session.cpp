/*
 * Keeps one passage's data and state as observable properties. Every setter goes through assign,
 * so a signal is emitted only when the value actually changes. setState reports both the state it
 * left and the state it entered. The reading lookups choose between paired cameras by fixed key
 * names in the readings map.
 */
#include "terminal/Session.h"

#include "common/Utils.h"

#include <QMetaType>

namespace {

// The engine and the terminal's readiness follow the state over queued connections, which carry the arguments by
// their registered type.
[[maybe_unused]] const int stateMetaType = qRegisterMetaType<Session::State>("Session::State");

// A container camera that reports this code counts as having read nothing, just as an empty code
// does.
const QString NoContainer = QStringLiteral("NONE");

} // namespace

Session::Session(QObject* parent)
    : QObject(parent)
{
}

void Session::setState(State state)
{
    if (m_state == state)
        return;
    // The old state is saved before the overwrite so the signal can carry both states. It is
    // emitted after the assignment, so a receiver that calls state() sees the new one.
    const State previous = m_state;
    m_state = state;
    emit stateChanged(previous, state);
}

QString Session::stateToStr(State state)
{
    return Utils::enumKey(state, QStringLiteral("Unknown"));
}

// Compares with the type's ==, then stores the value and emits the given signal through the member
// pointer. Writing the same value twice therefore emits only once.
template<class T> void Session::assign(T& member, const T& value, void (Session::*changed)())
{
    if (member == value)
        return;
    member = value;
    emit(this->*changed)();
}

void Session::setResult(bool result)
{
    assign(m_result, result, &Session::resultChanged);
}

void Session::setError(const QString& error)
{
    assign(m_error, error, &Session::errorChanged);
}

void Session::setStart(const QDateTime& start)
{
    assign(m_start, start, &Session::startChanged);
}

void Session::setEnd(const QDateTime& end)
{
    assign(m_end, end, &Session::endChanged);
}

void Session::setUuid(const QString& uuid)
{
    assign(m_uuid, uuid, &Session::uuidChanged);
}

void Session::setType(const QString& type)
{
    assign(m_type, type, &Session::typeChanged);
}

void Session::setDeviceId(const QString& deviceId)
{
    assign(m_deviceId, deviceId, &Session::deviceIdChanged);
}

void Session::setCustomsId(const QString& customsId)
{
    assign(m_customsId, customsId, &Session::customsIdChanged);
}

void Session::setLocationId(const QString& locationId)
{
    assign(m_locationId, locationId, &Session::locationIdChanged);
}

void Session::setCardId(const QString& cardId)
{
    assign(m_cardId, cardId, &Session::cardIdChanged);
}

void Session::setCardReturned(bool cardReturned)
{
    assign(m_cardReturned, cardReturned, &Session::cardReturnedChanged);
}

void Session::setButtonPressed(bool buttonPressed)
{
    assign(m_buttonPressed, buttonPressed, &Session::buttonPressedChanged);
}

void Session::setReadings(const Readings& readings)
{
    // Same keys and the same reading objects: the map compares its shared pointers by identity.
    assign(m_readings, readings, &Session::readingsChanged);
}

QSharedPointer<RUDReading> Session::alprReading(const QString& name) const
{
    // A name that is not in the map gives a null pointer.
    if (!name.isEmpty())
        return m_readings.value(name);
    const QSharedPointer<RUDReading> front = m_readings.value(QStringLiteral("alpr1"));
    // With only "alpr2" present, front is null and the back camera's reading is returned. With
    // neither present, the result is null.
    return front ? front : m_readings.value(QStringLiteral("alpr2"));
}

QSharedPointer<RUDReading> Session::ccrReading(const QString& name) const
{
    if (!name.isEmpty())
        return m_readings.value(name);
    const QSharedPointer<RUDReading> first = m_readings.value(QStringLiteral("ccr1"));
    // If ccr1 read "NONE", ccr2's reading is returned, which is null when ccr2 is absent.
    if (first && !first->containerCode().isEmpty() && first->containerCode() != NoContainer)
        return first;
    return m_readings.value(QStringLiteral("ccr2"));
}

QList<QSharedPointer<RUDReading>> Session::ccrReadings() const
{
    QList<QSharedPointer<RUDReading>> readings;
    for (auto it = m_readings.cbegin(); it != m_readings.cend(); ++it) {
        // Any key containing "ccr" counts. The map iterates in key order, so "ccr1" comes before
        // "ccr2".
        if (it.key().contains(QLatin1String("ccr")))
            readings.append(it.value());
    }
    return readings;
}
