#pragma once

#include <QString>

// The log lines of one component: every line goes through the Qt message functions with the component's bracketed
// prefix in front ("[Update] "), so the logger's filter and outputs apply to it.
class ComponentLog
{
public:
    explicit ComponentLog(QString prefix)
        : m_prefix(std::move(prefix))
    {
    }

    QString prefix() const { return m_prefix; }

    void debug(const QString& text) const;
    void info(const QString& text) const;
    void warning(const QString& text) const;
    void critical(const QString& text) const;

private:
    QString m_prefix;
};
