// The statement splitter alone on generated scripts of 5 MB and 50 MB: throughput and growth (linear is ~10).
#include "update/ScriptParser.h"

#include <QElapsedTimer>
#include <QString>

#include <algorithm>
#include <cstdio>

namespace {

// Sections of UPDATE statements as the yearly scripts write them: comments, CR LF, values holding ";", COMMITs.
QString generatedScript(qsizetype targetBytes)
{
    QString script;
    script.reserve(targetBytes + 4096);
    script += QStringLiteral("/******************************************************************************/\r\n"
                             "/***  Generated script for the splitter benchmark                            ***/\r\n"
                             "/******************************************************************************/\r\n");
    for (int section = 1; script.size() < targetBytes; ++section) {
        script += QStringLiteral("\r\n/* %1. Section of e-mail and name updates; ';' here is inside a comment. */\r\n")
                      .arg(section);
        for (int id = 1; id <= 200; ++id) {
            script += QStringLiteral("UPDATE MUNICIPALITIES SET EMAIL = 'm%1@a.example;d%1@b.example' "
                                     "WHERE ID = %1;\r\n"
                                     "UPDATE OR INSERT INTO WEBSERVICES (ID, LOCATION)\r\n"
                                     "VALUES ('S%1', 'https://s%1.example/it''s;here') -- kept; in the text\r\n"
                                     "MATCHING (ID);\r\n")
                          .arg(id);
        }
        script += QStringLiteral("COMMIT;\r\n");
    }
    return script;
}

struct Run
{
    double seconds;
    qsizetype statements;
};

Run splitOnce(const QString& script)
{
    QElapsedTimer timer;
    timer.start();
    ScriptParser parser(script);
    qsizetype statements = 0;
    while (parser.next()) {
        ++statements;
    }
    return {static_cast<double>(timer.nsecsElapsed()) / 1e9, statements};
}

// Best of three, so that a busy shared machine disturbs the figure less.
Run best(const QString& script)
{
    Run result = splitOnce(script);
    for (int i = 0; i < 2; ++i) {
        const Run again = splitOnce(script);
        result.seconds = std::min(result.seconds, again.seconds);
    }
    return result;
}

}  // namespace

int main()
{
    double seconds[2] = {};
    const qsizetype sizes[2] = {5'000'000, 50'000'000};
    for (int i = 0; i < 2; ++i) {
        const QString script = generatedScript(sizes[i]);
        // ASCII only, so one character is one byte of the script file.
        const double megabytes = static_cast<double>(script.size()) / 1e6;
        const Run run = best(script);
        seconds[i] = run.seconds;
        std::printf("%6.1f MB, %lld statements: %.3f s, %.1f MB/s\n", megabytes, static_cast<long long>(run.statements),
                    run.seconds, megabytes / run.seconds);
    }
    std::printf("growth 5 MB -> 50 MB: time ratio %.2f (linear: about 10)\n", seconds[1] / seconds[0]);
    return 0;
}
