#include "qml/IconImageProvider.h"

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QVector>
#include <QtCore/QXmlStreamReader>
#include <QtCore/QtMath>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>
#include <vector>

const QString IconImageProvider::Name = QStringLiteral("icon");

namespace {

// The icons are a few hundred bytes; these bound what a broken or foreign file can cost.
constexpr qint64 MaxFileBytes = 64 * 1024;
constexpr int MaxElements = 1000;
constexpr int MaxDepth = 16;
constexpr int MaxSide = 2048;

struct Style
{
    QColor fill = Qt::black;
    QColor stroke; // invalid: none
    qreal strokeWidth = 1;
    Qt::PenCapStyle cap = Qt::FlatCap;
    Qt::PenJoinStyle join = Qt::SvgMiterJoin;
    QVector<qreal> dashes;
};

bool parseNumber(const QStringRef& text, qreal* value)
{
    QStringRef number = text.trimmed();
    if (number.endsWith(QLatin1String("px")))
        number.chop(2);
    bool ok = false;
    *value = number.toDouble(&ok);
    return ok && std::isfinite(*value);
}

// A list of numbers separated by spaces and commas, as in "points", "viewBox" and "stroke-dasharray".
bool parseNumbers(const QStringRef& text, QVector<qreal>* values)
{
    values->clear();
    static const QRegularExpression separators(QStringLiteral("[\\s,]+"));
    const QStringList parts = text.toString().split(separators, Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        qreal value = 0;
        if (!parseNumber(QStringRef(&part), &value))
            return false;
        values->append(value);
    }
    return true;
}

bool parseColor(const QStringRef& text, QColor* color)
{
    const QString name = text.trimmed().toString();
    if (name == QLatin1String("none")) {
        *color = QColor();
        return true;
    }
    if (!QColor::isValidColor(name))
        return false;
    *color = QColor(name);
    return true;
}

// The path data scanner: commands and numbers, with the separators SVG allows between them.
class PathScanner
{
public:
    explicit PathScanner(const QStringRef& text)
        : m_text(text)
    {
    }

