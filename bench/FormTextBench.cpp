// Writing and replacing a holder's line list for holder texts of 2 and 20 MiB (UTF-8 size of the text).
//   FormTextBench        runs both sizes, each in its own process so that its peak memory is its own
//   FormTextBench MIB    one size in this process
// Time must grow linearly: the 20/2 ratio should stay near 10.
#include "BenchSupport.h"

#include "models/EmbeddedForm.h"
#include "models/FormText.h"

#include <QCoreApplication>
#include <QProcess>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>

namespace {

constexpr int kRepeats = 5;

double peakRssMib()
{
    return double(peakResidentKib()) / 1024.0;
}

// Statements like those of the models script: Cyrillic titles and fee items among SQL, 200 to 400 characters.
QString modelsScript(qsizetype targetUtf8Bytes, qsizetype& lineCount)
{
    const QString titles[] = {QStringLiteral("НОТАРИАЛЕН АКТ ЗА ПОКУПКО-ПРОДАЖБА НА НЕДВИЖИМ ИМОТ"),
                              QStringLiteral("ДОГОВОР ЗА ПРОДАЖБА НА ДРУЖЕСТВЕНИ ДЯЛОВЕ"),
                              QStringLiteral("УДОСТОВЕРЯВАНЕ НА ПОДПИС И СЪДЪРЖАНИЕ"),
                              QStringLiteral("ПЪЛНОМОЩНО ЗА ПРИДОБИВАНЕ/РАЗПОРЕЖДАНЕ С ДРУЖЕСТВЕНИ ДЯЛОВЕ"),
                              QStringLiteral("ДЕКЛАРАЦИЯ ПО ЧЛ. 264, АЛ. 1 ОТ ДОПК 'ОБРАЗЕЦ'")};
    std::mt19937 random(2026);
    QString script;
    script.reserve(targetUtf8Bytes);
    qsizetype utf8Bytes = 0;
    lineCount = 0;
    while (utf8Bytes < targetUtf8Bytes) {
        const int id = int(lineCount + 1);
        QString line = QStringLiteral("UPDATE OR INSERT INTO MODELS2TAXES (ID, NR, ITEM, MATINT, APAGES, ATIME, "
                                      "PROP_REASON, PROP_TAX, OBIK_REASON, OBIK_TAX) VALUES (%1, %2, '%3', NULL, 1, 0, "
                                      "'%4', %5, '6', 1.53) MATCHING (ID, NR);")
                           .arg(id)
                           .arg(id % 7 + 1)
                           .arg(titles[random() % std::size(titles)])
                           .arg(titles[random() % std::size(titles)].left(int(random() % 60)))
                           .arg(double(random() % 10000) / 100.0);
        line += QStringLiteral("\r\n");
        utf8Bytes += line.toUtf8().size();
        script += line;
        ++lineCount;
    }
    return script;
}

struct Timing
{
    double first = 0;
    double best = 0;
};

// The first run pays for fresh pages, as a single export does; the best of the rest shows the steady cost.
template <typename Operation>
Timing measure(Operation operation)
{
    Timing timing;
    for (int i = 0; i < kRepeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        operation();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (i == 0)
            timing.first = timing.best = seconds;
        timing.best = std::min(timing.best, seconds);
    }
    return timing;
}

int runOneSize(int mib)
{
    // glibc hands out blocks above 32 MiB as fresh pages every time but reuses smaller ones, which would give
    // the 20 MiB runs page faults that the 2 MiB runs skip; keep both on the heap so the repeats compare alike.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    qsizetype lineCount = 0;
    const QString text = modelsScript(qsizetype(mib) * 1024 * 1024, lineCount);
    const double rssBefore = peakRssMib();

    // Each result is dropped before the next run, so the peak after a stage is what that stage needs.
    qsizetype writtenSize = 0;
    const Timing write = measure([&] { writtenSize = LinesToFormText(text).size(); });
    const double rssAfterWrite = peakRssMib();

    QString form;
    const Timing replace = measure([&] {
        form = EmbeddedForm::source();
        ReplaceMemoLines(form, QStringLiteral("mModels"), text);
    });
    const double rssAfterReplace = peakRssMib();
    qsizetype readCount = 0;
    const Timing read = measure([&] { readCount = memoLines(form, QStringLiteral("mModels")).size(); });
    if (readCount != lineCount) {
        std::fprintf(stderr, "read back %lld lines, wrote %lld\n", qlonglong(readCount), qlonglong(lineCount));
        return 1;
    }

    std::printf("%d MiB text: %lld lines, %lld UTF-16 units; items %.1f MiB, form text %.1f MiB (UTF-16 units)\n", mib,
                qlonglong(lineCount), qlonglong(text.size()), double(writtenSize) / (1024 * 1024),
                double(form.size()) / (1024 * 1024));
    std::printf("  LinesToFormText %.3f s, ReplaceMemoLines %.3f s, memoLines %.3f s (first run)\n", write.first,
                replace.first, read.first);
    std::printf("  LinesToFormText %.3f s, ReplaceMemoLines %.3f s, memoLines %.3f s (best of %d)\n", write.best,
                replace.best, read.best, kRepeats);
    std::printf("  peak RSS: %.0f MiB with the text built, %.0f after LinesToFormText, %.0f after ReplaceMemoLines, "
                "%.0f after memoLines\n",
                rssBefore, rssAfterWrite, rssAfterReplace, peakRssMib());
    std::printf("RESULT %.6f %.6f %.6f %.6f %.6f %.6f\n", write.first, replace.first, read.first, write.best,
                replace.best, read.best);
    return 0;
}

// The machine is shared: the sizes run by turns, several rounds, and each figure is the best of its rounds.
constexpr int kRounds = 3;

bool runChild(const QString& program, int mib, bool show, double (&seconds)[6])
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(program, {QString::number(mib)});
    if (!child.waitForFinished(-1) || child.exitCode() != 0)
        return false;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        double result[6];
        if (std::sscanf(line.constData(), "RESULT %lf %lf %lf %lf %lf %lf", &result[0], &result[1], &result[2],
                        &result[3], &result[4], &result[5])
            == 6) {
            for (int i = 0; i < 6; ++i)
                seconds[i] = std::min(seconds[i], result[i]);
        } else if (show && !line.isEmpty()) {
            std::printf("%s\n", line.constData());
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1)
        return runOneSize(std::atoi(argv[1]));

    double small[6];
    double large[6];
    std::fill(std::begin(small), std::end(small), 1e300);
    std::fill(std::begin(large), std::end(large), 1e300);
    const QString program = QCoreApplication::applicationFilePath();
    for (int round = 0; round < kRounds; ++round) {
        if (!runChild(program, 2, round == 0, small) || !runChild(program, 20, round == 0, large))
            return 1;
    }
    std::printf("best of %d rounds; time ratio 20/2, first run: LinesToFormText %.1f, ReplaceMemoLines %.1f, "
                "memoLines %.1f\n",
                kRounds, large[0] / small[0], large[1] / small[1], large[2] / small[2]);
    std::printf("best of %d rounds; time ratio 20/2, best run:  LinesToFormText %.1f, ReplaceMemoLines %.1f, "
                "memoLines %.1f\n",
                kRounds, large[3] / small[3], large[4] / small[4], large[5] / small[5]);
    return 0;
}
