// Writes the program's icon in the hicolor sizes: IconSizes SOURCE.png OUTPUT_FOLDER SIZE...
// Each size goes to OUTPUT_FOLDER/SIZExSIZE/apps/selvara-update.png.
#include <QDir>
#include <QImage>
#include <QString>

#include <cstdio>

// Each size on the command line gets one PNG, written to SIZExSIZE/apps/selvara-update.png under
// the output folder.
int main(int argc, char** argv)
{
    // The program needs a source image, an output folder and at least one size. It exits with 2
    // for a usage error and with 1 for any later failure.
    if (argc < 4) {
        std::fprintf(stderr, "usage: IconSizes SOURCE.png OUTPUT_FOLDER SIZE...\n");
        return 2;
    }
    const QImage source(QString::fromLocal8Bit(argv[1]));
    if (source.isNull()) {
        std::fprintf(stderr, "IconSizes: cannot read %s\n", argv[1]);
        return 1;
    }
    const QDir output(QString::fromLocal8Bit(argv[2]));
    for (int i = 3; i < argc; ++i) {
        // toInt() gives 0 for text that is not a number, so such a size is refused by the size <=
        // 0 check below.
        const int size = QString::fromLocal8Bit(argv[i]).toInt();
        const QString folder = QStringLiteral("%1x%1/apps").arg(size);
        // mkpath() also creates the missing parents and succeeds when the folder already exists.
        if (size <= 0 || !output.mkpath(folder)) {
            std::fprintf(stderr, "IconSizes: cannot make the folder for size %s\n", argv[i]);
            return 1;
        }
        // KeepAspectRatio fits the image inside the square. A 512×256 source asked for size 48
        // comes out 48×24, not 48×48.
        const QImage scaled = source.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        if (!scaled.save(output.filePath(folder + QStringLiteral("/selvara-update.png")), "PNG")) {
            std::fprintf(stderr, "IconSizes: cannot write the icon of size %d\n", size);
            return 1;
        }
    }
    return 0;
}
