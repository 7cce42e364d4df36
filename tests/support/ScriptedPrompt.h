#pragma once

#include "data/Prompt.h"

#include <QString>
#include <QStringList>

#include <deque>

// The only test double: records every text shown and answers questions from a queue (No when it is empty).
class ScriptedPrompt : public Prompt
{
public:
    struct Shown
    {
        QString kind;  // "message", "info", "error" or "confirm"
        QString text;
    };

    void message(const QString& text) override;
    void info(const QString& text) override;
    void error(const QString& text) override;
    bool confirm(const QString& question) override;

    void queueAnswer(bool yes) { m_answers.push_back(yes); }
    const std::vector<Shown>& shown() const { return m_shown; }
    QString lastText() const { return m_shown.empty() ? QString() : m_shown.back().text; }
    QStringList texts() const;

private:
    std::vector<Shown> m_shown;
    std::deque<bool> m_answers;
};
