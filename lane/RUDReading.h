#pragma once

#include "lane/RUDCamera.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>
#include <QTime>

// One result pushed by a recognition camera: a number plate with its vehicle data (plate camera) or a container code
// with its owner and size codes (container camera). The camera that received the push creates it, fills it and hands
// it on; the camera manager gathers the readings of a passage by camera name, the engines and the status documents
// read them. Shared (QSharedPointer) and without a Qt parent: it lives as long as someone holds it, which may be
// longer than its camera, so the camera is held weakly and the reading's own `type` names the camera it came from.
class RUDReading : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString containerCode READ containerCode NOTIFY containerCodeChanged)
    Q_PROPERTY(QString sizeCode READ sizeCode NOTIFY sizeCodeChanged)
    Q_PROPERTY(QString country READ country NOTIFY countryChanged)
    Q_PROPERTY(QString plate READ plate NOTIFY plateChanged)
    Q_PROPERTY(QString vehicleColor READ vehicleColor NOTIFY vehicleColorChanged)
    Q_PROPERTY(QString vehicleMake READ vehicleMake NOTIFY vehicleMakeChanged)
    Q_PROPERTY(QString vehicleModel READ vehicleModel NOTIFY vehicleModelChanged)
    Q_PROPERTY(RUDCamera* camera READ camera NOTIFY cameraChanged)

public:
    using Ptr = QSharedPointer<RUDReading>;

    // The only way to make a reading.
    static Ptr create(RUDCamera* camera);

    // The producing camera; null once it is gone (the manager rebuilds its cameras while readings live on).
    RUDCamera* camera() const { return m_camera.data(); }

    // The plate form for a reading of a plate camera (a name holding "alpr"), the container form otherwise.
    bool isPlate() const;
    QJsonObject toJson() const;
    QString toString() const;
    void clearValues();

    double confidence() const { return m_confidence; }
    double processingTime() const { return m_processingTime; }
    QByteArray image() const { return m_image; }
    QByteArray patch() const { return m_patch; }
    QByteArray plateImage() const { return m_plateImage; }
    QDateTime timestamp() const { return m_timestamp; }
    int confidenceCode() const { return m_confidenceCode; }
    int controlDigit() const { return m_controlDigit; }
    int direction() const { return m_direction; }
    int numDigits() const { return m_numDigits; }
    int signalEd() const { return m_signalEd; }
    int tag() const { return m_tag; }
    int vehicleSpeed() const { return m_vehicleSpeed; }
    QString category() const { return m_category; }
    QString containerCode() const { return m_containerCode; }
    QString country() const { return m_country; }
    QString countryCode() const { return m_countryCode; }
    QString directionStr() const { return m_directionStr; }
    QString id() const { return m_id; }
    QString imageId() const { return m_imageId; }
    QString ip() const { return m_ip; }
    QString ownerCity() const { return m_ownerCity; }
    QString ownerCode() const { return m_ownerCode; }
    QString ownerCompany() const { return m_ownerCompany; }
    QString plate() const { return m_plate; }
    QString serialCode() const { return m_serialCode; }
    QString sizeCode() const { return m_sizeCode; }
    QString sizeTypeCode() const { return m_sizeTypeCode; }
    QString state() const { return m_state; }
    QString type() const { return m_type; }
    QString vehicleClass() const { return m_vehicleClass; }
    QString vehicleColor() const { return m_vehicleColor; }
    QString vehicleMake() const { return m_vehicleMake; }
    QString vehicleModel() const { return m_vehicleModel; }
    QTime localTime() const { return m_localTime; }

    void setConfidence(double value);
    void setProcessingTime(double value);
    void setImage(const QByteArray& value);
    void setPatch(const QByteArray& value);
    void setPlateImage(const QByteArray& value);
    void setTimestamp(const QDateTime& value);
    void setConfidenceCode(int value);
    void setControlDigit(int value);
    void setDirection(int value);
    void setNumDigits(int value);
    void setSignalEd(int value);
    void setTag(int value);
    void setVehicleSpeed(int value);
    void setCategory(const QString& value);
    void setContainerCode(const QString& value);
    void setCountry(const QString& value);
    void setCountryCode(const QString& value);
    void setDirectionStr(const QString& value);
    void setId(const QString& value);
    void setImageId(const QString& value);
    void setIp(const QString& value);
    void setOwnerCity(const QString& value);
    void setOwnerCode(const QString& value);
    void setOwnerCompany(const QString& value);
    void setPlate(const QString& value);
    void setSerialCode(const QString& value);
    void setSizeCode(const QString& value);
    void setSizeTypeCode(const QString& value);
    void setState(const QString& value);
    void setType(const QString& value);
    void setVehicleClass(const QString& value);
    void setVehicleColor(const QString& value);
    void setVehicleMake(const QString& value);
    void setVehicleModel(const QString& value);
    void setLocalTime(const QTime& value);

signals:
    // Never emitted: the camera is fixed at creation.
    void cameraChanged();
    void confidenceChanged();
    void processingTimeChanged();
    void imageChanged();
    void patchChanged();
    void plateImageChanged();
    void timestampChanged();
    void confidenceCodeChanged();
    void controlDigitChanged();
    void directionChanged();
    void numDigitsChanged();
    void signalEdChanged();
    void tagChanged();
    void vehicleSpeedChanged();
    void categoryChanged();
    void containerCodeChanged();
    void countryChanged();
    void countryCodeChanged();
    void directionStrChanged();
    void idChanged();
    void imageIdChanged();
    void ipChanged();
    void ownerCityChanged();
    void ownerCodeChanged();
    void ownerCompanyChanged();
    void plateChanged();
    void serialCodeChanged();
    void sizeCodeChanged();
    void sizeTypeCodeChanged();
    void stateChanged();
    void typeChanged();
    void vehicleClassChanged();
    void vehicleColorChanged();
    void vehicleMakeChanged();
    void vehicleModelChanged();
    void localTimeChanged();

private:
    explicit RUDReading(RUDCamera* camera);

    template<class T> void assign(T& field, const T& value, void (RUDReading::*changed)());

    QPointer<RUDCamera> m_camera;
    double m_confidence = 0;
    double m_processingTime = 0;
    QByteArray m_image;
    QByteArray m_patch;
    QByteArray m_plateImage;
    QDateTime m_timestamp;
    int m_confidenceCode = 0;
    int m_controlDigit = 0;
    int m_direction = 0;
    int m_numDigits = 0;
    int m_signalEd = 0;
    int m_tag = 0;
    int m_vehicleSpeed = 0;
    QString m_category;
    QString m_containerCode;
    QString m_country;
    QString m_countryCode;
    QString m_directionStr;
    QString m_id;
    QString m_imageId;
    QString m_ip;
    QString m_ownerCity;
    QString m_ownerCode;
    QString m_ownerCompany;
    QString m_plate;
    QString m_serialCode;
    QString m_sizeCode;
    QString m_sizeTypeCode;
    QString m_state;
    QString m_type;
    QString m_vehicleClass;
    QString m_vehicleColor;
    QString m_vehicleMake;
    QString m_vehicleModel;
    QTime m_localTime;
};
