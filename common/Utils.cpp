#include "common/Utils.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace Utils {

QString levelToStr(int percent)
{
    if (percent <= 9)
        return QStringLiteral("EMPTY");
    if (percent <= 24)
        return QStringLiteral("LOW");
    if (percent <= 74)
        return QStringLiteral("OK");
    if (percent <= 89)
        return QStringLiteral("ALMOST_FULL");
    return QStringLiteral("FULL");
}

QJsonValue strToJson(const QString& text, const QStringList& nullValues)
{
    if (text.isEmpty() || nullValues.contains(text, Qt::CaseSensitive))
        return QJsonValue(QJsonValue::Null);
    return QJsonValue(text);
}

QJsonValue dateToJson(const QDateTime& dateTime)
{
    if (dateTime.isNull())
        return QJsonValue(QJsonValue::Null);
    return QJsonValue(dateTime.toString(Qt::ISODate));
}

int random(int min, int max)
{
    static std::random_device device;
    static std::mt19937 generator(device());

    // Sum and difference in 64 bits: the full int range must not overflow.
    const double mean = static_cast<double>(qint64(min) + qint64(max)) / 2.0;
    const double deviation = static_cast<double>(qint64(max) - qint64(min)) / 6.0;

    // Polar method, one value per call.
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    double u = 0;
    double v = 0;
    double s = 0;
    do {
        u = uniform(generator);
        v = uniform(generator);
        s = u * u + v * v;
    } while (s <= 0.0 || s > 1.0);
    const double value = mean + deviation * v * std::sqrt(-2.0 * std::log(s) / s);

    const double rounded = std::round(value);
    const double clamped = std::max(std::min(rounded, double(max)), double(min));
    return static_cast<int>(clamped);
}

} // namespace Utils