    void skipSeparators()
    {
        while (m_at < m_text.size() && (m_text.at(m_at).isSpace() || m_text.at(m_at) == QLatin1Char(',')))
            ++m_at;
    }
    bool atEnd()
    {
        skipSeparators();
        return m_at >= m_text.size();
    }
    bool atCommand()
    {
        skipSeparators();
        return m_at < m_text.size() && m_text.at(m_at).isLetter() && m_text.at(m_at) != QLatin1Char('e')
            && m_text.at(m_at) != QLatin1Char('E');
    }
    QChar command() { return m_text.at(m_at++); }
    bool number(qreal* value)
    {
        skipSeparators();
        const int start = m_at;
        if (m_at < m_text.size() && (m_text.at(m_at) == QLatin1Char('-') || m_text.at(m_at) == QLatin1Char('+')))
            ++m_at;
        bool digits = false;
        bool point = false;
        while (m_at < m_text.size()) {
            const QChar c = m_text.at(m_at);
            if (c.isDigit()) {
                digits = true;
            } else if (c == QLatin1Char('.') && !point) {
                point = true;
            } else {
                break;
            }
            ++m_at;
        }
        if (digits && m_at < m_text.size()
            && (m_text.at(m_at) == QLatin1Char('e') || m_text.at(m_at) == QLatin1Char('E'))) {
            ++m_at;
            if (m_at < m_text.size() && (m_text.at(m_at) == QLatin1Char('-') || m_text.at(m_at) == QLatin1Char('+')))
                ++m_at;
            while (m_at < m_text.size() && m_text.at(m_at).isDigit())
                ++m_at;
        }
        return digits && parseNumber(m_text.mid(start, m_at - start), value);
    }
    // An arc's flags are single digits that may stand without a separator.
    bool flag(bool* value)
    {
        skipSeparators();
        if (m_at >= m_text.size() || (m_text.at(m_at) != QLatin1Char('0') && m_text.at(m_at) != QLatin1Char('1')))
            return false;
        *value = m_text.at(m_at++) == QLatin1Char('1');
        return true;
    }

private:
    QStringRef m_text;
    int m_at = 0;
};

// An elliptical arc of the path data, as cubic curves of at most a quarter turn each: the end points become the
// centre, the start angle and the sweep first.
void arcTo(QPainterPath& path, const QPointF& from, qreal rx, qreal ry, qreal rotationDegrees, bool large, bool sweep,
    const QPointF& to)
{
    if (from == to)
        return;
    rx = std::abs(rx);
    ry = std::abs(ry);
    if (rx == 0 || ry == 0) {
        path.lineTo(to);
        return;
    }
    const qreal phi = qDegreesToRadians(rotationDegrees);
    const qreal c = std::cos(phi);
    const qreal s = std::sin(phi);
    const qreal dx = (from.x() - to.x()) / 2;
    const qreal dy = (from.y() - to.y()) / 2;
    const qreal x1 = c * dx + s * dy;
    const qreal y1 = -s * dx + c * dy;
    // Radii too small to reach the end point grow until they just do.
    const qreal lambda = (x1 * x1) / (rx * rx) + (y1 * y1) / (ry * ry);
    if (lambda > 1) {
        rx *= std::sqrt(lambda);
        ry *= std::sqrt(lambda);
    }
    const qreal numerator = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
    const qreal denominator = rx * rx * y1 * y1 + ry * ry * x1 * x1;
    qreal coefficient = denominator > 0 ? std::sqrt(std::max<qreal>(0, numerator / denominator)) : 0;
    if (large == sweep)
        coefficient = -coefficient;
    const qreal cx1 = coefficient * rx * y1 / ry;
    const qreal cy1 = -coefficient * ry * x1 / rx;
    const qreal cx = c * cx1 - s * cy1 + (from.x() + to.x()) / 2;
    const qreal cy = s * cx1 + c * cy1 + (from.y() + to.y()) / 2;
    const auto angle
        = [](qreal ux, qreal uy, qreal vx, qreal vy) { return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy); };
    const qreal ux = (x1 - cx1) / rx;
    const qreal uy = (y1 - cy1) / ry;
    const qreal start = angle(1, 0, ux, uy);
    qreal turn = angle(ux, uy, (-x1 - cx1) / rx, (-y1 - cy1) / ry);
    if (!sweep && turn > 0)
        turn -= 2 * M_PI;
    else if (sweep && turn < 0)
        turn += 2 * M_PI;
    const int segments = std::max(1, int(std::ceil(std::abs(turn) / (M_PI / 2) - 1e-9)));
    const qreal step = turn / segments;
    const qreal t = 4.0 / 3.0 * std::tan(step / 4);
    const auto map
        = [&](qreal x, qreal y) { return QPointF(cx + c * rx * x - s * ry * y, cy + s * rx * x + c * ry * y); };
    for (int i = 0; i < segments; ++i) {
        const qreal a1 = start + i * step;
        const qreal a2 = a1 + step;
        const QPointF end = i + 1 == segments ? to : map(std::cos(a2), std::sin(a2));
        path.cubicTo(map(std::cos(a1) - t * std::sin(a1), std::sin(a1) + t * std::cos(a1)),
            map(std::cos(a2) + t * std::sin(a2), std::sin(a2) - t * std::cos(a2)), end);
    }
}

bool parsePath(const QStringRef& data, QPainterPath* path, QString* error)
{
    PathScanner scanner(data);
    QPointF current;
    QPointF subpathStart;
    QChar command;
    while (!scanner.atEnd()) {
        if (scanner.atCommand()) {
            command = scanner.command();
        } else if (command.isNull()) {
            *error = QStringLiteral("path data does not start with a command");
            return false;
        } else if (command == QLatin1Char('M')) {
            command = QLatin1Char('L'); // further pairs after a move are lines
        } else if (command == QLatin1Char('m')) {
            command = QLatin1Char('l');
        }
        const bool relative = command.isLower();
        const QPointF origin = relative ? current : QPointF();
        const char letter = command.toUpper().toLatin1();
        qreal v[6] = {};
        const auto numbers = [&scanner, &v](int count) {
            for (int i = 0; i < count; ++i) {
                if (!scanner.number(&v[i]))
                    return false;
            }
            return true;
        };
        bool ok = true;
        switch (letter) {
        case 'Z':
            path->closeSubpath();
            current = subpathStart;
            // A closing command takes no numbers: the next token must be a command.
            if (!scanner.atEnd() && !scanner.atCommand())
                ok = false;
            break;
        case 'M':
            if ((ok = numbers(2))) {
                current = origin + QPointF(v[0], v[1]);
                subpathStart = current;
                path->moveTo(current);
            }
            break;
        case 'L':
            if ((ok = numbers(2))) {
                current = origin + QPointF(v[0], v[1]);
                path->lineTo(current);
            }
            break;
        case 'H':
            if ((ok = numbers(1))) {
                current.setX((relative ? current.x() : 0) + v[0]);
                path->lineTo(current);
            }
            break;
        case 'V':
            if ((ok = numbers(1))) {
                current.setY((relative ? current.y() : 0) + v[0]);
                path->lineTo(current);
            }
            break;
        case 'C':
            if ((ok = numbers(6))) {
                const QPointF end = origin + QPointF(v[4], v[5]);
                path->cubicTo(origin + QPointF(v[0], v[1]), origin + QPointF(v[2], v[3]), end);
                current = end;
            }
            break;
        case 'Q':
            if ((ok = numbers(4))) {
                const QPointF end = origin + QPointF(v[2], v[3]);
                path->quadTo(origin + QPointF(v[0], v[1]), end);
                current = end;
            }
            break;
        case 'A': {
            bool large = false;
            bool sweep = false;
            ok = numbers(3) && scanner.flag(&large) && scanner.flag(&sweep) && scanner.number(&v[3])
                && scanner.number(&v[4]);
            if (ok) {
                const QPointF end = origin + QPointF(v[3], v[4]);
                arcTo(*path, current, v[0], v[1], v[2], large, sweep, end);
                current = end;
            }
            break;
        }
        default:
            *error = QStringLiteral("path command %1 is not drawn here").arg(command);
            return false;
        }
        if (!ok) {
            *error = QStringLiteral("path data is malformed after command %1").arg(command);
            return false;
        }
    }
    return true;
}

