/*
 * Tests how the program converts between plain text and the quoted item lists of a form source. It
 * covers the writer that turns a text into quoted pieces and #codes, the replacer that swaps one
 * holder's list in place, the reader that parses a list back into lines, and the conversion
 * between form bytes and text. The fixtures are small forms whose lines end in CR LF, with each
 * holder's list followed by a ReadOnly = True line; the replacer and reader both need that line to
 * find the list's end. Error cases pin the exact message and check that a failed replacement
 * leaves the source untouched. Random round trips and the built-in form check that writer and
 * reader agree.
 */
#include "models/FormText.h"
#include "data/AppError.h"
#include "models/EmbeddedForm.h"
#include "support/TextHelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// Two holders between other components, with bytes above 127 outside the holders: a byte-order mark at the
// start and a WIN1251 caption, as a hand-edited file may carry them.
QByteArray formBytes()
{
    // mModels' marker is followed by the holder's end line and mSad's by WordWrap, so a test can
    // remove the marker of mSad alone by matching "ReadOnly = True" followed by "WordWrap".
    return QByteArray("\xEF\xBB\xBF"
                      "object MainF: TMainF\r\n"
                      "  Caption = '\xD1\xC5\xCB\xC2\xC0\xD0\xC0'\r\n"
                      "  object mModels: TMemo\r\n"
                      "    Left = 200\r\n"
                      "    Lines.Strings = (\r\n"
                      "      'old'\r\n"
                      "      #1040)\r\n"
                      "    ReadOnly = True\r\n"
                      "  end\r\n"
                      "  object mSad: TMemo\r\n"
                      "    Lines.Strings = (\r\n"
                      "      '')\r\n"
                      "    ReadOnly = True\r\n"
                      "    WordWrap = False\r\n"
                      "  end\r\n"
                      "end\r\n");
}

QString formSource()
{
    // Each byte becomes the character with the same code (see EveryByteComesBack), so the
    // byte-order mark and caption stay as characters above 127 instead of being interpreted.
    return formTextFromBytes(formBytes());
}

QString withList(const QByteArray& items)
{
    return formTextFromBytes("object mSad: TMemo\r\n    Lines.Strings = (\r\n" + items
                             + "    ReadOnly = True\r\n  end\r\n");
}

