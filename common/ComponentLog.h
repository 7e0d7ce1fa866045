#pragma once

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

#include <memory>

// The log lines of one component: every line goes through the Qt message functions with the component's bracketed
// prefix in front ("[Update] "), so the logger's filter and outputs apply to it. Each component has a logging
// category of its own, named after its prefix ("[Update] " is "lane.update", "[Network][Ethernet] " is
// "lane.network.ethernet"), so that rules can pick one component without a change to any line; the logger's level
// rules treat these categories as the default one.
//
// A debug line is built only when its category lets debug lines through, so that lines filtered out cost a flag
// test: qCDebug(Log.category).noquote() << Log.prefix() + QStringLiteral("...") + value;
class ComponentLog
{
public:
    explicit ComponentLog(QString prefix);
    ~ComponentLog();
    ComponentLog(const ComponentLog&) = delete;
    ComponentLog& operator=(const ComponentLog&) = delete;

    QString prefix() const { return m_prefix; }
    const QLoggingCategory& category() const { return *m_category; }

    void info(const QString& text) const;
    void warning(const QString& text) const;
    void critical(const QString& text) const;

    // "lane." and the names in the prefix's brackets, in lower case, joined by dots; "default", Qt's own category,
    // for an empty prefix.
    static QByteArray categoryName(const QString& prefix);

private:
    QString m_prefix;
    QByteArray m_categoryName; // the category keeps a pointer to it
    std::unique_ptr<QLoggingCategory> m_category;
};
