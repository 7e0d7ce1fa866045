/*
 * Matches a typed PIN against the user list and holds at most one logged-in user, whose session a
 * single-shot timer ends. A login starts the timer, resetTimer restarts it only during a session,
 * and both expiry and a logout request go through logout. The list is rebuilt from the
 * configuration at construction and on each configChanged, so a new PIN counts from the next login
 * on.
 */
#include "app/SessionManager.h"

#include <QLoggingCategory>

#include <algorithm>

namespace {

Q_LOGGING_CATEGORY(lcSession, "lane.sessionmanager")

} // namespace

SessionManager::SessionManager(Config& config, QObject* parent)
    : SessionManager(config, DefaultTimeoutMs, parent)
{
}

SessionManager::SessionManager(Config& config, int timeoutMs, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_timeoutMs(timeoutMs)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &SessionManager::onTimeout);
    connect(&m_config, &Config::configChanged, this, &SessionManager::rebuildUsers);
    // Without this call the list stays empty until the first configChanged, and no PIN matches.
    rebuildUsers();
}

bool SessionManager::sessionActive() const
{
    return m_user.has_value();
}

std::optional<SessionManager::User> SessionManager::user() const
{
    return m_user;
}

int SessionManager::remainingTime() const
{
    return m_timer.remainingTime();
}

int SessionManager::timeout() const
{
    return m_timeoutMs;
}

QList<SessionManager::User> SessionManager::users() const
{
    return m_users;
}

void SessionManager::loginRequest(const QString& pin)
{
    qCInfo(lcSession).noquote() << QStringLiteral("Login requested with PIN");
    // The PIN itself never reaches the log: the system log is readable by more people than the settings.
    qCDebug(lcSession).noquote() << QStringLiteral("Entered PIN    : ****");

    const auto found
        = std::find_if(m_users.cbegin(), m_users.cend(), [&pin](const User& user) { return user.pin == pin; });
    if (found == m_users.cend()) {
        qCWarning(lcSession).noquote() << QStringLiteral("WARN: User entered wrong pin");
        emit accessDenied();
        return;
    }

    // A login during a session restarts the full timeout, replaces the user and emits
    // sessionActiveChanged again, though the session stays active.
    m_timer.start(m_timeoutMs);
    m_user = *found;
    qCInfo(lcSession).noquote() << QStringLiteral("User logged-in : ") + m_user->firstName + QStringLiteral(", ")
            + m_user->lastName;
    emit accessGranted();
    emit sessionActiveChanged();
}

void SessionManager::logoutRequest()
{
    logout();
}

void SessionManager::resetTimer()
{
    if (m_user)
        m_timer.start(m_timeoutMs);
}

void SessionManager::rebuildUsers()
{
    m_users.clear();
    m_users.append(User { 0, QStringLiteral("ORVO"), QStringLiteral("Admin"),
        m_config.get(QStringLiteral("gui/settingsPin")).toString() });
}

void SessionManager::onTimeout()
{
    qCWarning(lcSession).noquote() << QStringLiteral("Session expired");
    logout();
}

void SessionManager::logout()
{
    // A second call, such as a logout request after expiry, returns here and emits nothing.
    if (!m_user)
        return;
    qCInfo(lcSession).noquote() << QStringLiteral("User logged-out : ") + m_user->firstName + QStringLiteral(", ")
            + m_user->lastName;
    // Stopping makes remainingTime report -1 again.
    m_timer.stop();
    m_user.reset();
    emit sessionActiveChanged();
}
