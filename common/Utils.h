#pragma once

#include <QDateTime>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include "common/WaitSignal.h"

// Small helpers shared by the storage box, the back-office clients and the status documents.
namespace Utils {

// Fill-level word for a percentage: "EMPTY", "LOW", "OK", "ALMOST_FULL" or "FULL".
QString levelToStr(int percent);

// JSON null for an empty text or one of the given placeholder values, else the text.
QJsonValue strToJson(const QString& text, const QStringList& nullValues = {});

// JSON null for a null date-time, else ISO 8601 text to the second.
QJsonValue dateToJson(const QDateTime& dateTime);

// Integer in [min, max], bell-shaped around the middle of the range.
int random(int min, int max);

} // namespace Utils
