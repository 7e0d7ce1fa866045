#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <QVector>

// Records what objects announce, in the order they announce it, from their meta-objects alone: every emission of a
// property's notify signal as the property's name with the value read at that moment (one record per property that
// signal notifies, in the order the class declares them), and every other signal of the object's own class (those
// of QObject left out) as the signal's name with its arguments. Several objects may be watched, each under a prefix
// ("primary." for a client's sub-object), so that one list shows the order across them. Recording is direct: the
// value is the one the first slot of the emission would see.
class PropertyRecorder : public QObject
{
public:
    struct Record
    {
        QString name; // prefix + property or signal name: "active", "primary.interface", "cardFound"
        bool property = false;
        QVariant value; // a property's value at the emission
        QVariantList arguments; // a signal's arguments
    };

    PropertyRecorder() = default;
    explicit PropertyRecorder(QObject* object, const QString& prefix = {});

    // Watches one more object; its records carry the prefix before their names.
    void watch(QObject* object, const QString& prefix = {});

    QList<Record> records() const { return m_records; }
    // The names of the records, in order.
    QStringList names() const;
    // The values of a property's records, in order.
    QVariantList values(const QString& name) const;
    // Records of one property or signal.
    int count(const QString& name) const;
    void clear() { m_records.clear(); }

    // Every property of the watched objects by its recorded name, as read now (an enumeration as its number): what a
    // test compares before and after.
    QVariantMap snapshot() const;
    static QVariantMap snapshot(const QObject* object, const QString& prefix = {});

    // Each signal watched arrives here as a method of this object, numbered in the order watched.
    int qt_metacall(QMetaObject::Call call, int id, void** arguments) override;

private:
    struct Source
    {
        QPointer<QObject> object;
        QString prefix;
        int signalIndex = -1;
        QVector<int> properties; // notified by this signal; empty for a signal of its own
    };

    void onSignal(const Source& source, void** arguments);

    QVector<QPair<QPointer<QObject>, QString>> m_watched;
    QVector<Source> m_sources;
    QList<Record> m_records;
};
