#pragma once

#include <QDateTime>
#include <QString>
#include <QVariantMap>

#include <optional>

// A broker change on trial, kept on disk for as long as the trial lasts: the broker settings that last worked, those
// on trial and when the trial ends. The controller writes it when it takes changed broker settings up and removes it
// once they are proven or it has returned to the working ones; a start inside the trial (a power cut, a watchdog, the
// back office's restart) reads it back and carries the trial on, so that settings that reach no broker, or a broker
// without the lane's device services, still give way to those that worked.
//
// The file lies beside the configuration file, named after it ("gui.conf.broker-trial"): the configuration file is
// the technician's and every key in it is published, and the record belongs to that configuration, not to another
// copy's in another folder. It holds the broker passwords, as the configuration file does, and is its owner's alone.
class BrokerTrial
{
public:
    // The four settings that reach the broker, each as text: "mqtt/host", "mqtt/port", "mqtt/username",
    // "mqtt/password".
    struct Record
    {
        QVariantMap working;
        QVariantMap trying;
        QDateTime ends; // UTC

        bool operator==(const Record& other) const
        {
            return working == other.working && trying == other.trying && ends == other.ends;
        }
    };

    // The longest file read: the record is a few hundred bytes.
    static constexpr qint64 MaxFileSize = 16 * 1024;

    explicit BrokerTrial(const QString& fileName);
    // The record's file for that configuration file.
    static QString fileNameFor(const QString& configFile);

    QString fileName() const { return m_fileName; }

    // The record on disk; none when there is no file. A file that holds no record a broker could take (too large, not
    // a record, a value of the wrong type or length) gives none, with the reason in why.
    std::optional<Record> read(QString* why = nullptr) const;
    // Writes the record whole (a new file renamed over the old one, synced), private to its owner; false when it could
    // not, with the reason in why: anything but a file of its own in its place (a link there is replaced, its target
    // left alone), a full or read-only disk.
    bool write(const Record& record, QString* why = nullptr) const;
    // False when a file is there and could not be removed.
    bool remove() const;

    // How long a trial that ends then still runs at now, in milliseconds: 0 when it has ended, at most windowMs (a
    // clock set back since it began).
    static int remainingMs(const QDateTime& ends, const QDateTime& now, int windowMs);

private:
    QString m_fileName;
};