// An attribute that takes one of a few keywords: false when it is there with another word; else *value is the
// keyword's, or stays as it was when the attribute is not there.
template<class T>
bool parseKeyword(const QXmlStreamAttributes& attributes, const char* name,
    std::initializer_list<std::pair<const char*, T>> keywords, T* value)
{
    if (!attributes.hasAttribute(QLatin1String(name)))
        return true;
    const QStringRef word = attributes.value(QLatin1String(name));
    for (const auto& keyword : keywords) {
        if (word == QLatin1String(keyword.first)) {
            *value = keyword.second;
            return true;
        }
    }
    return false;
}

bool applyStyle(const QXmlStreamAttributes& attributes, Style* style, QString* error)
{
    // What these icons do not use would be drawn wrongly if skipped: it is refused instead.
    static const char* const refused[] = { "transform", "style", "opacity", "fill-opacity", "stroke-opacity",
        "fill-rule", "clip-path", "mask", "filter" };
    for (const char* name : refused) {
        if (attributes.hasAttribute(QLatin1String(name))) {
            *error = QStringLiteral("attribute %1 is not drawn here").arg(QLatin1String(name));
            return false;
        }
    }
    const auto bad = [error](const char* name) {
        *error = QStringLiteral("attribute %1 is malformed").arg(QLatin1String(name));
        return false;
    };
    if (attributes.hasAttribute(QLatin1String("fill"))
        && !parseColor(attributes.value(QLatin1String("fill")), &style->fill))
        return bad("fill");
    if (attributes.hasAttribute(QLatin1String("stroke"))
        && !parseColor(attributes.value(QLatin1String("stroke")), &style->stroke))
        return bad("stroke");
    if (attributes.hasAttribute(QLatin1String("stroke-width"))
        && (!parseNumber(attributes.value(QLatin1String("stroke-width")), &style->strokeWidth)
            || style->strokeWidth < 0))
        return bad("stroke-width");
    if (!parseKeyword(attributes, "stroke-linecap",
            { { "butt", Qt::FlatCap }, { "round", Qt::RoundCap }, { "square", Qt::SquareCap } }, &style->cap))
        return bad("stroke-linecap");
    if (!parseKeyword(attributes, "stroke-linejoin",
            { { "miter", Qt::SvgMiterJoin }, { "round", Qt::RoundJoin }, { "bevel", Qt::BevelJoin } }, &style->join))
        return bad("stroke-linejoin");
    if (attributes.hasAttribute(QLatin1String("stroke-dasharray"))) {
        const QStringRef dashes = attributes.value(QLatin1String("stroke-dasharray"));
        if (dashes.trimmed() == QLatin1String("none"))
            style->dashes.clear();
        else if (!parseNumbers(dashes, &style->dashes) || style->dashes.isEmpty()
            || std::any_of(style->dashes.cbegin(), style->dashes.cend(), [](qreal d) { return d < 0; }))
            return bad("stroke-dasharray");
    }
    return true;
}

