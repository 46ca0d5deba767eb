#pragma once

#include <QString>
#include <QVector>

#include <optional>

// Which of a card's lines an export carries, inputs and outputs apart, by
// absolute number (group * 32 + line). Made empty and filled line by line
// (the recorder's shown lines), or parsed from text such as "in0-7,out3".
// The default carries every line the card has.
class LineSelection
{
public:
    // The highest line number a selection may name.
    static constexpr int MaxLine = 65535;

    LineSelection() = default;
    static LineSelection none();

    // Comma-separated items: inN, outN, a range inN-M, or in, out or all
    // for every input, every output or every line. Blanks around items and
    // letter case do not matter. On failure error says what was wrong.
    static std::optional<LineSelection> parse(const QString &text, QString *error);

    void addInput(int line);
    void addOutput(int line);
    void addAllInputs();
    void addAllOutputs();

    bool isAll() const { return allInputs && allOutputs; }
    bool isEmpty() const;
    bool hasInput(int line) const { return allInputs || test(inputs, line); }
    bool hasOutput(int line) const { return allOutputs || test(outputs, line); }
    // The selected lines of one group, bit n = line n.
    quint32 inputMask(int group) const { return allInputs ? ~0u : inputs.value(group); }
    quint32 outputMask(int group) const { return allOutputs ? ~0u : outputs.value(group); }
    // The highest line named one by one; -1 if none (in, out and all name
    // none: they take what the card has).
    int highestLine() const;

    // The canonical text, which parse() reads back: "in0-7,out3", "all".
    QString toString() const;

    bool operator==(const LineSelection &other) const;
    bool operator!=(const LineSelection &other) const { return !(*this == other); }

private:
    static bool test(const QVector<quint32> &masks, int line);
    static void set(QVector<quint32> &masks, int line);

    bool allInputs = true;
    bool allOutputs = true;
    QVector<quint32> inputs;  // one word per group
    QVector<quint32> outputs; // one word per group
};
