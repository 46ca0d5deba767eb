#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

// The names the fronts give lines: "in3", "out5" (absolute line numbers,
// group × 32 + line).
namespace LineName {

QString input(int line);
QString output(int line);
// "in3" → output false, line 3. False for anything else, including
// leading zeros and signs.
bool parse(const QString &name, bool &output, int &line);
// The lines of group that differ between before and after, inputs first,
// each in line order.
QStringList changed(int group, std::uint32_t inputsBefore, std::uint32_t inputs, std::uint32_t outputsBefore,
                    std::uint32_t outputs);

} // namespace LineName
