<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>ChangeLogModel</name>
    <message numerus="yes">
        <source>%n report(s) lost</source>
        <translation>
            <numerusform>丢失 %n 个报告</numerusform>
        </translation>
    </message>
    <message>
        <source>Resumed after a stop</source>
        <translation>停止后继续记录</translation>
    </message>
    <message>
        <source>Link lost</source>
        <translation>连接丢失</translation>
    </message>
    <message>
        <source>Link back</source>
        <translation>连接恢复</translation>
    </message>
    <message>
        <source>Card closed</source>
        <translation>卡已关闭</translation>
    </message>
    <message>
        <source>Time (s)</source>
        <translation>时间 (秒)</translation>
    </message>
    <message>
        <source>Frame</source>
        <translation>帧号</translation>
    </message>
    <message>
        <source>Line</source>
        <translation>线路</translation>
    </message>
    <message>
        <source>Level</source>
        <translation>电平</translation>
    </message>
</context>
<context>
    <name>RecorderWindow</name>
    <message>
        <source>Recorder...</source>
        <translation>记录仪...</translation>
    </message>
    <message>
        <source>%1 | %2 | %3 reports | %4 lost</source>
        <translation>%1 | %2 | %3 个报告 | 丢失 %4 个</translation>
    </message>
    <message>
        <source>%1 | %2 reports | %3 lost</source>
        <translation>%1 | %2 个报告 | 丢失 %3 个</translation>
    </message>
    <message>
        <source>Card closed</source>
        <translation>卡已关闭</translation>
    </message>
    <message>
        <source>Link up</source>
        <translation>已连接</translation>
    </message>
    <message>
        <source>Link lost</source>
        <translation>连接丢失</translation>
    </message>
    <message>
        <source>Recording</source>
        <translation>记录中</translation>
    </message>
    <message>
        <source>Stopped</source>
        <translation>已停止</translation>
    </message>
    <message>
        <source>Buffer full: the oldest %1 reports were dropped</source>
        <translation>缓冲区已满：已丢弃最早的 %1 个报告</translation>
    </message>
    <message>
        <source>Cursor: %1</source>
        <translation>光标：%1</translation>
    </message>
    <message>
        <source>A: %1    B: %2</source>
        <translation>A：%1    B：%2</translation>
    </message>
    <message>
        <source>B - A: %1</source>
        <translation>B - A：%1</translation>
    </message>
    <message>
        <source>Export VCD</source>
        <translation>导出 VCD</translation>
    </message>
    <message>
        <source>Export CSV</source>
        <translation>导出 CSV</translation>
    </message>
    <message>
        <source>Value change dump (*.vcd)</source>
        <translation>值变化转储 (*.vcd)</translation>
    </message>
    <message>
        <source>CSV (*.csv)</source>
        <translation>CSV (*.csv)</translation>
    </message>
    <message>
        <source>Export failed</source>
        <translation>导出失败</translation>
    </message>
    <message>
        <source>Cannot write %1.</source>
        <translation>无法写入 %1。</translation>
    </message>
    <message>
        <source>Recorder - %1</source>
        <translation>记录仪 - %1</translation>
    </message>
    <message>
        <source>Stop</source>
        <translation>停止</translation>
    </message>
    <message>
        <source>Resume</source>
        <translation>继续</translation>
    </message>
    <message>
        <source>Clear</source>
        <translation>清除</translation>
    </message>
    <message>
        <source>Follow</source>
        <translation>跟随</translation>
    </message>
    <message>
        <source>Fit</source>
        <translation>全部显示</translation>
    </message>
    <message>
        <source>Show the whole recording</source>
        <translation>显示整个记录</translation>
    </message>
    <message>
        <source>Export VCD...</source>
        <translation>导出 VCD...</translation>
    </message>
    <message>
        <source>The lines shown, unless All lines is ticked. PulseView 0.4.2 misreads files of more than 56 lines: show fewer (Active shows those that changed).</source>
        <translation>导出显示的线路，除非勾选了“所有线路”。PulseView 0.4.2 无法正确读取超过 56 条线路的文件：请少显示一些（“有变化的”只显示有变化的线路）。</translation>
    </message>
    <message>
        <source>Export CSV...</source>
        <translation>导出 CSV...</translation>
    </message>
    <message>
        <source>Between markers only</source>
        <translation>仅标记之间</translation>
    </message>
    <message>
        <source>All lines</source>
        <translation>所有线路</translation>
    </message>
    <message>
        <source>Export every line of the card, not only the lines shown</source>
        <translation>导出卡的所有线路，而不仅是显示的线路</translation>
    </message>
    <message>
        <source>Export</source>
        <translation>导出</translation>
    </message>
    <message>
        <source>No lines are shown: pick some, or tick All lines.</source>
        <translation>没有显示任何线路：请选择线路，或勾选“所有线路”。</translation>
    </message>
    <message>
        <source>Lines</source>
        <translation>线路</translation>
    </message>
    <message>
        <source>All</source>
        <translation>全部</translation>
    </message>
    <message>
        <source>None</source>
        <translation>无</translation>
    </message>
    <message>
        <source>Active</source>
        <translation>有变化的</translation>
    </message>
    <message>
        <source>Wheel: zoom. Drag: pan. Click: marker A. Right click or Shift+click: marker B.</source>
        <translation>滚轮：缩放。拖动：平移。单击：标记 A。右键或 Shift+单击：标记 B。</translation>
    </message>
</context>
</TS>
