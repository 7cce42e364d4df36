/*
 * Writes a multi-line text as the quoted item lines of a holder's Lines.Strings list, splices
 * those lines into the form source in place of the old list, and reads them back with the same
 * grammar. Each write runs twice over the same templates: first into LengthSink to learn the exact
 * size, then into BufferSink over one buffer of that size, so both passes must emit the same
 * units. findList gives the span that ReplaceMemoLines overwrites and ListReader parses, so writer
 * and reader agree on the bounds. The byte conversions map each byte to one UTF-16 unit and back.
 */
#include "models/FormText.h"

#include "data/AppError.h"

#include <QStringView>

#include <algorithm>

namespace {

// Each source line is cut into pieces of this many UTF-16 units, each piece on its own item line;
// a line of 100 units becomes pieces of 48, 48 and 4.
constexpr qsizetype kPieceLength = 48;
constexpr QStringView kIndent = u"      ";
// Ends a piece whose source line goes on in the next piece; the reader joins the pieces across it
// with no break between them.
constexpr QStringView kContinuation = u" +\r\n";
constexpr QStringView kLineBreak = u"\r\n";
// The list start line, break included: a list start ended by anything else does not count.
constexpr QStringView kListStart = u"    Lines.Strings = (\r\n";
// The reader's item span stops at the first occurrence of this after the list start, and the
// list's closing bracket and CR LF must come right before it.
constexpr QStringView kEndMarker = u"    ReadOnly = True";
constexpr QStringView kNoClosingBracket = u"списъкът няма затваряща „)“ преди „ReadOnly = True“";

// Only printable ASCII (32 to 126) is written inside quotes; any other unit, a tab for example,
// becomes a #code.
bool isQuotable(char16_t unit)
{
    return unit >= 32 && unit <= 126;
}

// Counts the written length first, so that a holder of many megabytes is written into one allocation.
class LengthSink
{
public:
    void put(char16_t) { ++m_length; }
    void put(QStringView text) { m_length += text.size(); }
    // Counts the '#' and the first digit, then one more for each further decimal digit: 1076 gives
    // 2 + 3 = 5, the length of "#1076".
    void putCode(char16_t unit)
    {
        m_length += 2;
        for (unsigned rest = unit / 10; rest != 0; rest /= 10)
            ++m_length;
    }
    qsizetype length() const { return m_length; }

private:
    qsizetype m_length = 0;
};

// Writes into a buffer sized by LengthSink's count without checking bounds, so its calls must
// match the counting pass unit for unit.
class BufferSink
{
public:
    explicit BufferSink(QChar* buffer) : m_next(buffer) {}

