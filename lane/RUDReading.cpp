/*
 * Holds the parsed fields of one plate or container reading, each set through a setter that stores
 * the value and emits that field's change signal only when the value differs. Readings are made
 * through create as shared pointers and are stamped with the current date and time when made.
 * isPlate decides from the reading's type text, or from its camera's while that text is empty,
 * whether toJson and toString render the plate fields or the container fields. clearValues resets
 * a subset of the fields to their defaults, going through the same setters.
 */
#include "lane/RUDReading.h"

// The timestamp and local time are taken at construction, so a reading never filled still has
// them; a later setTimestamp replaces the first.
RUDReading::RUDReading(RUDCamera* camera)
    : m_camera(camera)
    , m_timestamp(QDateTime::currentDateTime())
    , m_localTime(QTime::currentTime())
{
}

// Hands the new reading to the shared pointer at once, so its lifetime follows the last holder
// rather than the camera.
RUDReading::Ptr RUDReading::create(RUDCamera* camera)
{
    return Ptr(new RUDReading(camera));
}

// Comparing before storing keeps repeated setting quiet: setPlate with the same text twice emits
// plateChanged once. The member-function pointer picks which signal goes out, so every setter
// shares this one body.
template<class T> void RUDReading::assign(T& field, const T& value, void (RUDReading::*changed)())
{
    if (field == value)
        return;
    field = value;
    emit(this->*changed)();
}

bool RUDReading::isPlate() const
{
    // The reading's own record of its camera: the camera itself may be gone by now. A reading not filled yet asks
    // its camera while there is one.
    const QString name = m_type.isEmpty() && m_camera ? m_camera->type() : m_type;
    // The match is case-sensitive: a type of "alpr" renders as a plate, while "ccr", "ALPR" or an
    // empty text fall to the container branch.
    return name.contains(QLatin1String("alpr"));
}

QJsonObject RUDReading::toJson() const
{
    // An invalid timestamp, as clearValues leaves it, turns into an empty string here.
    const QString timestamp = m_timestamp.toString(Qt::ISODate);
    if (isPlate()) {
        // The "country" key carries the country code, while toString shows the country text.
        return {
            { QStringLiteral("type"), m_type },
            { QStringLiteral("plate"), m_plate },
            { QStringLiteral("confidence"), m_confidence },
            { QStringLiteral("timestamp"), timestamp },
            { QStringLiteral("direction"), m_direction },
            { QStringLiteral("country"), m_countryCode },
            { QStringLiteral("vehicleSpeed"), m_vehicleSpeed },
            { QStringLiteral("vehicleClass"), m_vehicleClass },
            { QStringLiteral("vehicleColor"), m_vehicleColor },
            { QStringLiteral("vehicleMake"), m_vehicleMake },
            { QStringLiteral("vehicleModel"), m_vehicleModel },
        };
    }
    // Taken for every type that does not contain "alpr", so a reading with no type and no camera
    // renders as a container.
    return {
        { QStringLiteral("type"), m_type },
        { QStringLiteral("container"), m_containerCode },
        { QStringLiteral("confidence"), m_confidence },
        { QStringLiteral("timestamp"), timestamp },
        { QStringLiteral("ownerCity"), m_ownerCity },
        { QStringLiteral("ownerCode"), m_ownerCode },
        { QStringLiteral("ownerCompany"), m_ownerCompany },
        { QStringLiteral("serialCode"), m_serialCode },
        { QStringLiteral("sizeCode"), m_sizeCode },
        { QStringLiteral("sizeTypeCode"), m_sizeTypeCode },
    };
}

QString RUDReading::toString() const
{
    // Six significant digits: a confidence of 0.87654321 prints as "0.876543".
    const QString confidence = QString::number(m_confidence, 'g', 6);
    if (isPlate()) {
        // The multi-argument arg fills all placeholders in one pass, so a "%1" inside a plate text
        // is not substituted again.
        return QStringLiteral("%1 (confidence=%2, country=%3, vehicleClass=%4, vehicleMake=%5, vehicleColor=%6)")
            .arg(m_plate, confidence, m_country, m_vehicleClass, m_vehicleMake, m_vehicleColor);
    }
    return QStringLiteral("%1 (confidence=%2, sizeCode=%3)").arg(m_containerCode, confidence, m_sizeCode);
}

void RUDReading::clearValues()
{
    // Only these eleven fields are reset; confidence, type, images, owner, serial and vehicle
    // class fields keep their values. Each setter emits only for a field that actually changes.
    setPlate({});
    setId({});
    setCountry({});
    setVehicleMake({});
    setVehicleModel({});
    setVehicleColor({});
    setImageId({});
    // An empty QDateTime is invalid, which the timestamp setter counts as a change from any valid
    // time.
    setTimestamp({});
    setIp({});
    setContainerCode({});
    setSizeCode({});
}

void RUDReading::setConfidence(double value)
{
    assign(m_confidence, value, &RUDReading::confidenceChanged);
}