// Independent of the writer: what a holder shows for a text, one line per break of any kind.
QStringList expectedLines(const QString& text)
{
    // "\r\n" is tried before "\r", so a CR LF pair counts as one break rather than two.
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    QStringList lines = text.split(lineBreak);
    // A final break starts no line, so the empty part after it is dropped: "a\n" gives ["a"]. An
    // empty text keeps its single empty line, matching the writer's one '' item.
    if (lines.size() > 1 && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// A missing throw yields "(no error)", so it shows as a mismatch with the expected message;
// exceptions other than AppError are not caught and fail the test.
std::string errorText(const std::function<void()>& action)
{
    try {
        action();
    } catch (const AppError& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(FormTextWriter, WritesPiecesRunsAndCodes)
{
    // A piece holds at most 48 characters of the text: 48 x fit in one piece, and a 49th starts a
    // new piece joined with " +" and CR LF. With x47, a two-character item starts right on the
    // border.
    const std::string x47(47, 'x');
    const std::string x48(48, 'x');
    // Printable ASCII from blank to tilde is quoted, with an apostrophe doubled; control
    // characters, DEL and anything above 126 become decimal #codes per UTF-16 unit, and a quoted
    // run is closed before a code. The 48-character limit counts text characters, so a doubled
    // apostrophe is never split, while a surrogate pair can be: 47 x plus the high surrogate fill
    // the first piece.
    const struct
    {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"empty text", "", "      '')"},
        {"48 characters", x48, "      '" + x48 + "')"},
        {"49 characters", x48 + "y", "      '" + x48 + "' +\r\n      'y')"},
        {"lone apostrophe", "'", "      '''')"},
        {"tab and a", "\ta", "      #9'a')"},
        {"DEL is coded, blank is quoted", "\x7f ", "      #127' ')"},
        {"Cyrillic A and B", "АБ", "      #1040#1041)"},
        {"run closed around a code", "a\tb c", "      'a'#9'b c')"},
        {"doubled quote on a piece border", x47 + "''", "      '" + x47 + "''' +\r\n      '''')"},
        {"surrogate pair split by the piece border", x47 + "😀", "      '" + x47 + "'#55357 +\r\n      #56832)"},
        {"every kind of break, final one starts no line", "a\r\nb\rc\nd\n",
         "      'a'\r\n      'b'\r\n      'c'\r\n      'd')"},
        {"empty lines between breaks", "\n\r\n\r", "      ''\r\n      ''\r\n      '')"},
        {"CR then LF with a line between", "a\r\r\nb", "      'a'\r\n      ''\r\n      'b')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8(LinesToFormText(QString::fromStdString(c.text))), c.expected);
    }
}

TEST(FormTextReplace, RefusesAMissingBlockAndLeavesTheTextAlone)
{
    // With LF-only lines the holder is still found but its list opener is not, because the opener
    // is matched with its CR LF.
    QString lfOnly = formSource();
    lfOnly.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QString noEnd = formSource();
    noEnd.replace(QStringLiteral("    ReadOnly = True\r\n    WordWrap"), QStringLiteral("    WordWrap"));
    // A marker above Lines.Strings must not be taken as the list's end; only one after the list
    // counts.
    QString markerBeforeList = noEnd;
    markerBeforeList.replace(QStringLiteral("object mSad: TMemo\r\n"),
                             QStringLiteral("object mSad: TMemo\r\n    ReadOnly = True\r\n"));
    QString noHolder = formSource();
    // A holder whose name only starts with mSad is not taken for mSad.
    noHolder.replace(QStringLiteral("object mSad:"), QStringLiteral("object mSadOld:"));

    const struct
    {
        const char* name;
        QString source;
        QString holder;
        std::string expected;
    } cases[] = {
        {"LF-only lines", lfOnly, "mModels", "В Main няма Lines.Strings на mModels"},
        {"no end marker", noEnd, "mSad", "В Main не е намерен краят на mSad"},
        {"end marker only before the list", markerBeforeList, "mSad", "В Main не е намерен краят на mSad"},
        {"holder missing", noHolder, "mSad", "В Main няма мемо mSad"},
        {"holder name is case-sensitive", formSource(), "msad", "В Main няма мемо msad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString source = c.source;
        // ReplaceMemoLines works on the caller's string, so it is checked to be unchanged after
        // the throw; memoLines must give the same message, since both locate the holder and its
        // end alike.
        EXPECT_EQ(errorText([&] { ReplaceMemoLines(source, c.holder, QStringLiteral("new")); }), c.expected);
        EXPECT_EQ(utf8(source), utf8(c.source));
        EXPECT_EQ(errorText([&] { memoLines(source, c.holder); }), c.expected);
    }
}

TEST(FormTextReplace, ReplacesBothListsAndKeepsEveryOtherByte)
{
    QString source = formSource();
    // The text's final CR LF starts no line, so mModels gets two items, the second being COMMIT;.
    ReplaceMemoLines(source, QStringLiteral("mModels"), q("UPDATE 'Б';\r\nCOMMIT;\r\n"));
    ReplaceMemoLines(source, QStringLiteral("mSad"), QStringLiteral("8:CDCE\r\n9:\r\n"));

    QByteArray expected = formBytes();
    // Inside the run the apostrophes are doubled and the Cyrillic letter is closed out as #1041:
    // 'UPDATE ''' then #1041 then ''';'.
    expected.replace("      'old'\r\n      #1040)", "      'UPDATE '''#1041''';'\r\n      'COMMIT;')");
    expected.replace("      '')\r\n    ReadOnly = True\r\n    WordWrap",
                     "      '8:CDCE'\r\n      '9:')\r\n    ReadOnly = True\r\n    WordWrap");
    // Comparing whole bytes shows that the byte-order mark, the caption and each line outside the
    // two lists come out as they went in.
    EXPECT_EQ(formTextToBytes(source).toStdString(), expected.toStdString());
    EXPECT_EQ(utf8(memoLines(source, QStringLiteral("mModels"))), utf8(QStringList{q("UPDATE 'Б';"), "COMMIT;"}));
    EXPECT_EQ(utf8(memoLines(source, QStringLiteral("mSad"))), utf8(QStringList{"8:CDCE", "9:"}));

    // Replacing a list with the text it already holds must leave the source exactly as it was.
    const QString once = source;
    ReplaceMemoLines(source, QStringLiteral("mSad"), QStringLiteral("8:CDCE\r\n9:\r\n"));
    EXPECT_EQ(utf8(source), utf8(once));
}

TEST(FormTextReader, ReadsTheFixtureAndAcceptsHandWrittenCodes)
{
    EXPECT_EQ(utf8(memoLines(formSource(), QStringLiteral("mModels"))), utf8(QStringList{"old", q("А")}));
    EXPECT_EQ(utf8(memoLines(formSource(), QStringLiteral("mSad"))), utf8(QStringList{""}));
    // The reader also takes a code before any quote, items joined across lines by " +", and #0,
    // concatenating all pieces of one item into one line.
    const QStringList handWritten = memoLines(withList("      #97'b' +\r\n      #0'''')\r\n"), QStringLiteral("mSad"));
    EXPECT_EQ(utf8(handWritten), utf8(QStringList{QStringLiteral("ab") + QChar(0) + "'"}));
}

TEST(FormTextReader, NamesTheHolderAndLineOfADamagedList)
{
    const struct
    {
        const char* name;
        QByteArray items;
        const char* expected;
    } cases[] = {
        {"five blanks", "      'a'\r\n     'b')\r\n", "ред 4: редът не започва с шест интервала"},
        {"quote not closed", "      'a)\r\n", "ред 3: кавичките не са затворени"},
        {"byte above 127 in quotes", "      '\xE9')\r\n", "ред 3: в кавичките има знак с код 233"},
        {"hash without code", "      #)\r\n", "ред 3: след # няма код"},
        {"code above 65535", "      #65536)\r\n", "ред 3: кодът след # е по-голям от 65535"},
        {"nothing after indent", "      \r\n      'a')\r\n", "ред 3: очакват се кавички или #код, а има знак с код 13"},
        {"blank between runs", "      'a' #9)\r\n", "ред 3: „ “"},
        {"LF-only item break", "      'a'\n      'b')\r\n", "ред 3: знак с код 10"},
        {"no closing bracket", "      'a'\r\n", "ред 4: списъкът няма затваряща „)“ преди „ReadOnly = True“"},
        {"empty list", "", "ред 3: списъкът няма затваряща „)“ преди „ReadOnly = True“"},
        {"end marker inside an item", "      'a    ReadOnly = True')\r\n", "ред 3: кавичките не са затворени"},
        {"text after the bracket", "      'a')\r\n  Left = 0\r\n",
         "ред 3: след „)“ трябва да следва редът „ReadOnly = True“"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each message is prefixed with the form and holder names and then the line number.
        EXPECT_EQ(errorText([&] { memoLines(withList(c.items), QStringLiteral("mSad")); }),
                  std::string("В Main списъкът на mSad е повреден на ") + c.expected);
    }
}

// Whatever the writer writes into a form, the reader gives back line for line, also after the bytes
// have been written out and read in again.
TEST(FormTextRoundTrip, RandomTextsComeBackLineForLine)
{
    // The alphabet mixes characters the writer must quote, double or code: the list syntax
    // characters ' # + ( ), control characters, DEL, Latin-1, Cyrillic, and characters above 255.
    const QString alphabet = q("aZ 0'#+)(\t\x01\x1f\x7f\u00A0\u00E9АяЁ\u20AC\uFFFD");
    const QString breaks[] = {"\r\n", "\r", "\n"};
    const QString emoji = q("😀");
    // A fixed seed makes a failing round the same text on each run.
    std::mt19937 random(20261001);
    for (int round = 0; round < 400; ++round) {
        // Every tenth round allows up to 400 characters, crossing many piece borders; the others
        // allow up to 120.
        const int length = std::uniform_int_distribution<int>(0, round % 10 == 0 ? 400 : 120)(random);
        QString text;
        while (text.size() < length) {
            // Picks past the alphabet add one of the 3 break kinds (3 values), the surrogate-pair
            // emoji (2 values) or a run of 40 to 50 w (3 values), the runs pushing pieces over the
            // 48-character border.
            const int pick = std::uniform_int_distribution<int>(0, alphabet.size() + 7)(random);
            if (pick < alphabet.size())
                text += alphabet[pick];
            else if (pick < alphabet.size() + 3)
                text += breaks[pick - alphabet.size()];
            else if (pick < alphabet.size() + 5)
                text += emoji;
            else
                text += QString(std::uniform_int_distribution<int>(40, 50)(random), u'w');
        }
        SCOPED_TRACE(utf8(text));

        const QString written = LinesToFormText(text);
        // The writer's output must be pure ASCII so that it passes the conversion to ISO-8859-1
        // bytes unchanged.
        for (QChar c : written)
            ASSERT_TRUE(c.unicode() < 128);
        QString source = formSource();
        ReplaceMemoLines(source, QStringLiteral("mSad"), text);
        // Reading goes through bytes and back, so the round trip covers the file form as well as
        // the in-memory text.
        ASSERT_EQ(utf8(memoLines(formTextFromBytes(formTextToBytes(source)), QStringLiteral("mSad"))),
                  utf8(expectedLines(text)));
        // Rewriting mSad must leave the other holder's list as the fixture has it.
        ASSERT_EQ(utf8(memoLines(source, QStringLiteral("mModels"))), utf8(QStringList{"old", q("А")}));
    }
}

TEST(FormTextBytes, EveryByteComesBackAndWideCharactersAreRefused)
{
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all.append(char(b));
    // Bytes 0 to 255 map to the characters of the same codes and back, so any byte the file has
    // survives a read and a write.
    const QString text = formTextFromBytes(all);
    ASSERT_EQ(text.size(), 256);
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(text[b].unicode(), b);
    EXPECT_EQ(formTextToBytes(text).toStdString(), all.toStdString());

    EXPECT_EQ(errorText([] { formTextToBytes(q("line 1\r\nкод")); }),
              "Main не може да се запише: на ред 2 има знак с код 1082, който не е от ISO-8859-1");
}

// The built-in copy is what the export would write for the same lines, so an export changes only what it
// must and a build never carries a list that the export could not rewrite.
TEST(EmbeddedForm, HoldersReadAndRewriteToTheSameBytes)
{
    for (const QString& holder : {QStringLiteral("aMemo"), QStringLiteral("mModels"), QStringLiteral("mSad")}) {
        SCOPED_TRACE(utf8(holder));
        const QStringList lines = EmbeddedForm::holderLines(holder);
        // The built-in copy must have a non-empty list for each of the three holders.
        ASSERT_FALSE(lines.isEmpty());
        // holderText is the lines joined with CR LF and no final break.
        EXPECT_EQ(utf8(EmbeddedForm::holderText(holder)), utf8(lines.join(QStringLiteral("\r\n"))));

        QString rewritten = EmbeddedForm::source();
        // The appended CR LF keeps a last empty line: a join ending in a break would otherwise
        // lose it, since the writer's final break starts no line.
        ReplaceMemoLines(rewritten, holder, lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n"));
        EXPECT_EQ(utf8(rewritten), utf8(EmbeddedForm::source()));
    }
    // An unknown holder gets the same message memoLines gives for a missing holder.
    EXPECT_EQ(errorText([] { EmbeddedForm::holderLines(QStringLiteral("mNone")); }), "В Main няма мемо mNone");
}

TEST(EmbeddedForm, SourceFileIsAsciiWithCrLfLines)
{
    // The file is found relative to this source file's path, so the test needs the source tree
    // beside it.
    const QDir testsFolder = QFileInfo(QStringLiteral(__FILE__)).dir();
    QFile file(testsFolder.filePath(QStringLiteral("../../resources/Main.form")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << utf8(file.fileName());
    const QByteArray bytes = file.readAll();
    // The file must end with a line break, so its last line is a complete CR LF line like every
    // other.
    ASSERT_TRUE(bytes.endsWith("\r\n"));
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        SCOPED_TRACE(i);
        const unsigned char byte = static_cast<unsigned char>(bytes[i]);
        // Every byte is printable ASCII or part of a CR LF pair; a CR must be followed by an LF
        // and an LF preceded by a CR.
        ASSERT_TRUE((byte >= 32 && byte < 127) || byte == '\r' || byte == '\n');
        ASSERT_EQ(byte == '\r', i + 1 < bytes.size() && bytes[i + 1] == '\n');
        ASSERT_EQ(byte == '\n', i > 0 && bytes[i - 1] == '\r');
    }
    // The file on disk must turn into exactly the text the program carries.
    EXPECT_EQ(utf8(formTextFromBytes(bytes)), utf8(EmbeddedForm::source()));
}
