<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>MainWindow</name>
    <message>
        <source>IP Addr</source>
        <translation>IP地址</translation>
    </message>
    <message>
        <source>Port</source>
        <translation>端口</translation>
    </message>
    <message>
        <source>Searching for IP...</source>
        <translation>搜索IP地址中...</translation>
    </message>
    <message>
        <source>The IP address cannot be empty.</source>
        <translation>IP地址不能为空。</translation>
    </message>
    <message>
        <source>The Port cannot be empty.</source>
        <translation>端口不能为空。</translation>
    </message>
</context>
</TS>
