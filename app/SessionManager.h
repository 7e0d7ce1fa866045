#pragma once

#include "common/Config.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>

// The maintenance login: checks a PIN typed on the login page against the users allowed in, and holds the one
// maintenance session that ends on logout or by itself after a time-out. The controller owns it, turns its signals
// into the screen change and the login and logout records of the event log, and reports the session in the status
// document. The user list is the one built-in user whose PIN is "gui/settingsPin", rebuilt on every configuration
// change. GUI thread only.
class SessionManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool sessionActive READ sessionActive NOTIFY sessionActiveChanged)

public:
    struct User
    {
        int id = 0;
        QString firstName;
        QString lastName;
        QString pin; // compared exactly: case and white space count

        bool operator==(const User& other) const
        {
            return id == other.id && firstName == other.firstName && lastName == other.lastName && pin == other.pin;
        }
        bool operator!=(const User& other) const { return !(*this == other); }
    };

    static constexpr int DefaultTimeoutMs = 600000;

    explicit SessionManager(Config& config, QObject* parent = nullptr);
    // timeoutMs: how long a session lasts after its last successful login (tests use a short one).
    SessionManager(Config& config, int timeoutMs, QObject* parent = nullptr);

    bool sessionActive() const;
    // The logged-in user's record as it was at login, also after the list was rebuilt; none without a session.
    std::optional<User> user() const;
    // Milliseconds left of the session; -1 without one.
    int remainingTime() const;
    int timeout() const;
    QList<User> users() const;

signals:
    void sessionActiveChanged();
    void accessGranted();
    void accessDenied();
    void expired(); // declared for QML; the session's end is told by sessionActiveChanged

public slots:
    void loginRequest(const QString& pin);
    void logoutRequest();
    void resetTimer();

private:
    void rebuildUsers();
    void onTimeout();
    void logout();

    Config& m_config;
    QTimer m_timer;
    std::optional<User> m_user;
    QList<User> m_users;
    int m_timeoutMs;
};
