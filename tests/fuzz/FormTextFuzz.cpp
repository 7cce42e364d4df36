// Arbitrary bytes as a form source file: the reader and the replacement may refuse them with AppError, but
// must not crash, hang or read out of bounds, and what they accept must come back exactly.
#include "data/AppError.h"
#include "models/FormText.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace {

const QString kHolders[] = {QStringLiteral("aMemo"), QStringLiteral("mModels"), QStringLiteral("mSad")};
const QString kEndMarker = QStringLiteral("    ReadOnly = True");

// Quotes, a code between runs, Cyrillic, a surrogate pair, an empty line and a line longer than one piece.
const QString kText =
    QString::fromUtf8("UPDATE 'x' SET \t= 'Б';\r\n\r\n") + QString(50, u'w') + QString::fromUtf8("😀\n");
const QStringList kTextLines = {QString::fromUtf8("UPDATE 'x' SET \t= 'Б';"), QString(),
                                QString(50, u'w') + QString::fromUtf8("😀")};

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "FormTextFuzz: %s\n", what);
        std::abort();
    }
}

QString mSadBlock(const QString& items)
{
    return QStringLiteral("object mSad: TMemo\r\n    Lines.Strings = (\r\n") + items + kEndMarker
           + QStringLiteral("\r\n");
}

void checkReplacement(const QString& source, const QString& holder)
{
    QString replaced = source;
    try {
        ReplaceMemoLines(replaced, holder, kText);
    } catch (const AppError&) {
        check(replaced == source, "a refused replacement changed the text");
        return;
    }
    check(memoLines(replaced, holder) == kTextLines, "replaced lines do not read back");
    QString again = replaced;
    ReplaceMemoLines(again, holder, kText);
    check(again == replaced, "the same replacement twice differs from once");
    check(formTextFromBytes(formTextToBytes(replaced)) == replaced, "replaced text does not survive its bytes");
}

// Lines the reader accepted, written back as the export writes them, read again.
void checkRewrite(const QString& source, const QString& holder, const QStringList& lines)
{
    QString text;
    for (const QString& line : lines) {
        if (line.contains(u'\r') || line.contains(u'\n'))
            return;
        text += line + QStringLiteral("\r\n");
    }
    // An item that happens to spell the end marker is where the replacement stops; the tests pin that.
    if (LinesToFormText(text).contains(kEndMarker))
        return;
    QString rewritten = source;
    ReplaceMemoLines(rewritten, holder, text);
    check(memoLines(rewritten, holder) == lines, "rewritten lines do not read back");
}

void checkSource(const QString& source)
{
    for (const QString& holder : kHolders) {
        QStringList lines;
        try {
            lines = memoLines(source, holder);
        } catch (const AppError&) {
        }
        if (!lines.isEmpty())
            checkRewrite(source, holder, lines);
        checkReplacement(source, holder);
    }
}

// The bytes taken as UTF-16 text for the writer: lone surrogates and every mix of breaks included.
void checkWriter(const uint8_t* data, size_t size)
{
    QString text(qsizetype(size / 2), Qt::Uninitialized);
    for (size_t i = 0; i + 1 < size; i += 2)
        text[qsizetype(i / 2)] = QChar(char16_t(data[i] | data[i + 1] << 8));
    const QString written = LinesToFormText(text);
    for (QChar c : written)
        check(c.unicode() < 128, "the writer wrote a character outside ASCII");
    if (written.contains(kEndMarker))
        return;

    QString source = mSadBlock(QStringLiteral("      '')\r\n"));
    ReplaceMemoLines(source, QStringLiteral("mSad"), text);
    QStringList expected;
    qsizetype lineStart = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != u'\r' && text[i] != u'\n')
            continue;
        expected.append(text.mid(lineStart, i - lineStart));
        if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
            ++i;
        lineStart = i + 1;
    }
    if (lineStart < text.size() || expected.isEmpty())
        expected.append(text.mid(lineStart));
    check(memoLines(source, QStringLiteral("mSad")) == expected, "written text does not read back");
}

// Each byte picks a piece of list syntax, so that nearly valid lists, and valid ones, come up often.
QString tokenList(const uint8_t* data, size_t size)
{
    static const char* const tokens[] = {
        "      ", "'",      "''",   "a", " ",     "#",  "9",  "1040", "55357", "56832",
        "65536",  " +\r\n", "\r\n", ")", ")\r\n", "\n", "\r", "\xE9", "'a'",   "    ReadOnly = True"};
    QString list;
    for (size_t i = 0; i < size; ++i)
        list += QLatin1String(tokens[data[i] % std::size(tokens)]);
    return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString source = formTextFromBytes(bytes);
    check(formTextToBytes(source) == bytes, "bytes do not survive the form text");
    checkSource(source);
    // The same bytes as the items of a well-formed block, raw and as list syntax, so that the list parser
    // is reached at once instead of after the block's header is guessed.
    checkSource(mSadBlock(source));
    checkSource(mSadBlock(tokenList(data, size)));
    checkWriter(data, size);
    return 0;
}
