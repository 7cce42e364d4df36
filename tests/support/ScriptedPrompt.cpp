/*
 * Each prompt call appends its kind and text to m_shown in call order; confirm also takes the next
 * queued answer.
 */
#include "support/ScriptedPrompt.h"

void ScriptedPrompt::message(const QString& text)
{
    m_shown.push_back({QStringLiteral("message"), text});
}

void ScriptedPrompt::info(const QString& text)
{
    m_shown.push_back({QStringLiteral("info"), text});
}

void ScriptedPrompt::error(const QString& text)
{
    m_shown.push_back({QStringLiteral("error"), text});
}

bool ScriptedPrompt::confirm(const QString& question)
{
    m_shown.push_back({QStringLiteral("confirm"), question});
    // An empty queue answers No, so an unexpected question is declined instead of blocking.
    if (m_answers.empty())
        return false;
    const bool answer = m_answers.front();
    m_answers.pop_front();
    return answer;
}

QStringList ScriptedPrompt::texts() const
{
    QStringList result;
    for (const Shown& shown : m_shown)
        result << shown.text;
    return result;
}