// The shape of one element in its own units; false with the reason for an element this does not draw.
bool shapeOf(
    const QStringRef& element, const QXmlStreamAttributes& attributes, QPainterPath* path, bool* closed, QString* error)
{
    const auto number = [&attributes](const char* name, qreal* value) {
        *value = 0;
        return !attributes.hasAttribute(QLatin1String(name))
            || parseNumber(attributes.value(QLatin1String(name)), value);
    };
    *closed = true;
    qreal a = 0, b = 0, c = 0, d = 0, rx = 0, ry = 0;
    if (element == QLatin1String("rect")) {
        if (!number("x", &a) || !number("y", &b) || !number("width", &c) || !number("height", &d) || !number("rx", &rx)
            || !number("ry", &ry) || c < 0 || d < 0 || rx < 0 || ry < 0) {
            *error = QStringLiteral("rect is malformed");
            return false;
        }
        // One radius given stands for both.
        if (!attributes.hasAttribute(QLatin1String("ry")))
            ry = rx;
        if (!attributes.hasAttribute(QLatin1String("rx")))
            rx = ry;
        rx = std::min(rx, c / 2);
        ry = std::min(ry, d / 2);
        if (rx > 0 && ry > 0)
            path->addRoundedRect(QRectF(a, b, c, d), rx, ry);
        else
            path->addRect(QRectF(a, b, c, d));
        return true;
    }
    if (element == QLatin1String("circle") || element == QLatin1String("ellipse")) {
        const bool circle = element == QLatin1String("circle");
        if (!number("cx", &a) || !number("cy", &b) || !number(circle ? "r" : "rx", &rx)
            || !number(circle ? "r" : "ry", &ry) || rx < 0 || ry < 0) {
            *error = QStringLiteral("%1 is malformed").arg(element);
            return false;
        }
        path->addEllipse(QPointF(a, b), rx, ry);
        return true;
    }
    if (element == QLatin1String("line")) {
        if (!number("x1", &a) || !number("y1", &b) || !number("x2", &c) || !number("y2", &d)) {
            *error = QStringLiteral("line is malformed");
            return false;
        }
        path->moveTo(a, b);
        path->lineTo(c, d);
        *closed = false;
        return true;
    }
    if (element == QLatin1String("polyline") || element == QLatin1String("polygon")) {
        QVector<qreal> points;
        if (!parseNumbers(attributes.value(QLatin1String("points")), &points) || points.size() < 4
            || points.size() % 2) {
            *error = QStringLiteral("%1 points are malformed").arg(element);
            return false;
        }
        path->moveTo(points[0], points[1]);
        for (int i = 2; i < points.size(); i += 2)
            path->lineTo(points[i], points[i + 1]);
        if (element == QLatin1String("polygon"))
            path->closeSubpath();
        return true;
    }
    if (element == QLatin1String("path"))
        return parsePath(attributes.value(QLatin1String("d")), path, error);
    *error = QStringLiteral("element %1 is not drawn here").arg(element);
    return false;
}

void draw(QPainter& painter, QPainterPath path, bool closed, const Style& style)
{
    path.setFillRule(Qt::WindingFill);
    if (closed && style.fill.isValid())
        painter.fillPath(path, style.fill);
    if (style.stroke.isValid() && style.strokeWidth > 0) {
        QPen pen(style.stroke, style.strokeWidth, Qt::SolidLine, style.cap, style.join);
        pen.setMiterLimit(4); // SVG's default; the pen's own is 2
        if (!style.dashes.isEmpty()) {
            // An odd list repeats to become even; the pen counts in pen widths.
            QVector<qreal> dashes = style.dashes;
            if (dashes.size() % 2)
                dashes += style.dashes;
            for (qreal& dash : dashes)
                dash /= style.strokeWidth;
            pen.setDashPattern(dashes);
        }
        painter.strokePath(path, pen);
    }
}

} // namespace

IconImageProvider::IconImageProvider(const QString& folder)
    : QQuickImageProvider(QQuickImageProvider::Image)
    , m_folder(folder)
{
}

