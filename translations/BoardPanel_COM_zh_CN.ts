<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>MainWindow</name>
    <message>
        <source>Serial Port</source>
        <translation>串口</translation>
    </message>
    <message>
        <source>Searching for serial ports...</source>
        <translation>搜索串口中...</translation>
    </message>
    <message>
        <source>Card number not selected. Please select a card number first.</source>
        <translation>未选择卡号，请先选择卡号。</translation>
    </message>
</context>
</TS>
