#include "common/ComponentLog.h"

#include <QtDebug>

void ComponentLog::debug(const QString& text) const
{
    qDebug().noquote() << QString(m_prefix + text);
}

void ComponentLog::info(const QString& text) const
{
    qInfo().noquote() << QString(m_prefix + text);
}

void ComponentLog::warning(const QString& text) const
{
    qWarning().noquote() << QString(m_prefix + text);
}

void ComponentLog::critical(const QString& text) const
{
    qCritical().noquote() << QString(m_prefix + text);
}
