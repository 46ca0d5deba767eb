#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

// An INI file read line by line, so that every mistake is told with its line:
// "[group]" lines, "key = value" lines, and comments on lines of their own
// (";" or "#") or after a value (" ;", " #"). A group or a key given twice, a
// line that is neither, an over-long line and a file that is not text are
// errors; QSettings would skip or merge them without saying where.
// Values are trimmed; one in double quotes keeps its spaces and comment signs.
class IniFile
{
public:
    // A configuration file, not a data file: anything larger is a mistake
    // (a device or the wrong file), refused before it is read to the end.
    static constexpr qint64 MaxBytes = 1 << 20;
    static constexpr int MaxLineLength = 4096;

    struct Entry
    {
        QString key;
        QString value;
        int line = 0;
    };

    struct Group
    {
        QString name; // empty for the keys before the first group
        int line = 0;
        QVector<Entry> entries;

        const Entry *find(const QString &key) const;
    };

    // False, with error() set, if the file cannot be read or is malformed.
    bool load(const QString &path);
    // The same for text already read; name stands for the file in messages.
    bool parse(const QByteArray &text, const QString &name);

    const QString &error() const { return problem; }
    // In file order.
    const QVector<Group> &groups() const { return list; }
    const Group *group(const QString &name) const;

    // "name:line: text", a message about that line.
    QString at(int line, const QString &text) const;
    // An error naming the first key of the group that is not in known, or an
    // empty string.
    QString unknownKey(const Group &group, const QStringList &known) const;

private:
    bool fail(int line, const QString &text);

    QString name;
    QString problem;
    QVector<Group> list;
};
