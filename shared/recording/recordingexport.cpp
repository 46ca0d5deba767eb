#include "shared/recording/recordingexport.h"

#include "shared/recording/csvwriter.h"
#include "shared/recording/reportbuffer.h"
#include "shared/recording/vcdwriter.h"

bool exportVcd(QIODevice *device, const QString &cardName, const ReportBuffer &buffer, qint64 fromUs, qint64 toUs)
{
    std::size_t i = buffer.lowerBound(fromUs);
    VcdWriter writer(device, cardName, buffer.groupCount());
    writer.begin(fromUs, buffer.levelsBefore(i));
    for (; i < buffer.size() && buffer.at(i).timeUs <= toUs; ++i)
        writer.add(buffer.at(i));
    return writer.finish(toUs);
}

bool exportCsv(QIODevice *device, const ReportBuffer &buffer, qint64 fromUs, qint64 toUs)
{
    CsvWriter writer(device);
    writer.begin(fromUs);
    for (std::size_t i = buffer.lowerBound(fromUs); i < buffer.size() && buffer.at(i).timeUs <= toUs; ++i)
        writer.add(buffer.at(i));
    return writer.finish();
}
