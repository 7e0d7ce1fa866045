/*
 * Builds the category name from the prefix once. The members are initialised in their declared
 * order, so the name exists before the category is built on it. Each level method writes the
 * prefix, then the text, under that category.
 */
#include "common/ComponentLog.h"

#include <QRegularExpression>
#include <QStringList>
#include <QtDebug>

ComponentLog::ComponentLog(QString prefix)
    : m_prefix(std::move(prefix))
    , m_categoryName(categoryName(m_prefix))
    , m_category(std::make_unique<QLoggingCategory>(m_categoryName.constData()))
{
}

ComponentLog::~ComponentLog() = default;

QByteArray ComponentLog::categoryName(const QString& prefix)
{
    // Lines without a prefix belong to no component: they go where a plain qCritical() goes.
    if (prefix.isEmpty())
        return QByteArrayLiteral("default");
    // Each bracketed name is lower-cased and keeps only a-z, 0-9 and underscore, so "[Card Reader]
    // " gives "lane.cardreader". A name left empty, such as "[-]", is skipped, and a prefix with
    // no brackets gives "lane".
    static const QRegularExpression bracketed(QStringLiteral("\\[([^\\]]*)\\]"));
    QStringList names { QStringLiteral("lane") };
    QRegularExpressionMatchIterator it = bracketed.globalMatch(prefix);
    while (it.hasNext()) {
        const QString name = it.next().captured(1).toLower().remove(QRegularExpression(QStringLiteral("[^a-z0-9_]")));
        if (!name.isEmpty())
            names.append(name);
    }
    return names.join(QLatin1Char('.')).toLatin1();
}

void ComponentLog::info(const QString& text) const
{
    qCInfo(category).noquote() << QString(m_prefix + text);
}

void ComponentLog::warning(const QString& text) const
{
    qCWarning(category).noquote() << QString(m_prefix + text);
}

void ComponentLog::critical(const QString& text) const
{
    qCCritical(category).noquote() << QString(m_prefix + text);
}
