// Paths cross into Qt and back without losing bytes that are not UTF-8.
#pragma once

#include <QString>
#include <string>
#include <string_view>

QString to_qstring(std::string_view path);
std::string from_qstring(const QString& path);