QImage IconImageProvider::render(
    const QByteArray& svg, const QSize& size, const QColor& tint, QString* error, QSize* naturalSize)
{
    QXmlStreamReader reader(svg);
    std::vector<Style> styles;
    QImage image;
    QPainter painter;
    int elements = 0;
    const auto fail = [error, &painter](const QString& reason) {
        *error = reason;
        if (painter.isActive())
            painter.end();
        return QImage();
    };
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::EndElement) {
            styles.pop_back();
            continue;
        }
        if (token != QXmlStreamReader::StartElement)
            continue;
        if (++elements > MaxElements || int(styles.size()) >= MaxDepth)
            return fail(QStringLiteral("the drawing is too large"));
        const QStringRef element = reader.name();
        const QXmlStreamAttributes attributes = reader.attributes();
        Style style = styles.empty() ? Style() : styles.back();
        QString reason;
        if (!applyStyle(attributes, &style, &reason))
            return fail(reason);
        styles.push_back(style);
        if (styles.size() == 1) {
            if (element != QLatin1String("svg"))
                return fail(QStringLiteral("the drawing is not an SVG"));
            QVector<qreal> box;
            if (!parseNumbers(attributes.value(QLatin1String("viewBox")), &box))
                return fail(QStringLiteral("viewBox is malformed"));
            qreal width = 0;
            qreal height = 0;
            if ((attributes.hasAttribute(QLatin1String("width"))
                    && !parseNumber(attributes.value(QLatin1String("width")), &width))
                || (attributes.hasAttribute(QLatin1String("height"))
                    && !parseNumber(attributes.value(QLatin1String("height")), &height)))
                return fail(QStringLiteral("the drawing's size is malformed"));
            if (box.isEmpty())
                box = { 0, 0, width, height };
            if (box.size() != 4 || box[2] <= 0 || box[3] <= 0)
                return fail(QStringLiteral("the drawing has no size"));
            const QSize natural
                = QSizeF(width > 0 ? width : box[2], height > 0 ? height : box[3]).toSize().expandedTo(QSize(1, 1));
            if (naturalSize)
                *naturalSize = natural;
            if (natural.width() > MaxSide || natural.height() > MaxSide || size.width() > MaxSide
                || size.height() > MaxSide)
                return fail(QStringLiteral("the requested size is too large"));
            // As Qt's image readers scale: whole pixels, the aspect kept.
            QSize target = natural;
            if (size.width() > 0 && size.height() > 0)
                target = natural.scaled(size, Qt::KeepAspectRatio);
            else if (size.width() > 0)
                target = QSize(size.width(), natural.height() * size.width() / natural.width());
            else if (size.height() > 0)
                target = QSize(natural.width() * size.height() / natural.height(), size.height());
            target = target.expandedTo(QSize(1, 1));
            image = QImage(target, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            painter.begin(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.scale(target.width() / box[2], target.height() / box[3]);
            painter.translate(-box[0], -box[1]);
            continue;
        }
        if (element == QLatin1String("g"))
            continue;
        QPainterPath path;
        bool closed = true;
        if (!shapeOf(element, attributes, &path, &closed, &reason))
            return fail(reason);
        draw(painter, path, closed, style);
    }
    if (image.isNull())
        return fail(QStringLiteral("the drawing is empty"));
    if (reader.hasError())
        return fail(QStringLiteral("the drawing is not well-formed XML: %1").arg(reader.errorString()));
    if (tint.isValid()) {
        // Every painted pixel takes the colour, its coverage kept: the tint the images were drawn in black for.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.resetTransform();
        painter.fillRect(image.rect(), tint);
    }
    painter.end();
    return image;
}

QImage IconImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize)
{
    // "<Folder>/<name>.svg", optionally "?color=" and a colour in hex: no other character reaches the file name.
    static const QRegularExpression pattern(QStringLiteral(
        "^([A-Z][A-Za-z]{0,31})/([a-z0-9][a-z0-9-]{0,63}\\.svg)(?:\\?color=([0-9A-Fa-f]{6}|[0-9A-Fa-f]{8}))?$"));
    const QRegularExpressionMatch match = pattern.match(id);
    if (!match.hasMatch()) {
        qWarning("Icon \"%s\": not an icon name", qPrintable(id.left(100)));
        return QImage();
    }
    QFile file(m_folder + QLatin1Char('/') + match.captured(1) + QLatin1Char('/') + match.captured(2));
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("Icon \"%s\": no such icon", qPrintable(id));
        return QImage();
    }
    const QByteArray svg = file.read(MaxFileBytes + 1);
    if (svg.size() > MaxFileBytes) {
        qWarning("Icon \"%s\": the file is too large", qPrintable(id));
        return QImage();
    }
    QColor tint;
    if (match.capturedLength(3))
        tint = QColor(QLatin1Char('#') + match.captured(3));
    QString error;
    QSize natural;
    const QImage image = render(svg, requestedSize, tint, &error, &natural);
    if (image.isNull())
        qWarning("Icon \"%s\": %s", qPrintable(id), qPrintable(error));
    else if (size)
        *size = natural;
    return image;
}
