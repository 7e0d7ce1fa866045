#pragma once

#include "common/ServiceClient.h"

#include <QJsonObject>
#include <QString>
#include <QTimer>

namespace manager {

class MqttClient;

// Client of the local software update service. Shows the installed and the pending version, asks the service to
// check for updates, to download a given version and to install the pending one, and turns the service's state and
// progress reports into one status text with a progress message and percentage. The terminal owns it; the back
// office reads the installed version and triggers downloads; the terminal and the update page follow the status.
class Update : public ServiceClient
{
    Q_OBJECT
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString current READ current NOTIFY currentChanged)
    Q_PROPERTY(QString pending READ pending NOTIFY pendingChanged)
    Q_PROPERTY(QString progressMessage READ progressMessage NOTIFY progressMessageChanged)
    Q_PROPERTY(int progressPercent READ progressPercent NOTIFY progressPercentChanged)

public:
    static constexpr int DefaultCheckTimeout = 10000;

    Update(MqttClient& mqtt, const QString& base, QObject* parent = nullptr);

    QString status() const { return m_status; }
    // The installed version; empty while the service reports none.
    QString current() const { return m_current; }
    // The downloaded version ready to install; empty when none.
    QString pending() const { return m_pending; }
    QString progressMessage() const { return m_progressMessage; }
    int progressPercent() const { return m_progressPercent; }

    // How long a check waits for the service's answer, DefaultCheckTimeout unless set.
    int checkTimeout() const { return m_checkTimeout; }
    void setCheckTimeout(int msec) { m_checkTimeout = msec; }

    void refresh();

signals:
    void statusChanged();
    void currentChanged();
    void pendingChanged();
    void progressMessageChanged();
    void progressPercentChanged();

public slots:
    void check();
    void install();
    void trigger(QString version, QString uri, QString checksum = QString());

private:
    void onStatusReceived(const QJsonObject& document, const QString& topic);
    void onProgressReceived(const QJsonObject& document, const QString& topic);
    void onMqttDisconnected();
    void checkTimerExpired();

    void setStatus(const QString& status);
    void setCurrent(const QString& current);
    void setPending(const QString& pending);
    void setProgressMessage(const QString& message);
    void setProgressPercent(int percent);

    QString m_status;
    QString m_current;
    QString m_pending;
    QString m_progressMessage;
    int m_progressPercent = 0;
    QTimer m_checkTimer;
    int m_checkTimeout = DefaultCheckTimeout;
};

} // namespace manager
