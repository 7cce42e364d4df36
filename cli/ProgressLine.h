#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QTextStream>

// Progress on standard error. On a terminal one line, rewritten in place and at most a few times a second; anywhere
// else each text that show() is told to keep goes on a line of its own. Lives on the thread that writes `err`.
class ProgressLine
{
public:
    ProgressLine(QTextStream& err, bool terminal) : m_err(err), m_terminal(terminal) {}
    ~ProgressLine() { finish(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Whether `err` is the process's standard error and that is a terminal.
    static bool isTerminal(const QTextStream& err);

    bool terminal() const { return m_terminal; }
    // Whether a line is on the terminal now.
    bool showing() const { return m_terminal && !m_text.isEmpty(); }
    // On a terminal: the line shows text (a change within 200 ms waits for the next one unless `now`). Elsewhere:
    // text goes on a line of its own when `keep`.
    void show(const QString& text, bool keep = false, bool now = false);
    // A line that stays, printed where the progress line was; the next show() brings that back below it.
    void print(const QString& line);
    // Ends the progress line, so that what follows starts on a line of its own.
    void finish();

private:
    void erase();

    QTextStream& m_err;
    bool m_terminal = false;
    bool m_shown = false;
    QString m_text;
    QElapsedTimer m_sinceShown;
};

// A byte count as people read it: "950 KB", "12.3 MB", "1.20 GB".
QString readableBytes(qint64 bytes);
