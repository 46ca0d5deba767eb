<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>KELDAWidget</name>
    <message>
        <source>Pulse Generator (up to 32 units)</source>
        <translation>脉冲发生器（最多32个）</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>PCIE Port</source>
        <translation>PCIE号</translation>
    </message>
    <message>
        <source>Card number not selected. Please select a card number first.</source>
        <translation>未选择卡号，请先选择卡号。</translation>
    </message>
</context>
</TS>
