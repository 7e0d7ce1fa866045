#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

// One entry of the event log: category, name, description and timestamp, fixed when it is made. The event log owns
// an event once it is pushed; the maintenance pages read it through its properties.
class Event : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString category READ category NOTIFY categoryChanged)
    Q_PROPERTY(QString name READ name NOTIFY nameChanged)
    Q_PROPERTY(QString description READ description NOTIFY descriptionChanged)
    Q_PROPERTY(QDateTime timestamp READ timestamp NOTIFY timestampChanged)
    // The day of the timestamp as "yyyy-MM-dd" (empty for a null timestamp): what the event list sections by.
    Q_PROPERTY(QString day READ day CONSTANT)

public:
    explicit Event(QObject* parent = nullptr);
    Event(const QString& category, const QString& name, const QString& description, const QDateTime& timestamp,
        QObject* parent = nullptr);

    QString category() const;
    QString name() const;
    QString description() const;
    QDateTime timestamp() const;
    QString day() const;

signals:
    // The values never change; the signals let QML bind to them without a warning.
    void categoryChanged();
    void nameChanged();
    void descriptionChanged();
    void timestampChanged();

private:
    const QString m_category;
    const QString m_name;
    const QString m_description;
    const QDateTime m_timestamp;
};