    void put(char16_t unit) { *m_next++ = QChar(unit); }
    void put(QStringView text) { m_next = std::copy(text.begin(), text.end(), m_next); }
    void putCode(char16_t unit)
    {
        // A UTF-16 unit is at most 65535, so five digits always suffice; they are gathered lowest
        // first and written in reverse after the '#'.
        char16_t digits[5];
        int count = 0;
        unsigned rest = unit;
        do {
            digits[count++] = char16_t(u'0' + rest % 10);
            rest /= 10;
        } while (rest != 0);
        *m_next++ = QChar(u'#');
        while (count > 0)
            *m_next++ = QChar(digits[--count]);
    }
    const QChar* end() const { return m_next; }

private:
    QChar* m_next;
};

// Writes each run of quotable units as one quoted string with every quote doubled, and every other
// unit as #code, opening and closing quotes only where the kind changes: the units a, ', b, 1076
// give 'a''b'#1076.
template <typename Sink>
void writePiece(QStringView piece, Sink& sink)
{
    bool runOpen = false;
    for (QChar c : piece) {
        const char16_t unit = c.unicode();
        if (isQuotable(unit)) {
            if (!runOpen) {
                sink.put(u'\'');
                runOpen = true;
            }
            if (unit == u'\'')
                sink.put(u'\'');
            sink.put(unit);
        } else {
            if (runOpen) {
                sink.put(u'\'');
                runOpen = false;
            }
            sink.putCode(unit);
        }
    }
    if (runOpen)
        sink.put(u'\'');
}

// An empty line has no piece, so it is written as the empty string '' and still takes one item
// line; a longer line gives one indented item line per piece.
template <typename Sink>
void writeLine(QStringView line, Sink& sink)
{
    if (line.isEmpty()) {
        sink.put(kIndent);
        sink.put(u"''");
        return;
    }
    for (qsizetype start = 0; start < line.size(); start += kPieceLength) {
        if (start > 0)
            sink.put(kContinuation);
        sink.put(kIndent);
        writePiece(line.mid(start, kPieceLength), sink);
    }
}

// Splits on CR LF, a lone CR or a lone LF, writes every line, puts CR LF between items, and closes
// the list with ')' right after the last item: a CR LF b LF gives the items 'a' and 'b', and an
// empty text gives the single item ''.
template <typename Sink>
void writeFormText(QStringView text, Sink& sink)
{
    const qsizetype size = text.size();
    qsizetype lineStart = 0;
    for (;;) {
        qsizetype lineEnd = lineStart;
        while (lineEnd < size && text[lineEnd] != u'\r' && text[lineEnd] != u'\n')
            ++lineEnd;
        writeLine(text.sliced(lineStart, lineEnd - lineStart), sink);
        if (lineEnd == size)
            break;
        qsizetype next = lineEnd + 1;
        // A CR followed by LF is one break; an LF followed by a CR counts as two breaks.
        if (text[lineEnd] == u'\r' && next < size && text[next] == u'\n')
            ++next;
        // A break at the very end of the text starts no further line.
        if (next == size)
            break;
        sink.put(kLineBreak);
        lineStart = next;
    }
    sink.put(u')');
}

// Positions in the form source of the list start line and of the end marker that follows it.
struct ListBounds
{
    qsizetype listStart = 0;
    qsizetype endMarker = 0;
};

// Takes the first block with this holder name, the first list start after it and the first end
// marker after that. It throws before anything is changed, which is what leaves formSource as it
// was in ReplaceMemoLines.
ListBounds findList(const QString& formSource, const QString& holderName)
{
    const qsizetype header = formSource.indexOf(QStringLiteral("object ") + holderName + QStringLiteral(": TMemo"));
    if (header < 0)
        throw AppError(QStringLiteral("В Main няма мемо ") + holderName);
    ListBounds bounds;
    bounds.listStart = formSource.indexOf(kListStart, header);
    if (bounds.listStart < 0)
        throw AppError(QStringLiteral("В Main няма Lines.Strings на ") + holderName);
    bounds.endMarker = formSource.indexOf(kEndMarker, bounds.listStart);
    if (bounds.endMarker < 0)
        throw AppError(QStringLiteral("В Main не е намерен краят на ") + holderName);
    return bounds;
}

// Reads the items between the list start and the end marker that ReplaceMemoLines finds, so that whatever
// it accepts is exactly what the next replacement overwrites.
class ListReader
{
public:
    // m_items ends at the end marker, so reading never runs past it, and m_pos starts just after
    // the list start line. Because m_items begins where the source begins, m_pos is also a
    // position in the whole source, and fail relies on that to count lines.
    ListReader(const QString& formSource, const QString& holderName, const ListBounds& bounds)
        : m_source(formSource), m_holderName(holderName), m_items(QStringView(formSource).first(bounds.endMarker)),
          m_pos(bounds.listStart + kListStart.size())
    {}

    // Each item line is six spaces and one piece. After the piece, a continuation joins the next
    // piece to the same line, CR LF ends the line, and ')' ends the last line, which must then be
    // followed by exactly CR LF up to the end marker. Anything else, or reaching the end marker
    // first, throws through fail.
    QStringList read()
    {
        QStringList lines;
        QString line;
        for (;;) {
            if (m_pos == m_items.size())
                fail(kNoClosingBracket.toString());
            if (!m_items.sliced(m_pos).startsWith(kIndent))
                fail(QStringLiteral("редът не започва с шест интервала"));
            m_pos += kIndent.size();
            readPiece(line);
            const QStringView rest = m_items.sliced(m_pos);
            if (rest.startsWith(kContinuation)) {
                m_pos += kContinuation.size();
            } else if (rest.startsWith(kLineBreak)) {
                m_pos += kLineBreak.size();
                // An exact copy keeps a holder of many megabytes free of growth slack; line keeps its buffer.
                lines.append(QString(line.constData(), line.size()));
                line.resize(0);
            } else if (rest.startsWith(u')')) {
                ++m_pos;
                lines.append(line);
                if (m_items.sliced(m_pos) != kLineBreak)
                    fail(QStringLiteral("след „)“ трябва да следва редът „ReadOnly = True“"));
                return lines;
            } else if (rest.isEmpty()) {
                fail(kNoClosingBracket.toString());
            } else {
                fail(unexpected(rest.front()));
            }
        }
    }

private:
    // A piece is one or more quoted runs and #codes with nothing between them. A piece with no
    // token throws, reporting either the missing bracket when the span has ended or the unit that
    // was found.
    void readPiece(QString& line)
    {
        bool anyToken = false;
        while (m_pos < m_items.size()) {
            const QChar c = m_items[m_pos];
            if (c == u'\'')
                readRun(line);
            else if (c == u'#')
                readCode(line);
            else
                break;
            anyToken = true;
        }
        if (!anyToken) {
            if (m_pos == m_items.size())
                fail(kNoClosingBracket.toString());
            fail(QStringLiteral("очакват се кавички или #код, а има ") + unexpected(m_items[m_pos]));
        }
    }

