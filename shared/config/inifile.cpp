/*
 * Reads an INI file into groups of entries, each with its line number, and stops at the first
 * mistake. load reads at most MaxBytes plus one byte and hands the bytes to parse. parse checks
 * the text as a whole, then walks it line by line, appending groups and entries to list. Every
 * error goes through fail, which sets problem and empties list, so groups() is empty whenever
 * error() is set. Lookups by group or key are linear scans in file order.
 */
#include "shared/config/inifile.h"

#include <QFile>
#include <QRegularExpression>

const IniFile::Entry *IniFile::Group::find(const QString &key) const
{
    for (const Entry &entry : entries) {
        // Keys compare case-sensitively, and parse refuses a duplicate key within a group, so at
        // most one entry matches.
        if (entry.key == key)
            return &entry;
    }
    return nullptr;
}

const IniFile::Group *IniFile::group(const QString &groupName) const
{
    for (const Group &g : list) {
        if (g.name == groupName)
            return &g;
    }
    return nullptr;
}

QString IniFile::at(int line, const QString &text) const
{
    return QStringLiteral("%1:%2: %3").arg(name).arg(line).arg(text);
}

bool IniFile::fail(int line, const QString &text)
{
    problem = line > 0 ? at(line, text) : QStringLiteral("%1: %2").arg(name, text);
    list.clear();
    return false;
}

QString IniFile::unknownKey(const Group &g, const QStringList &known) const
{
    for (const Entry &entry : g.entries) {
        if (!known.contains(entry.key))
            return at(entry.line, QStringLiteral("unknown key %1 (known: %2)").arg(entry.key, known.join(QStringLiteral(", "))));
    }
    return QString();
}

bool IniFile::load(const QString &path)
{
    // The name is set before the open, so even a failed open names the file in its message.
    name = path;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(0, QStringLiteral("cannot read: %1").arg(file.errorString()));
    // One byte more than allowed tells a file that is too large, and a
    // device that never ends, without reading on.
    const QByteArray text = file.read(MaxBytes + 1);
    if (file.error() != QFileDevice::NoError)
        return fail(0, QStringLiteral("cannot read: %1").arg(file.errorString()));
    // Reading stopped at MaxBytes plus one, so a size above MaxBytes means the file held more than
    // that.
    if (text.size() > MaxBytes)
        return fail(0, QStringLiteral("larger than %1 bytes: not a configuration file").arg(MaxBytes));
    return parse(text, path);
}

namespace {

// Where a comment starts after a value: ";" or "#" after a space, outside
// double quotes; -1 for none.
int commentStart(const QString &value)
{
    // Each quote toggles the state, so in x "a ; b" the ";" stays part of the value. Outside
    // quotes, a sign after a space starts a comment, while "a;b" keeps its ";" as value text.
    bool quoted = false;
    for (int i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c == QLatin1Char('"'))
            quoted = !quoted;
        else if (!quoted && (c == QLatin1Char(';') || c == QLatin1Char('#')) && i > 0 && value.at(i - 1).isSpace())
            return i;
    }
    return -1;
}

} // namespace

bool IniFile::parse(const QByteArray &text, const QString &fileName)
{
    // Name, problem and list are reset first, so one IniFile can parse another text after a
    // failure.
    name = fileName;
    problem.clear();
    list.clear();
    if (text.contains('\0'))
        return fail(0, QStringLiteral("holds NUL bytes: not a text file"));
    QString content = QString::fromUtf8(text);
    // fromUtf8 turns invalid sequences into U+FFFD, so a replacement character in the result means
    // bad input unless the raw bytes already hold an encoded U+FFFD.
    if (content.contains(QChar::ReplacementCharacter) && !text.contains("\xEF\xBF\xBD"))
        return fail(0, QStringLiteral("not UTF-8 text"));
    // A leading byte order mark is dropped, so a first line such as "[main]" is still seen as a
    // group.
    if (content.startsWith(QChar(0xFEFF)))
        content.remove(0, 1);

    // The lazy capture together with the trailing spaces pattern trims the name, so "[ main ]"
    // yields "main"; groupName then allows only letters, digits, "_", "." and "-".
    static const QRegularExpression groupLine(QStringLiteral("^\\[\\s*([^\\]]*?)\\s*\\]$"));
    static const QRegularExpression entryLine(QStringLiteral("^([A-Za-z][A-Za-z0-9_.-]*)\\s*=\\s*(.*)$"));
    static const QRegularExpression groupName(QStringLiteral("^[A-Za-z0-9_.-]+$"));

    // Splitting on "\n" leaves the "\r" of CRLF files at each line end, and trimmed() below
    // removes it.
    const QVector<QStringRef> lines = content.splitRef(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        const int number = i + 1;
        // Length is measured before trimming, so indentation and a trailing "\r" count toward
        // MaxLineLength.
        if (lines[i].size() > MaxLineLength)
            return fail(number, QStringLiteral("line longer than %1 characters").arg(MaxLineLength));
        const QString line = lines[i].trimmed().toString();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            const auto m = groupLine.match(line);
            if (!m.hasMatch() || !groupName.match(m.captured(1)).hasMatch())
                return fail(number, QStringLiteral("not a group name: %1").arg(line));
            const QString g = m.captured(1);
            // Group names must be unique across the file; the message gives the line of the first
            // occurrence.
            if (const Group *earlier = group(g))
                return fail(number, QStringLiteral("group [%1] given again (first on line %2)").arg(g).arg(earlier->line));
            list.append(Group{g, number, {}});
            continue;
        }
        const auto m = entryLine.match(line);
        if (!m.hasMatch())
            return fail(number, QStringLiteral("not a [group] or a key = value line: %1").arg(line));
        // For port = "a ; b" ; note, commentStart finds the ";" of " ; note", the value trims to
        // "a ; b" in quotes, and the quotes are then stripped.
        QString value = m.captured(2);
        const int comment = commentStart(value);
        if (comment >= 0)
            value.truncate(comment);
        value = value.trimmed();
        // A lone quote fails the size test and reaches the unbalanced check; any quote inside an
        // unquoted value is refused the same way.
        if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
            value = value.mid(1, value.size() - 2);
        else if (value.contains(QLatin1Char('"')))
            return fail(number, QStringLiteral("unbalanced quotes in the value of %1").arg(m.captured(1)));
        // Keys that come before any group line go into an unnamed group, created at the first such
        // key and carrying that key's line.
        if (list.isEmpty())
            list.append(Group{QString(), number, {}});
        Group &current = list.last();
        // Duplicates are searched only in the current group, so the same key may appear in
        // different groups.
        if (const Entry *earlier = current.find(m.captured(1))) {
            const QString where = current.name.isEmpty() ? QString() : QStringLiteral(" in [%1]").arg(current.name);
            return fail(number, QStringLiteral("key %1%2 given again (first on line %3)")
                                    .arg(m.captured(1), where)
                                    .arg(earlier->line));
        }
        current.entries.append(Entry{m.captured(1), value, number});
    }
    // Reaching the end means every line was accepted, with problem left empty from the reset
    // above.
    return true;
}
