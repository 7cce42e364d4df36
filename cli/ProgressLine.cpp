#include "cli/ProgressLine.h"

#include <QFile>

#include <unistd.h>

bool ProgressLine::isTerminal(const QTextStream& err)
{
    const auto* file = qobject_cast<const QFile*>(err.device());
    return file && file->handle() == STDERR_FILENO && ::isatty(STDERR_FILENO) == 1;
}

void ProgressLine::show(const QString& text, bool keep, bool now)
{
    if (!m_terminal) {
        if (keep)
            m_err << text << Qt::endl;
        return;
    }
    m_text = text;
    if (m_shown && !now && m_sinceShown.isValid() && m_sinceShown.elapsed() < 200)
        return;
    // Carriage return, the text, and the rest of the old line cleared.
    m_err << '\r' << text << "\x1b[K" << Qt::flush;
    m_shown = true;
    m_sinceShown.start();
}

void ProgressLine::print(const QString& line)
{
    // The progress line comes back with the next show(), at once.
    erase();
    m_err << line << Qt::endl;
}

void ProgressLine::finish()
{
    // The last text may have come too soon after the one shown: it is the one that stays.
    if (m_terminal && !m_text.isEmpty())
        m_err << '\r' << m_text << "\x1b[K" << Qt::endl;
    m_shown = false;
    m_text.clear();
}

void ProgressLine::erase()
{
    if (m_terminal && m_shown)
        m_err << "\r\x1b[K" << Qt::flush;
    m_shown = false;
}

QString readableBytes(qint64 bytes)
{
    if (bytes < 1000000)
        return QStringLiteral("%1 KB").arg((bytes + 999) / 1000);
    if (bytes < 1000000000)
        return QStringLiteral("%1 MB").arg(double(bytes) / 1e6, 0, 'f', 1);
    return QStringLiteral("%1 GB").arg(double(bytes) / 1e9, 0, 'f', 2);
}
