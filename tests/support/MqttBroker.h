#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class QProcess;

// A private mosquitto broker for one test executable: Debian's /usr/sbin/mosquitto listening on a
// free loopback port with its own temporary configuration (anonymous clients, no persistence). It can
// be stopped and started again on the same port, and is ended by its own process id; a test program
// that dies without ending it (a sanitizer's abort, a signal) takes it along.
class MqttBroker
{
public:
    explicit MqttBroker(bool allowAnonymous = true);
    ~MqttBroker();
    MqttBroker(const MqttBroker&) = delete;
    MqttBroker& operator=(const MqttBroker&) = delete;

    // Starts on a free port the first time, on the same port afterwards; true once it accepts.
    bool start();
    void stop();
    bool restart();
    bool isRunning() const;

    QString host() const { return QStringLiteral("127.0.0.1"); }
    quint16 port() const { return m_port; }
    // The broker's process id while it runs, else 0.
    qint64 processId() const;
    // What the broker has written so far, for diagnosing a failed test.
    QByteArray log() const;

private:
    bool launch();

    bool m_allowAnonymous;
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    mutable QByteArray m_log;
};
