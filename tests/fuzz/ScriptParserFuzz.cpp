// The statement splitter on arbitrary input: no crash, no hang, and every statement a slice of the script.
#include "update/ScriptError.h"
#include "update/ScriptParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Prints only the script's length in UTF-16 units, not its text, and aborts so that libFuzzer
// keeps the input as a crash.
[[noreturn]] void fail(const char* what, const QString& script)
{
    std::fprintf(stderr, "ScriptParserFuzz: %s (script of %lld units)\n", what, static_cast<long long>(script.size()));
    std::abort();
}

// Written apart from the parser on purpose: two replacements, then one.
QString withCrLf(QString text)
{
    // Every break ends up as CRLF: "a\rb\r\nc" becomes "a\nb\nc" after these two lines, then
    // "a\r\nb\r\nc".
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(u'\r', u'\n');
    return text.replace(QLatin1String("\n"), QLatin1String("\r\n"));
}

// Counts each LF and each lone CR in [from, to) as one line end; a CR followed by LF is skipped so
// that CRLF counts once, through its LF.
int lineEndsIn(const QString& script, qsizetype from, qsizetype to)
{
    int ends = 0;
    for (qsizetype i = from; i < to; ++i) {
        // The look-ahead reads the whole script, not just up to `to`, so a CR at to-1 followed by
        // an LF at `to` is left for the LF, which the next range counts.
        if (script[i] == u'\n' || (script[i] == u'\r' && !(i + 1 < script.size() && script[i + 1] == u'\n'))) {
            ++ends;
        }
    }
    return ends;
}

// Runs the parser to its end, checking each statement: in order and not overlapping, its text the
// CRLF form of its slice, no blank at either end, its line one more than the line ends before its
// start, and at most five words.
void check(const QString& script, const QString& terminator)
{
    ScriptParser parser(script);
    parser.setTerminator(terminator);
    qsizetype previousEnd = 0;
    qsizetype lineCountedTo = 0;
    int line = 1;
    qsizetype count = 0;
    try {
        while (auto statement = parser.next()) {
            // Every statement must start at or after the last one's end and end after its own
            // start, so a sound parser cannot give more than one statement per character; this
            // bound stops a parser that repeats forever.
            if (++count > script.size()) {
                fail("more statements than characters", script);
            }
            const qsizetype start = statement->startOffset;
            const qsizetype end = statement->endOffset;
            if (start < previousEnd || start >= end || end > script.size()) {
                fail("statement outside the script or out of order", script);
            }
            if (statement->text != withCrLf(script.mid(start, end - start))) {
                fail("statement text is not its slice of the script", script);
            }
            // The text cannot be empty here, because the slice equality above passed with start <
            // end; every code below 33 counts as a blank, so spaces and control characters are
            // included.
            if (statement->text.front().unicode() < 33 || statement->text.back().unicode() < 33) {
                fail("statement text begins or ends with a blank", script);
            }
            // Lines are counted only between the previous statement's start and this one, so the
            // whole run scans the script once instead of once per statement.
            line += lineEndsIn(script, lineCountedTo, start);
            lineCountedTo = start;
            if (statement->line != line) {
                fail("wrong line of a statement", script);
            }
            if (statement->words.size() > 5) {
                fail("more than five words", script);
            }
            previousEnd = end;
        }
    } catch (const ScriptError& e) {
        // A script with n line ends has n + 1 lines, so an error must name a line from 1 to n + 1.
        if (e.line() < 1 || e.line() > lineEndsIn(script, 0, script.size()) + 1) {
            fail("error names a line outside the script", script);
        }
        // After an error the parser must give no more statements.
        if (parser.next().has_value()) {
            fail("statement after an unclosed comment", script);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    const auto length = static_cast<qsizetype>(size);
    // The first byte also picks a terminator, so multi-character ones get exercised without SET TERM.
    static const char* const kTerminators[] = {";", "^", "!!", "GO", "*/"};
    // An empty input has no first byte and takes ";"; otherwise the byte modulo 5 indexes the five
    // terminators.
    const char* terminator = kTerminators[size == 0 ? 0 : data[0] % 5];

    check(QString::fromUtf8(bytes, length), QStringLiteral(";"));
    // Latin-1 maps each byte to one unit, so every byte value reaches the parser and the chosen
    // terminator is tried on the same bytes.
    check(QString::fromLatin1(bytes, length), QString::fromLatin1(terminator));
    // Pairs of bytes as UTF-16 units reach every code unit, lone surrogates included.
    QString units(length / 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < units.size(); ++i) {
        // Little-endian pairs; with an odd size the last byte is left out, since only length / 2
        // units are made.
        units[i] = QChar(static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8)));
    }
    check(units, QStringLiteral(";"));
    return 0;
}
