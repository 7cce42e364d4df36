/*
 * Terminal side of Prompt: info, errors and questions are escaped and written to stderr at once,
 * while plain messages pile up until takeOutcome hands them over and clears them.
 */
#include "cli/ConsolePrompt.h"

#include "cli/TerminalText.h"

ConsolePrompt::ConsolePrompt(QTextStream& err, QTextStream* in, bool assumeYes)
    : m_err(err), m_in(in), m_assumeYes(assumeYes)
{}

QString ConsolePrompt::forTerminal(const QString& text)
{
    return withLineFeeds(text);
}

void ConsolePrompt::message(const QString& text)
{
    m_outcome << text;
}

QString ConsolePrompt::takeOutcome()
{
    // Separate outcome texts are joined by a carriage return, the same mark that breaks lines
    // inside one text.
    const QString outcome = m_outcome.join(QLatin1Char('\r'));
    m_outcome.clear();
    return outcome;
}

void ConsolePrompt::info(const QString& text)
{
    m_err << TerminalText::escapedMessage(text) << Qt::endl;
}

void ConsolePrompt::error(const QString& text)
{
    m_err << TerminalText::escapedMessage(text) << Qt::endl;
}

bool ConsolePrompt::confirm(const QString& question)
{
    m_err << TerminalText::escapedMessage(question) << QStringLiteral(" [y/N] ")
          << Qt::flush;
    // With --yes the answer is echoed so the transcript still shows what was answered.
    if (m_assumeYes) {
        m_err << QStringLiteral("y") << Qt::endl;
        return true;
    }
    // Without an input stream there is nobody to ask, so the default No stands.
    if (!m_in)
        return false;
    const QString answer = m_in->readLine().trimmed().toLower();
    // Only y, yes and their Bulgarian counterparts count as consent, in any case; an empty line or
    // anything else means No.
    return answer == QStringLiteral("y") || answer == QStringLiteral("yes") || answer == QStringLiteral("д")
           || answer == QStringLiteral("да");
}