void RUDReading::setProcessingTime(double value)
{
    assign(m_processingTime, value, &RUDReading::processingTimeChanged);
}

void RUDReading::setImage(const QByteArray& value)
{
    assign(m_image, value, &RUDReading::imageChanged);
}

void RUDReading::setPatch(const QByteArray& value)
{
    assign(m_patch, value, &RUDReading::patchChanged);
}

void RUDReading::setPlateImage(const QByteArray& value)
{
    assign(m_plateImage, value, &RUDReading::plateImageChanged);
}

void RUDReading::setTimestamp(const QDateTime& value)
{
    // QDateTime's == compares instants: a new text with the same instant in another zone is still a change.
    if (m_timestamp == value && m_timestamp.timeSpec() == value.timeSpec()
        && m_timestamp.offsetFromUtc() == value.offsetFromUtc() && m_timestamp.isValid() == value.isValid())
        return;
    // Reached also when only the zone or validity differs, so listeners see a new text even for
    // the same instant.
    m_timestamp = value;
    emit timestampChanged();
}

void RUDReading::setConfidenceCode(int value)
{
    assign(m_confidenceCode, value, &RUDReading::confidenceCodeChanged);
}

void RUDReading::setControlDigit(int value)
{
    assign(m_controlDigit, value, &RUDReading::controlDigitChanged);
}

void RUDReading::setDirection(int value)
{
    assign(m_direction, value, &RUDReading::directionChanged);
}

void RUDReading::setNumDigits(int value)
{
    assign(m_numDigits, value, &RUDReading::numDigitsChanged);
}

void RUDReading::setSignalEd(int value)
{
    assign(m_signalEd, value, &RUDReading::signalEdChanged);
}

void RUDReading::setTag(int value)
{
    assign(m_tag, value, &RUDReading::tagChanged);
}

void RUDReading::setVehicleSpeed(int value)
{
    assign(m_vehicleSpeed, value, &RUDReading::vehicleSpeedChanged);
}

void RUDReading::setCategory(const QString& value)
{
    assign(m_category, value, &RUDReading::categoryChanged);
}

void RUDReading::setContainerCode(const QString& value)
{
    assign(m_containerCode, value, &RUDReading::containerCodeChanged);
}

void RUDReading::setCountry(const QString& value)
{
    assign(m_country, value, &RUDReading::countryChanged);
}

void RUDReading::setCountryCode(const QString& value)
{
    assign(m_countryCode, value, &RUDReading::countryCodeChanged);
}

void RUDReading::setDirectionStr(const QString& value)
{
    assign(m_directionStr, value, &RUDReading::directionStrChanged);
}

void RUDReading::setId(const QString& value)
{
    assign(m_id, value, &RUDReading::idChanged);
}

void RUDReading::setImageId(const QString& value)
{
    assign(m_imageId, value, &RUDReading::imageIdChanged);
}

void RUDReading::setIp(const QString& value)
{
    assign(m_ip, value, &RUDReading::ipChanged);
}

void RUDReading::setOwnerCity(const QString& value)
{
    assign(m_ownerCity, value, &RUDReading::ownerCityChanged);
}

void RUDReading::setOwnerCode(const QString& value)
{
    assign(m_ownerCode, value, &RUDReading::ownerCodeChanged);
}

void RUDReading::setOwnerCompany(const QString& value)
{
    assign(m_ownerCompany, value, &RUDReading::ownerCompanyChanged);
}

void RUDReading::setPlate(const QString& value)
{
    assign(m_plate, value, &RUDReading::plateChanged);
}

void RUDReading::setSerialCode(const QString& value)
{
    assign(m_serialCode, value, &RUDReading::serialCodeChanged);
}

void RUDReading::setSizeCode(const QString& value)
{
    assign(m_sizeCode, value, &RUDReading::sizeCodeChanged);
}

void RUDReading::setSizeTypeCode(const QString& value)
{
    assign(m_sizeTypeCode, value, &RUDReading::sizeTypeCodeChanged);
}

void RUDReading::setState(const QString& value)
{
    assign(m_state, value, &RUDReading::stateChanged);
}

void RUDReading::setType(const QString& value)
{
    assign(m_type, value, &RUDReading::typeChanged);
}

void RUDReading::setVehicleClass(const QString& value)
{
    assign(m_vehicleClass, value, &RUDReading::vehicleClassChanged);
}

void RUDReading::setVehicleColor(const QString& value)
{
    assign(m_vehicleColor, value, &RUDReading::vehicleColorChanged);
}

void RUDReading::setVehicleMake(const QString& value)
{
    assign(m_vehicleMake, value, &RUDReading::vehicleMakeChanged);
}

void RUDReading::setVehicleModel(const QString& value)
{
    assign(m_vehicleModel, value, &RUDReading::vehicleModelChanged);
}

void RUDReading::setLocalTime(const QTime& value)
{
    // QTime compares the time of day only, so setting the same clock time again emits nothing.
    assign(m_localTime, value, &RUDReading::localTimeChanged);
}
