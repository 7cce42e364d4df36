#pragma once

#include <QString>
#include <QStringList>

// The main window's form source as built into the program (":/Main.form"): the lines of its hidden holders
// aMemo, mModels and mSad. Read and checked once, on first use; the holders do not change during a run.
class EmbeddedForm
{
public:
    // The built-in form source text, byte for byte.
    static const QString& source();

    // The holder's lines in order; an empty holder is one empty line. Throws AppError when the built-in
    // form lacks the holder or its list is damaged.
    static QStringList holderLines(const QString& holder);

    // The holder's lines joined by CR LF.
    static QString holderText(const QString& holder);

    // The standard models the program carries: the models script (mModels) and the contents lines (mSad).
    struct Models
    {
        QString script;
        QStringList contentsLines;
    };
    // Throws AppError like holderLines.
    static Models carriedModels();
};
