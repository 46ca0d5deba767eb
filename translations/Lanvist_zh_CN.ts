<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="en">
<context>
    <name>MainWindow</name>
    <message>
        <source>Auto Scan</source>
        <translation>自动扫描</translation>
    </message>
    <message>
        <source>Auto scan disabled</source>
        <translation>关闭自动搜寻</translation>
    </message>
    <message>
        <source>Auto scan enabled</source>
        <translation>开启自动搜寻</translation>
    </message>
    <message>
        <source>Chinese</source>
        <translation>中文</translation>
    </message>
    <message>
        <source>Device Parameters</source>
        <translation>设备信息</translation>
    </message>
    <message>
        <source>Device scan completed</source>
        <translation>设备搜寻完成</translation>
    </message>
    <message>
        <source>English</source>
        <translation>英语</translation>
    </message>
    <message>
        <source>Failed to set IP</source>
        <translation>IP设置失败</translation>
    </message>
    <message>
        <source>Failed to set MAC</source>
        <translation>Mac地址设置失败</translation>
    </message>
    <message>
        <source>Failed to set gateway</source>
        <translation>网关设置失败</translation>
    </message>
    <message>
        <source>Failed to set subnet mask</source>
        <translation>子网掩码设置失败</translation>
    </message>
    <message>
        <source>Gateway</source>
        <translation>网关</translation>
    </message>
    <message>
        <source>Gateway set successfully</source>
        <translation>网关设置成功</translation>
    </message>
    <message>
        <source>Gateway:</source>
        <translation>网关：</translation>
    </message>
    <message>
        <source>IP</source>
        <translation>IP地址</translation>
    </message>
    <message>
        <source>IP set successfully</source>
        <translation>IP设置成功</translation>
    </message>
    <message>
        <source>IP:</source>
        <translation>IP地址：</translation>
    </message>
    <message>
        <source>MAC</source>
        <translation>Mac地址</translation>
    </message>
    <message>
        <source>MAC set successfully</source>
        <translation>Mac地址设置成功</translation>
    </message>
    <message>
        <source>MAC:</source>
        <translation>Mac地址：</translation>
    </message>
    <message>
        <source>Offline</source>
        <translation>离线</translation>
    </message>
    <message>
        <source>Online</source>
        <translation>在线</translation>
    </message>
    <message>
        <source>Please enter IP address</source>
        <translation>请输入IP地址</translation>
    </message>
    <message>
        <source>Please enter MAC address</source>
        <translation>请输入Mac地址</translation>
    </message>
    <message>
        <source>Please enter gateway address</source>
        <translation>请输入网关</translation>
    </message>
    <message>
        <source>Please enter subnet mask</source>
        <translation>请输入子网掩码</translation>
    </message>
    <message>
        <source>Please select a device first</source>
        <translation>请选选择一个设备</translation>
    </message>
    <message>
        <source>Scan Devices</source>
        <translation>搜寻设备</translation>
    </message>
    <message>
        <source>Scan failed: %1</source>
        <translation>搜寻失败: %1</translation>
    </message>
    <message>
        <source>Set Gateway</source>
        <translation>设置网关</translation>
    </message>
    <message>
        <source>Set IP</source>
        <translation>设置IP地址</translation>
    </message>
    <message>
        <source>Set MAC</source>
        <translation>设置Mac地址</translation>
    </message>
    <message>
        <source>Set Subnet Mask</source>
        <translation>设置子网掩码</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>状态</translation>
    </message>
    <message>
        <source>Subnet Mask</source>
        <translation>子网掩码</translation>
    </message>
    <message>
        <source>Subnet Mask:</source>
        <translation>子网掩码：</translation>
    </message>
    <message>
        <source>Subnet mask set successfully</source>
        <translation>子网掩码设置成功</translation>
    </message>
    <message>
        <source>Warning</source>
        <translation>警告</translation>
    </message>
</context>
</TS>
