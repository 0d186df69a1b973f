// Build tool: writes the icon the desktop shows for the installed program,
// as SVG and as PNG in the usual sizes, from the window's own drawing.
//
//   fusemark-icon-export <folder> <name> <size>...
//
// makes <folder>/scalable/<name>.svg and <folder>/<size>/<name>.png.

#include "app/AppIcon.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgGenerator>

#include <cstdio>

int main(int argc, char *argv[])
{
    // Painting needs no screen; the build machine may have none.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 4) {
        std::fprintf(stderr, "usage: fusemark-icon-export <folder> <name> <size>...\n");
        return 2;
    }
    const QDir root(args.at(1));
    const QString name = args.at(2);

    const QString svgPath = root.filePath(QStringLiteral("scalable/") + name + QStringLiteral(".svg"));
    if (!root.mkpath(QStringLiteral("scalable"))) {
        std::fprintf(stderr, "fusemark-icon-export: cannot create %s\n", qPrintable(root.filePath(QStringLiteral("scalable"))));
        return 1;
    }
    {
        QSvgGenerator svg;
        svg.setFileName(svgPath);
        svg.setSize(QSize(32, 32));
        svg.setViewBox(QRect(0, 0, 32, 32));
        svg.setTitle(QStringLiteral("Fusemark"));
        QPainter painter;
        if (!painter.begin(&svg)) {
            std::fprintf(stderr, "fusemark-icon-export: cannot write %s\n", qPrintable(svgPath));
            return 1;
        }
        PaintFusemarkIcon(painter, 32);
    }

    for (const QString &text : args.mid(3)) {
        bool ok = false;
        const int size = text.toInt(&ok);
        if (!ok || size < 8 || size > 1024) {
            std::fprintf(stderr, "fusemark-icon-export: %s is no icon size\n", qPrintable(text));
            return 2;
        }
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            PaintFusemarkIcon(painter, size);
        }
        const QString pngPath = root.filePath(text + QLatin1Char('/') + name + QStringLiteral(".png"));
        if (!root.mkpath(text) || !image.save(pngPath, "PNG")) {
            std::fprintf(stderr, "fusemark-icon-export: cannot write %s\n", qPrintable(pngPath));
            return 1;
        }
    }
    return 0;
}