    // Appends the run's text without its quotes; two quotes in a row inside the run stand for one
    // quote and the run goes on, so 'a''b' gives a'b. A line break or any unit outside 32 to 126
    // inside the quotes throws.
    void readRun(QString& line)
    {
        ++m_pos;
        qsizetype runStart = m_pos;
        for (;;) {
            if (m_pos == m_items.size())
                fail(QStringLiteral("кавичките не са затворени"));
            const char16_t unit = m_items[m_pos].unicode();
            if (unit == u'\'') {
                line.append(m_items.sliced(runStart, m_pos - runStart));
                ++m_pos;
                if (m_pos < m_items.size() && m_items[m_pos] == u'\'') {
                    line.append(QChar(u'\''));
                    ++m_pos;
                    runStart = m_pos;
                    continue;
                }
                return;
            }
            if (unit == u'\r' || unit == u'\n')
                fail(QStringLiteral("кавичките не са затворени"));
            if (!isQuotable(unit))
                fail(QStringLiteral("в кавичките има знак с код ") + QString::number(unit));
            ++m_pos;
        }
    }

    // Checks the value after each digit, so it throws once the value passes 65535, before the
    // unsigned value can overflow; a # with no digits throws too.
    void readCode(QString& line)
    {
        ++m_pos;
        const qsizetype digitsStart = m_pos;
        unsigned value = 0;
        while (m_pos < m_items.size() && m_items[m_pos] >= u'0' && m_items[m_pos] <= u'9') {
            value = value * 10 + (m_items[m_pos].unicode() - u'0');
            if (value > 0xFFFF)
                fail(QStringLiteral("кодът след # е по-голям от 65535"));
            ++m_pos;
        }
        if (m_pos == digitsStart)
            fail(QStringLiteral("след # няма код"));
        line.append(QChar(char16_t(value)));
    }

    // Describes the unit found for an error message: a printable unit in quotes, any other by its
    // code.
    QString unexpected(QChar c) const
    {
        if (isQuotable(c.unicode()))
            return QStringLiteral("„") + c + QStringLiteral("“");
        return QStringLiteral("знак с код ") + QString::number(c.unicode());
    }

    // Reports the 1-based line in the whole source at m_pos, counted by LF units.
    [[noreturn]] void fail(const QString& cause) const
    {
        const qsizetype lineNumber = QStringView(m_source).first(m_pos).count(u'\n') + 1;
        throw AppError(QStringLiteral("В Main списъкът на ") + m_holderName + QStringLiteral(" е повреден на ред ")
                       + QString::number(lineNumber) + QStringLiteral(": ") + cause);
    }

    // Both references must outlive the reader; memoLines uses it only within one expression.
    const QString& m_source;
    const QString& m_holderName;
    QStringView m_items;
    qsizetype m_pos;
};

}  // namespace

// The counting pass sizes one uninitialized string, and the second pass fills it exactly, which
// the assertion checks.
QString LinesToFormText(const QString& text)
{
    LengthSink length;
    writeFormText(text, length);
    QString written(length.length(), Qt::Uninitialized);
    BufferSink buffer(written.data());
    writeFormText(text, buffer);
    Q_ASSERT(buffer.end() == written.constData() + written.size());
    return written;
}

// The new source is the part before the list start, the list start line, the written items, CR LF,
// and everything from the end marker on, so the old items and the old closing bracket are dropped.
// It is built in one buffer of the counted size and swapped in only at the end.
void ReplaceMemoLines(QString& formSource, const QString& holderName, const QString& text)
{
    const ListBounds bounds = findList(formSource, holderName);
    const QStringView source(formSource);
    // The items go straight into the new text: a holder of many megabytes is not held twice.
    LengthSink length;
    length.put(source.first(bounds.listStart));
    length.put(kListStart);
    writeFormText(text, length);
    length.put(kLineBreak);
    length.put(source.sliced(bounds.endMarker));
    QString replaced(length.length(), Qt::Uninitialized);
    BufferSink buffer(replaced.data());
    buffer.put(source.first(bounds.listStart));
    buffer.put(kListStart);
    writeFormText(text, buffer);
    buffer.put(kLineBreak);
    buffer.put(source.sliced(bounds.endMarker));
    Q_ASSERT(buffer.end() == replaced.constData() + replaced.size());
    formSource.swap(replaced);
}

QStringList memoLines(const QString& formSource, const QString& holderName)
{
    return ListReader(formSource, holderName, findList(formSource, holderName)).read();
}

// Latin-1 maps each byte to the unit of the same value, so any byte sequence reads in and writes
// back unchanged.
QString formTextFromBytes(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes);
}

QByteArray formTextToBytes(const QString& formSource)
{
    // Checks every unit before converting and reports the first one above 255 with the 1-based
    // line it is on.
    for (qsizetype i = 0; i < formSource.size(); ++i) {
        const char16_t unit = formSource[i].unicode();
        if (unit > 255) {
            const qsizetype lineNumber = QStringView(formSource).first(i).count(u'\n') + 1;
            throw AppError(QStringLiteral("Main не може да се запише: на ред ") + QString::number(lineNumber)
                           + QStringLiteral(" има знак с код ") + QString::number(unit)
                           + QStringLiteral(", който не е от ISO-8859-1"));
        }
    }
    return formSource.toLatin1();
}
