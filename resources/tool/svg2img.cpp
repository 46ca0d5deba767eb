// svg2img <in.svg> <out.(ico|png|bmp)> <size>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QSvgRenderer>
#include <QTextStream>

int main(int argc, char *argv[])
{
    // The GUI application object is created first, before any rendering or painting is set up.
    QGuiApplication app(argc, argv);
    QTextStream err(stderr);
    if (argc != 4) {
        err << "usage: svg2img <in.svg> <out.ico|png|bmp> <size>\n";
        return 2;
    }
    QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
    if (!renderer.isValid()) {
        err << "svg2img: cannot read " << argv[1] << "\n";
        return 1;
    }
    // toInt gives 0 for text that is not a number, so such text fails the range check below, as
    // does any size over 256.
    const int size = QString::fromLocal8Bit(argv[3]).toInt();
    if (size <= 0 || size > 256) {
        err << "svg2img: size must be 1 to 256\n";
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[2]);
    // BMP has no alpha channel worth relying on: draw on white.
    const bool opaque = out.endsWith(QLatin1String(".bmp"), Qt::CaseInsensitive);
    QImage image(size, size, opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32);
    image.fill(opaque ? Qt::white : Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // With no target rectangle, render fills the painter's whole device, so the drawing spans all
    // size by size pixels.
    renderer.render(&painter);
    painter.end();
    // QImageWriter picks the format from the file suffix; with a suffix it cannot handle, write
    // fails and errorString says why.
    QImageWriter writer(out);
    if (!writer.write(image)) {
        err << "svg2img: cannot write " << out << ": " << writer.errorString() << "\n";
        return 1;
    }
    return 0;
}
