#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>

// JSON text that comes from outside the program (the broker's documents, the answers of the back offices and the
// cameras' pushes), read with Qt's parser. Qt 5.15's parser never frees an object or array that a later member of the
// same name replaces (the later value wins): a peer that repeats names in its documents would have the terminal's
// memory grow with every message. A document that names a member again after one of its values was an object or an
// array is refused here as malformed, before Qt reads it; every other text reads exactly as QJsonDocument::fromJson
// reads it, a name repeated with plain values (numbers, texts, booleans, null) included: the last value wins, and
// nothing leaks.
namespace Json {

// As QJsonDocument::fromJson; a member named again in the same object after an object or an array was its value
// gives the null document and the error QJsonParseError::IllegalValue at the offset of the repeated name.
QJsonDocument parse(const QByteArray& text, QJsonParseError* error = nullptr);

} // namespace Json
