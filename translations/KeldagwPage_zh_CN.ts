<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>StatusPage</name>
    <message>
        <source>KELDA gateway</source>
        <translation>KELDA 网关</translation>
    </message>
    <message>
        <source>Live</source>
        <translation>实时</translation>
    </message>
    <message>
        <source>Reconnecting…</source>
        <translation>正在重新连接…</translation>
    </message>
    <message>
        <source>Too many live viewers: the page does not update. Reload later.</source>
        <translation>实时查看者过多：页面不再更新。请稍后重新加载。</translation>
    </message>
    <message>
        <source>No cards are configured.</source>
        <translation>未配置任何卡。</translation>
    </message>
    <message>
        <source>%1 cards</source>
        <translation>%1 张卡</translation>
    </message>
    <message>
        <source>Link up</source>
        <translation>通讯已连接</translation>
    </message>
    <message>
        <source>Link down</source>
        <translation>通讯已断开</translation>
    </message>
    <message>
        <source>Address</source>
        <translation>地址</translation>
    </message>
    <message>
        <source>Unit ID</source>
        <translation>单元号</translation>
    </message>
    <message>
        <source>Frame</source>
        <translation>帧号</translation>
    </message>
    <message>
        <source>Reports/s</source>
        <translation>报告/秒</translation>
    </message>
    <message>
        <source>Type</source>
        <translation>卡类型</translation>
    </message>
    <message>
        <source>Firmware</source>
        <translation>固件版本</translation>
    </message>
    <message>
        <source>Inputs</source>
        <translation>输入</translation>
    </message>
    <message>
        <source>Outputs</source>
        <translation>输出</translation>
    </message>
    <message>
        <source>Group %1</source>
        <translation>组 %1</translation>
    </message>
    <message>
        <source>Last changes</source>
        <translation>最近变化</translation>
    </message>
    <message>
        <source>No changes yet.</source>
        <translation>暂无变化。</translation>
    </message>
    <message>
        <source>Time</source>
        <translation>时间</translation>
    </message>
    <message>
        <source>Line</source>
        <translation>线路</translation>
    </message>
    <message>
        <source>Level</source>
        <translation>电平</translation>
    </message>
    <message>
        <source>On</source>
        <translation>开</translation>
    </message>
    <message>
        <source>Off</source>
        <translation>关</translation>
    </message>
    <message>
        <source>Link</source>
        <translation>通讯</translation>
    </message>
    <message>
        <source>Click to switch %1 %2</source>
        <translation>点击切换 %1（当前 %2）</translation>
    </message>
    <message>
        <source>Switching %1…</source>
        <translation>正在切换 %1…</translation>
    </message>
    <message>
        <source>Read-only: outputs cannot be switched here.</source>
        <translation>只读：此处不能切换输出。</translation>
    </message>
    <message>
        <source>Switching outputs needs this gateway&apos;s token:</source>
        <translation>切换输出需要此网关的令牌：</translation>
    </message>
    <message>
        <source>Use</source>
        <translation>使用</translation>
    </message>
    <message>
        <source>The gateway did not answer.</source>
        <translation>网关没有应答。</translation>
    </message>
    <message>
        <source>Nothing here: %1</source>
        <translation>此处没有内容：%1</translation>
    </message>
    <message>
        <source>The request is too large (at most %1 bytes of body).</source>
        <translation>请求过大（正文最多 %1 字节）。</translation>
    </message>
    <message>
        <source>The request cannot be read.</source>
        <translation>无法读取该请求。</translation>
    </message>
    <message>
        <source>There is no card %1.</source>
        <translation>没有卡 %1。</translation>
    </message>
    <message>
        <source>Card %1 has no output %2 (outputs 0 to %3).</source>
        <translation>卡 %1 没有输出 %2（输出为 0 到 %3）。</translation>
    </message>
    <message>
        <source>The body must be on or off, not &quot;%1&quot;.</source>
        <translation>正文必须是 on 或 off，而不是“%1”。</translation>
    </message>
    <message>
        <source>The gateway is read-only: outputs cannot be switched.</source>
        <translation>网关为只读：不能切换输出。</translation>
    </message>
    <message>
        <source>Switching outputs needs the gateway&apos;s token.</source>
        <translation>切换输出需要网关的令牌。</translation>
    </message>
    <message>
        <source>The token is not the gateway&apos;s.</source>
        <translation>令牌与网关的不符。</translation>
    </message>
    <message>
        <source>Too many live-update clients (at most %1). Try again later.</source>
        <translation>实时更新客户端过多（最多 %1 个）。请稍后再试。</translation>
    </message>
    <message>
        <source>Card %1 did not answer in time.</source>
        <translation>卡 %1 未及时应答。</translation>
    </message>
    <message>
        <source>The request failed inside the gateway.</source>
        <translation>请求在网关内部失败。</translation>
    </message>
    <message>
        <source>%1 is not served here; use %2.</source>
        <translation>此处不提供 %1；请使用 %2。</translation>
    </message>
</context>
</TS>
