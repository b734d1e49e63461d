/*
 * Each overload is what gtest uses to print a value of its type in a failure message: QString in
 * quotes, QRect as "(x, y) WxH".
 */
#pragma once

#include <QByteArray>
#include <QRect>
#include <QString>

#include <gtest/gtest.h>

#include <ostream>

// Readable failure messages for Qt's text types, points, sizes and rectangles.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
// This goes through gtest's own std::string printer, so unprintable bytes come out escaped.
inline void PrintTo(const QByteArray& bytes, std::ostream* out) {
    *out << testing::PrintToString(bytes.toStdString());
}
inline void PrintTo(const QPoint& point, std::ostream* out) {
    *out << '(' << point.x() << ", " << point.y() << ')';
}
inline void PrintTo(const QSize& size, std::ostream* out) {
    *out << size.width() << 'x' << size.height();
}
inline void PrintTo(const QRect& rect, std::ostream* out) {
    *out << '(' << rect.x() << ", " << rect.y() << ") " << rect.width() << 'x' << rect.height();
}
